"""Ring attention on CPU processes: one FLUX transformer call split over 2 ranks against one process.

One random-weight FLUX transformer (1 double- and 1 single-stream block, 4 heads of 64) is called on
4096 image and 64 text tokens. Every configuration runs in freshly spawned processes:

- 1 process with t threads: the plain transformer;
- 2 ranks with t threads each, joined in a gloo group on 127.0.0.1: the transformer wrapped by ring
  attention (each rank computes its half of the tokens, the key/value halves pass between the ranks
  inside every attention, one all-gather puts the output together).

Each time is the best of the timed rounds (the machine is shared; the best round is the least disturbed),
a round of 2 ranks lasting as long as its slower rank. Read the speed-up against 1 process with 1 thread, and against 1 process with as many threads as the
2 ranks have together (equal total cores). The second table counts what rank 0 hands to the functional
collectives per transformer call: the key/value halves of the ring (expected 2·B·H·(S/n)·D·4 bytes per
attention, S the joint sequence, n the ranks) and the output gather.

    python bench/ring.py [--quick] [--rounds N]
"""
import argparse
import datetime
import os
import socket
import tempfile
import time
import warnings
from pathlib import Path

import torch
import torch.distributed as dist
import torch.distributed._functional_collectives as ft_c
import torch.multiprocessing as mp

HEADS, HEAD_DIM, TEXT_TOKENS, CHANNELS = 4, 64, 64, 64


def build(image_side: int):
    from diffusers import FluxTransformer2DModel

    torch.manual_seed(0)
    transformer = FluxTransformer2DModel(
        patch_size=1, in_channels=CHANNELS, num_layers=1, num_single_layers=1, attention_head_dim=HEAD_DIM,
        num_attention_heads=HEADS, joint_attention_dim=256, pooled_projection_dim=64, axes_dims_rope=(16, 24, 24),
    ).eval()
    grid = torch.stack(
        torch.meshgrid(torch.zeros(1), torch.arange(float(image_side)), torch.arange(float(image_side)), indexing="ij"),
        -1,
    ).reshape(-1, 3)
    inputs = {
        "hidden_states": torch.randn(1, image_side * image_side, CHANNELS),
        "encoder_hidden_states": torch.randn(1, TEXT_TOKENS, 256),
        "pooled_projections": torch.randn(1, 64),
        "timestep": torch.tensor([0.5]),
        "img_ids": grid,
        "txt_ids": torch.zeros(TEXT_TOKENS, 3),
        "return_dict": False,
    }
    return transformer, inputs


class Traffic:
    """Bytes that this rank hands to the functional collectives, by collective."""

    def __init__(self) -> None:
        self.bytes = {"permute_tensor": 0, "all_gather_single": 0}
        self.calls = dict.fromkeys(self.bytes, 0)
        for name in self.bytes:
            original = getattr(ft_c, name)

            def counted(tensor, *args, _name=name, _original=original, **kwargs):
                self.bytes[_name] += tensor.numel() * tensor.element_size()
                self.calls[_name] += 1
                return _original(tensor, *args, **kwargs)

            setattr(ft_c, name, counted)

    def reset(self) -> None:
        for name in self.bytes:
            self.bytes[name] = self.calls[name] = 0


def timed(transformer, inputs: dict, rounds: int, world_size: int, traffic: "Traffic | None" = None) -> list:
    times = []
    with torch.no_grad():
        for _ in range(rounds + 1):  # the first call warms up
            if world_size > 1:
                dist.barrier()
            if traffic is not None:
                traffic.reset()
            start = time.perf_counter()
            transformer(**inputs)
            times.append(time.perf_counter() - start)
    return times[1:]


def worker(rank: int, world_size: int, threads: int, port: int, image_side: int, rounds: int, plain_too: bool,
           folder: str) -> None:
    os.environ["HF_HUB_OFFLINE"] = "1"
    warnings.filterwarnings("ignore", category=FutureWarning)
    torch.set_num_threads(threads)
    transformer, inputs = build(image_side)
    result = {}
    if world_size > 1:
        dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=world_size,
                                timeout=datetime.timedelta(seconds=600))
    if world_size == 1 or plain_too:
        result["plain"] = timed(transformer, inputs, rounds, world_size)
    if world_size > 1:
        from veltix.algorithms.distributing.ring import ring_attention, wrap_flux2d_transformer_forward

        # As the algorithm's apply sets them by default.
        options = ring_attention._cp_options
        options.convert_to_f32, options.enable_load_balance = True, False
        options.rotate_method = ring_attention._RotateMethod.ALL_TO_ALL
        mesh = dist.init_device_mesh("cpu", (world_size,), mesh_dim_names=("ring_dim",))
        wrap_flux2d_transformer_forward(transformer, world_size, None, rank, mesh)
        traffic = Traffic()
        result["ring"] = timed(transformer, inputs, rounds, world_size, traffic)
        result.update(bytes=dict(traffic.bytes), calls=dict(traffic.calls))
        dist.barrier()
        dist.destroy_process_group()
    torch.save(result, Path(folder, f"rank{rank}.pt"))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(world_size: int, threads: int, image_side: int, rounds: int, plain_too: bool = False) -> dict:
    """Times of the setup (and of the plain transformer in the same processes when `plain_too`)."""
    with tempfile.TemporaryDirectory() as folder:
        mp.start_processes(worker, args=(world_size, threads, free_port(), image_side, rounds, plain_too, folder),
                           nprocs=world_size, start_method="spawn")
        results = [torch.load(Path(folder, f"rank{r}.pt")) for r in range(world_size)]
    # A call takes as long as its slowest rank; the best round counts.
    out = {}
    for kind in ("plain", "ring"):
        if kind in results[0]:
            out[kind] = 1000 * min(max(r[kind][i] for r in results) for i in range(rounds))
    out.update({k: v for k, v in results[0].items() if k in ("bytes", "calls")})
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="256 image tokens, 1 round, 1 thread per rank")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    image_side, rounds = (16, 1) if args.quick else (64, args.rounds)
    if args.quick:  # one spawn: each rank times the plain transformer, then ring attention
        both = run(2, 1, image_side, rounds, plain_too=True)
        measured = {(1, 1): {"ms": both["plain"]}, (2, 1): dict(both, ms=both["ring"])}
    else:
        setups = [(1, 1), (1, 2), (2, 1), (1, 4), (2, 2)]
        measured = {}
        for ranks, threads in setups:
            result = run(ranks, threads, image_side, rounds)
            measured[(ranks, threads)] = dict(result, ms=result["ring" if ranks > 1 else "plain"])
    tokens = image_side * image_side + TEXT_TOKENS
    print(f"FLUX transformer: 1 double + 1 single block, {HEADS} heads x {HEAD_DIM}, {image_side * image_side} image "
          f"+ {TEXT_TOKENS} text tokens; best of {rounds} round(s); {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}; "
          f"torch {torch.__version__}")
    print()
    print(f"{'ranks':>5}  {'threads':>7}  {'cores':>5}  {'ms/call':>8}  {'speed-up':>8}  {'vs same cores':>13}")
    base = measured[(1, 1)]["ms"]
    for (ranks, threads), result in measured.items():
        same = measured.get((1, ranks * threads)) if ranks > 1 else None
        versus = f"{same['ms'] / result['ms']:.2f}x" if same else "-"
        print(f"{ranks:>5}  {threads:>7}  {ranks * threads:>5}  {result['ms']:>8.1f}  {base / result['ms']:>7.2f}x  "
              f"{versus:>13}")
    print()
    print("speed-up: against 1 process with 1 thread; vs same cores: against 1 process with the threads of all ranks")

    ring = next(result for (ranks, _), result in measured.items() if ranks == 2)
    expected_kv = 2 * 1 * HEADS * (tokens // 2) * HEAD_DIM * 4
    gathered = (image_side * image_side // 2) * CHANNELS * 4
    print()
    print("per transformer call, rank 0 of 2 (the FLUX transformer runs 2 attentions):")
    print(f"{'collective':<28}  {'calls':>5}  {'bytes':>10}  {'expected':>10}")
    print(f"{'ring key/value (permute)':<28}  {ring['calls']['permute_tensor']:>5}  "
          f"{ring['bytes']['permute_tensor']:>10}  {2 * expected_kv:>10}")
    print(f"{'output gather':<28}  {ring['calls']['all_gather_single']:>5}  "
          f"{ring['bytes']['all_gather_single']:>10}  {gathered:>10}")


if __name__ == "__main__":
    main()
