"""Per-call cost of the distillation recorder's `forward` wrapper and of the latent replacement callable.

The denoiser is a trivial torch module whose forward hands its latent back, so what is timed is the
wrapping itself. Each row times, interleaved and best of several rounds:

- recorder: a denoiser call through `InternalStateCollectionHelper`'s installed wrapper (extract the
  latent, record it, call the saved forward, record its output) against the bare denoiser call and against
  the same wrapper written in Python (`functools.wraps` over a closure, the extractor a `functools.partial`
  of a Python twin of `_extract_latent`);
- replace: the latent replacement callable (keyword and positional latent) against a Python twin bound the
  same way with `functools.partial`.

"overhead" columns are the wrapped call minus the bare call; the ratio column is C++ / Python for the
wrapper's overhead (recorder) or for the whole call (replace): below 1.0 the native code is cheaper.

    python bench/latent_hooks.py [--quick]
"""
import argparse
import functools
import timeit
from types import SimpleNamespace

import torch

from veltix.algorithms.recovery.finetuners.diffusers.latent_hooks import get_latent_replacement_fn
from veltix.data.distill_dataset import InternalStateCollectionHelper


class Trivial(torch.nn.Module):
    def forward(self, sample, timestep=None, return_dict=False):
        return (sample,)


def python_extract(arg_idx, args, kwargs, arg_name=None):
    if arg_name is not None and arg_name in kwargs:
        candidate = kwargs[arg_name]
    elif len(args) > arg_idx:
        candidate = args[arg_idx]
    else:
        raise ValueError("mismatch")
    if not isinstance(candidate, torch.Tensor):
        raise ValueError(f"Expected a tensor, got {type(candidate)}")
    return candidate


def python_replace(arg_idx, latent, args, kwargs, arg_name=None):
    if arg_name is not None and arg_name in kwargs:
        kwargs[arg_name] = latent
        return args, kwargs
    if len(args) > arg_idx:
        replaced = list(args)
        replaced[arg_idx] = latent
        return tuple(replaced), kwargs
    raise ValueError("mismatch")


class PythonRecorder:
    """The recorder written in Python, for comparison: the same extractor partial, the same steps."""

    def __init__(self, denoiser):
        self.denoiser, self.original_forward = denoiser, denoiser.forward
        self.latent_extractor_fn = functools.partial(python_extract, 0, arg_name="sample")
        self.inputs, self.outputs = [], []

    def enable(self):
        @functools.wraps(self.denoiser.forward)
        def forward(*args, **kwargs):
            self.inputs.append(self.latent_extractor_fn(args, kwargs))
            output = self.original_forward(*args, **kwargs)
            self.outputs.append(output["sample"] if kwargs.get("return_dict") else output[0])
            return output

        self.denoiser.forward = forward

    def new_sample(self):
        self.inputs, self.outputs = [], []


def best_ns(stmt, env, number, rounds):
    return min(timeit.timeit(stmt, globals=env, number=number) for _ in range(rounds)) / number * 1e9


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    args = parser.parse_args()
    number, rounds = (2_000, 3) if args.quick else (50_000, 9)
    torch.set_num_threads(1)

    x, t = torch.zeros(1, 4, 8, 8), torch.tensor([1.0])
    bare, native, python = Trivial(), Trivial(), Trivial()
    recorder = InternalStateCollectionHelper(SimpleNamespace(unet=native))
    recorder.enable()
    twin = PythonRecorder(python)
    twin.enable()
    native_replace = get_latent_replacement_fn(SimpleNamespace(unet=bare))
    twin_replace = functools.partial(python_replace, 0, arg_name="sample")

    env = dict(x=x, t=t, bare=bare, native=native, python=python, native_replace=native_replace,
               twin_replace=twin_replace, args=(x, t), kw={"sample": x, "timestep": t})
    print(f"{'call':<22}{'bare ns':>10}{'C++ ns':>10}{'Python ns':>11}{'C++ over':>10}{'Py over':>10}{'ratio':>8}")
    for label, call in (("recorder positional", "{}(x, t)"), ("recorder keyword", "{}(sample=x, timestep=t)")):
        best = {name: float("inf") for name in ("bare", "native", "python")}
        for _ in range(rounds):
            for name in best:
                recorder.new_sample()
                twin.new_sample()
                best[name] = min(best[name], best_ns(call.format(name), env, number, 1))
        over_c, over_py = best["native"] - best["bare"], best["python"] - best["bare"]
        print(f"{label:<22}{best['bare']:>10.0f}{best['native']:>10.0f}{best['python']:>11.0f}"
              f"{over_c:>10.0f}{over_py:>10.0f}{over_c / over_py:>8.2f}")
    for label, call in (("replace positional", "{}(x, args, {{}})"), ("replace keyword", "{}(x, (), kw)")):
        best = {name: float("inf") for name in ("native_replace", "twin_replace")}
        for _ in range(rounds):
            for name in best:
                best[name] = min(best[name], best_ns(call.format(name), env, number, 1))
        c, py = best["native_replace"], best["twin_replace"]
        print(f"{label:<22}{'-':>10}{c:>10.0f}{py:>11.0f}{'-':>10}{'-':>10}{c / py:>8.2f}")


if __name__ == "__main__":
    main()
