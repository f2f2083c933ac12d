"""The HQQ 4-bit serving method on PyTorch's int4 kernel (its CPU form), against a dense layer.

One linear layer of 4096 x 4096 (512 x 512 with --quick) with random HQQ 4-bit weights, group size 64,
is loaded as the serving engine loads it (one rank) and converted once; then, side by side in one run:

- memory: the kernel's packed weight plus its scales and zeros, against the same weight dense in bfloat16;
- speed: the method's `apply` against dense `x @ W.T` in bfloat16 and in float32 (W the dequantized
  weight), at batch 1, 16 and 128; ratio < 1 means the int4 layer is faster;
- overhead: `apply` against the bare `_weight_int4pack_mm` call on tensors already in the kernel's form;
- conversion: `process_weights_after_loading`, which should take under a second.

The int4 operators have no CPU kernel in torch; the tests' CPU forms (over torch's `_for_cpu` twins) are
registered here, and the serving engine's stand-in is taken from the tests. Timings are interleaved and
the best of several rounds is kept.

    python bench/quantization.py [--quick] [--threads N] [--rounds N]
"""
import argparse
import os
import sys
import time
import timeit
from pathlib import Path

import torch

TESTS = Path(__file__).resolve().parent.parent / "tests"
sys.path[:0] = [str(TESTS / "platform"), str(TESTS / "quantization")]
import int4_cpu_kernels  # noqa: E402
from serving_engine import row_layers  # noqa: E402

from veltix.algorithms.quantization.vllm.hqq_int4_serving import HqqVeltoConfig  # noqa: E402

GROUP_SIZE = 64


def hqq_tensors(n, k, seed=0):
    """Checkpoint entries of one layer in HQQ's layout, and the weight they stand for, (q - z) * s."""
    generator = torch.Generator().manual_seed(seed)
    q = torch.randint(0, 16, (n * k // GROUP_SIZE, GROUP_SIZE), generator=generator, dtype=torch.uint8)
    scale = torch.rand(n * k // GROUP_SIZE, 1, generator=generator) * 0.01 + 0.001
    zero = torch.rand(n * k // GROUP_SIZE, 1, generator=generator) * 15
    half = q.shape[0] // 2
    state = {"W_q": (q[:half] << 4) | q[half:], "scale": scale, "zero": zero, "nbits": torch.tensor(4)}
    weight = ((q.float() - zero) * scale).reshape(n, k)
    return state, weight


def best_of(statements, namespace, rounds, number):
    """Seconds per call of each statement: the best round, the statements interleaved within a round."""
    best = dict.fromkeys(statements, float("inf"))
    for _ in range(rounds):
        for label, statement in statements.items():
            best[label] = min(best[label], timeit.timeit(statement, globals=namespace, number=number) / number)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a short smoke run on a small layer")
    parser.add_argument("--threads", type=int, default=None, help="torch threads (default: torch's; quick: 1)")
    parser.add_argument("--rounds", type=int, default=None, help="timed rounds (default 5, quick 2)")
    args = parser.parse_args()
    size, rounds = (512, 2) if args.quick else (4096, 5)
    rounds = args.rounds or rounds
    torch.set_num_threads(args.threads or (1 if args.quick else torch.get_num_threads()))
    int4_cpu_kernels.register()

    state, weight = hqq_tensors(size, size)
    config = HqqVeltoConfig()
    started = time.perf_counter()
    (layer,) = row_layers(config, state, size, size, world_size=1)
    process = [time.perf_counter() - started]  # creation and loading included once; conversion alone below
    for _ in range(rounds):
        started = time.perf_counter()
        layer.quant_method.process_weights_after_loading(layer)
        process.append(time.perf_counter() - started)
    method = layer.quant_method

    print(f"HQQ 4-bit serving: one {size} x {size} layer, group size {GROUP_SIZE}; torch {torch.__version__}, "
          f"threads {torch.get_num_threads()} of {os.cpu_count()} cores; best of {rounds} rounds")
    print()
    print(f"{'measure':<44}{'veltix':>12}{'reference':>12}{'ratio':>8}")

    def row(label, ours, reference, unit=""):
        print(f"{label:<44}{ours:>12.3f}{reference:>12.3f}{ours / reference:>8.2f}{unit}")

    kernel_bytes = sum(t.numel() * t.element_size() for t in (layer.kernel_weight_for_apply,
                                                               layer.scales_and_zeros_for_kernel))
    row("bytes, kernel weight + scales vs bf16 (MB)", kernel_bytes / 2**20, size * size * 2 / 2**20)

    dense_bf16, dense_fp32 = weight.to(torch.bfloat16), weight
    kernel_w = layer.kernel_weight_for_apply
    errors, overheads = [], {}
    for batch in (1, 16, 128):
        x32 = torch.randn(batch, size, generator=torch.Generator().manual_seed(batch))
        namespace = {"method": method, "layer": layer, "x": x32.to(torch.bfloat16), "x32": x32,
                     "w": dense_bf16, "w32": dense_fp32, "kernel": torch.ops.aten._weight_int4pack_mm,
                     "kernel_w": kernel_w, "sz": layer.scales_and_zeros_for_kernel, "gs": GROUP_SIZE}
        number = max(1, (8 if args.quick else 64) // batch)
        times = best_of({"apply": "method.apply(layer, x)", "bf16": "x @ w.T", "fp32": "x32 @ w32.T",
                         "bare": "kernel(x, kernel_w, gs, sz)"}, namespace, rounds, number)
        row(f"apply vs bf16 x @ W.T, batch {batch} (ms)", times["apply"] * 1e3, times["bf16"] * 1e3)
        row(f"apply vs fp32 x @ W.T, batch {batch} (ms)", times["apply"] * 1e3, times["fp32"] * 1e3)
        row(f"apply vs bare op, batch {batch} (ms)", times["apply"] * 1e3, times["bare"] * 1e3)
        overheads[batch] = (times["apply"] - times["bare"]) * 1e6
        reference = x32 @ weight.T
        errors.append((method.apply(layer, x32) - reference).norm().item() / reference.norm().item())
    row("process_weights_after_loading vs 1 s (s)", min(process[1:]), 1.0)
    print()
    print(f"first build, load and conversion: {process[0]:.3f} s; "
          f"apply's relative error against fp32 x @ W.T: {max(errors):.4f}")
    print("apply's overhead over the bare op (µs): "
          + ", ".join(f"batch {batch} {overhead:.1f}" for batch, overhead in overheads.items()))
    print("ratio: veltix / reference (below 1: the int4 layer is smaller or faster)")


if __name__ == "__main__":
    main()
