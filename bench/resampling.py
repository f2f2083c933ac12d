"""Resampling (progressive resolution, bottleneck sampling) on random-weight pipelines of each family
with an adapter.

Per family, every run uses a pipeline built from the same seed (identical weights) and the same call
(prompt embeddings, size, steps, noise seed) and returns its final latent. The rows:

- plain: the pipeline as it is, the reference for speed and deviation;
- progressive_resolution and bottleneck, smashed with their default settings;
- plain, other seed: the plain pipeline started from another noise seed.

A resampled run draws its own first latent at the first stage's size, so its final latent does not
start from the plain run's noise: on random weights its deviation from plain sits near the other-seed
row's, which is the scale to read it against (it is no measure of quality).

The runs are timed interleaved, in a new order each round, after one untimed run each; speed-up is the
median over the rounds of plain time / run time within a round. "tokens per step" lists the image tokens
the transformer received at each step (all of them, a reference image's included), run-length encoded:
"64x11 256x17" is 11 steps of 64 tokens, then 17 of 256. Deviation is the relative L2 distance of the
final latent from plain's.

Each family is one entry of FAMILIES: a builder of the pipeline and its call at tiny or --quick size,
and the count of image tokens in one transformer call.

    python bench/resampling.py [--quick] [--threads N] [--rounds N] [--steps N] [--family NAME ...]
"""

from __future__ import annotations

import argparse
import os
import random
import statistics
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import torch
import transformers.utils.logging

transformers.utils.logging.set_verbosity_error()  # no notes about optional image processors

import diffusers  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from fixtures.image_pipelines import (  # noqa: E402
    hidream_call,
    hidream_pipeline,
    hidream_transformer,
    image_flux_call,
    image_flux_pipeline,
    kontext_call,
    kontext_pipeline,
    reference_image,
)
from fixtures.pipelines import _seeded, tiny_flux_transformer  # noqa: E402

from veltix import SmashConfig  # noqa: E402
from veltix.smash import smash  # noqa: E402

# Image side in pixels and transformer sizes. "tiny": 256 image tokens at full size and transformers whose
# cost grows with the tokens (the FLUX one is the caching benchmark's, 30M parameters), so that the
# transformer dominates a step; "quick": the test fixtures as they are.
SIDE = {"tiny": 256, "quick": 64}
FLUX_SIZES = dict(num_layers=3, num_single_layers=6, num_attention_heads=6, attention_head_dim=64)
HIDREAM_SIZES = dict(num_layers=2, num_single_layers=4, num_attention_heads=6, attention_head_dim=64)


def side_of(quick: bool) -> int:
    return SIDE["quick" if quick else "tiny"]


# ----------------------------------------------------------------------------------------------
# Families: build(quick, steps) -> (pipeline, call keywords); tokens(keywords of a transformer call) ->
# image tokens in that call.


def flux(quick: bool, steps: int) -> tuple[Any, dict[str, Any]]:
    pipe = image_flux_pipeline()
    if not quick:
        pipe.transformer = _seeded(0, lambda: tiny_flux_transformer(**FLUX_SIZES))
    return pipe, image_flux_call(steps, side=side_of(quick))


def kontext(quick: bool, steps: int) -> tuple[Any, dict[str, Any]]:
    pipe, side = kontext_pipeline(), side_of(quick)
    if not quick:
        pipe.transformer = _seeded(0, lambda: tiny_flux_transformer(**FLUX_SIZES))
    return pipe, dict(kontext_call(steps, side=side), image=reference_image(side, side))


def hidream(quick: bool, steps: int) -> tuple[Any, dict[str, Any]]:
    pipe, side = hidream_pipeline(side=side_of(quick)), side_of(quick)
    if not quick:
        pipe.transformer = _seeded(0, lambda: hidream_transformer(**HIDREAM_SIZES))
    return pipe, hidream_call(steps, side=side)


def packed_tokens(kwargs: dict[str, Any]) -> int:
    return kwargs["hidden_states"].shape[1]


def unpacked_tokens(kwargs: dict[str, Any]) -> int:
    """One token per 2 x 2 latent cells of a [B, C, H, W] latent."""
    return kwargs["hidden_states"][0, 0].numel() // 4


@dataclass(frozen=True)
class Family:
    build: Callable[[bool, int], tuple[Any, dict[str, Any]]]
    tokens: Callable[[dict[str, Any]], int]


FAMILIES: dict[str, Family] = {
    "flux": Family(flux, packed_tokens),
    "kontext": Family(kontext, packed_tokens),
    "hidream": Family(hidream, unpacked_tokens),
}


# ----------------------------------------------------------------------------------------------
# The runner


class TokenCounter:
    """Stands in front of the transformer's `forward` and records the image tokens of each call while
    `active` (the untimed first run). Every row gets one before any smash, so that all pay for it alike
    and the resampler passes its rewritten keywords through it."""

    def __init__(self, pipe: Any, tokens: Callable[[dict[str, Any]], int]) -> None:
        self.forward = pipe.transformer.forward
        self.tokens = tokens
        self.counts: list[int] = []
        self.active = True
        pipe.transformer.forward = self

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        if self.active:
            self.counts.append(self.tokens(kwargs))
        return self.forward(*args, **kwargs)


@dataclass
class Run:
    label: str
    resampler: str | None = None
    seed: int = 0
    pipe: Any = None
    kwargs: dict[str, Any] = field(default_factory=dict)
    counter: TokenCounter | None = None
    latent: torch.Tensor | None = None
    rel_l2: float = 0.0
    seconds: list[float] = field(default_factory=list)
    ratios: list[float] = field(default_factory=list)


def denoise(run: Run) -> torch.Tensor:
    return run.pipe.__call__(generator=torch.Generator().manual_seed(run.seed), **run.kwargs)[0]


def prepare(run: Run, family: Family, quick: bool, steps: int) -> None:
    """Build the run's pipeline and make its untimed first run: warm-up, final latent, tokens per step."""
    run.pipe, run.kwargs = family.build(quick, steps)
    run.kwargs.pop("generator", None)
    run.counter = TokenCounter(run.pipe, family.tokens)
    if run.resampler is not None:
        config = SmashConfig()
        config["resampler"] = run.resampler
        smash(run.pipe, config)
    run.latent = denoise(run)
    run.counter.active = False


def run_lengths(tokens: list[int]) -> str:
    groups: list[list[int]] = []
    for count in tokens:
        if groups and groups[-1][0] == count:
            groups[-1][1] += 1
        else:
            groups.append([count, 1])
    return " ".join(f"{count}x{length}" for count, length in groups)


def measure(name: str, quick: bool, steps: int, rounds: int) -> list[Run]:
    family = FAMILIES[name]
    runs = [
        Run("plain"),
        Run("progressive_resolution", resampler="progressive_resolution"),
        Run("bottleneck", resampler="bottleneck"),
        Run("plain, other seed", seed=1),
    ]
    for run in runs:
        prepare(run, family, quick, steps)
    plain = runs[0]
    for run in runs:
        run.rel_l2 = float((run.latent.double() - plain.latent.double()).norm() / plain.latent.double().norm())

    order = list(range(len(runs)))
    shuffle = random.Random(0)
    for _ in range(rounds):
        shuffle.shuffle(order)
        for index in order:
            start = time.perf_counter()
            denoise(runs[index])
            runs[index].seconds.append(time.perf_counter() - start)
        for run in runs:
            run.ratios.append(plain.seconds[-1] / run.seconds[-1])
    return runs


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fixture sizes, few steps, one timed round")
    parser.add_argument(
        "--threads", type=int, default=None, help="torch threads (default: torch's own; 2 with --quick)"
    )
    parser.add_argument("--rounds", type=int, default=None, help="timed rounds (default 5; 1 with --quick)")
    parser.add_argument("--steps", type=int, default=None, help="denoising steps (default 28; 6 with --quick)")
    parser.add_argument("--family", nargs="+", choices=list(FAMILIES), default=list(FAMILIES))
    args = parser.parse_args()
    side = side_of(args.quick)
    steps = args.steps or (6 if args.quick else 28)
    rounds = args.rounds or (1 if args.quick else 5)
    if args.threads or args.quick:
        torch.set_num_threads(args.threads or min(2, torch.get_num_threads()))

    if args.quick:
        print("the test fixtures' transformers")
    else:
        for label, sizes in (("FLUX and Kontext", FLUX_SIZES), ("HiDream", HIDREAM_SIZES)):
            print(
                f"{label} transformer: {sizes['num_layers']} double + {sizes['num_single_layers']} single blocks, "
                f"{sizes['num_attention_heads']} heads x {sizes['attention_head_dim']}"
            )
    print(
        f"{side} x {side} pixels; {steps} steps; {rounds} timed round(s); torch threads {torch.get_num_threads()} "
        f"of {os.cpu_count()} cores; diffusers {diffusers.__version__}"
    )
    print()
    print(f"{'family':<10}{'run':<24}{'speed-up':>9}  {'tokens per step':<22}{'rel L2':>8}")
    for name in args.family:
        for run in measure(name, args.quick, steps, rounds):
            print(
                f"{name:<10}{run.label:<24}{statistics.median(run.ratios):>8.2f}x  {run_lengths(run.counter.counts):<22}"
                f"{run.rel_l2:>8.3f}"
            )


if __name__ == "__main__":
    main()
