"""Quick start: smash a small FLUX pipeline with a step-caching algorithm and compare it with the
plain pipeline on the same seed.

The pipeline is built locally from configs with random weights (nothing is downloaded) and runs
on prompt embeddings drawn at random, so its images are noise; what the run shows is the
mechanics: wall time, speed-up (beside the ceiling that the transformer calls saved allow), how
many transformer calls really computed, and how far the smashed output lies from the plain one.

    .venv/bin/python examples/quickstart.py [--cacher periodic] [--steps 28] [--seed 0] [--threads 1]
"""

from __future__ import annotations

import argparse
import statistics
import time
from typing import Any

import torch
import transformers.utils.logging

transformers.utils.logging.set_verbosity_error()  # no notes about optional image processors

from diffusers import (  # noqa: E402
    AutoencoderKL,
    FlowMatchEulerDiscreteScheduler,
    FluxPipeline,
    FluxTransformer2DModel,
)

from veltix import SmashConfig  # noqa: E402
from veltix.algorithms.registry import CACHERS  # noqa: E402
from veltix.smash import smash  # noqa: E402

TEXT_DIM, PROMPT_TOKENS, IMAGE_SIZE = 64, 16, 64
ROUNDS = 3  # timed rounds; the speed-up is their median
REFERENCE = "docs/algorithms.md"  # every algorithm, its hyperparameters and the models it supports


def small_flux_pipeline(seed: int = 0) -> FluxPipeline:
    """A FLUX pipeline with 2 double- and 4 single-stream blocks, a tiny VAE and no text encoders."""
    torch.manual_seed(seed)
    transformer = FluxTransformer2DModel(
        patch_size=1,
        in_channels=16,
        num_layers=2,
        num_single_layers=4,
        attention_head_dim=32,
        num_attention_heads=8,
        joint_attention_dim=TEXT_DIM,
        pooled_projection_dim=TEXT_DIM,
        axes_dims_rope=(8, 12, 12),
    )
    vae = AutoencoderKL(
        down_block_types=("DownEncoderBlock2D",) * 2,
        up_block_types=("UpDecoderBlock2D",) * 2,
        block_out_channels=(8, 8),
        latent_channels=4,
        norm_num_groups=1,
        use_quant_conv=False,
        use_post_quant_conv=False,
    )
    pipe = FluxPipeline(
        scheduler=FlowMatchEulerDiscreteScheduler(),
        vae=vae,
        text_encoder=None,
        tokenizer=None,
        text_encoder_2=None,
        tokenizer_2=None,
        transformer=transformer,
    )
    pipe.set_progress_bar_config(disable=True)
    return pipe


def call_kwargs(steps: int, seed: int) -> dict[str, Any]:
    """One seeded run on random prompt embeddings, returning the final latents."""
    generator = torch.Generator().manual_seed(seed)
    return dict(
        prompt_embeds=torch.randn(1, PROMPT_TOKENS, TEXT_DIM, generator=generator),
        pooled_prompt_embeds=torch.randn(1, TEXT_DIM, generator=generator),
        height=IMAGE_SIZE,
        width=IMAGE_SIZE,
        num_inference_steps=steps,
        generator=generator,
        output_type="latent",
    )


def timed_rounds(calls: dict[str, Any], steps: int, seed: int, computed: list[int], rounds: int = ROUNDS):
    """Runs every call of `calls` once per round, in turn (in reversed order every other round, so that
    none always runs first), after one untimed round: a burst of load on a shared machine then slows one
    round of each, not every run of one. Gives, per call, its output, its median wall time, its transformer
    computations in one run and the median over the rounds of the first call's time / its time within a
    round (the speed-up against the first call)."""
    seconds: dict[str, list[float]] = {name: [] for name in calls}
    outputs: dict[str, Any] = {}
    counts: dict[str, int] = {}
    for round_ in range(rounds + 1):
        for name, call in list(calls.items())[:: -1 if round_ % 2 else 1]:
            computed.clear()
            start = time.perf_counter()
            outputs[name] = call(**call_kwargs(steps, seed))[0]
            elapsed = time.perf_counter() - start
            counts[name] = len(computed)
            if round_:  # the first round warms up
                seconds[name].append(elapsed)
    first = next(iter(calls))
    return {
        name: (
            outputs[name],
            statistics.median(seconds[name]),
            counts[name],
            statistics.median(base / own for base, own in zip(seconds[first], seconds[name])),
        )
        for name in calls
    }


def positive_int(what: str):
    """A parser of a count of `what`: a whole number of at least 1."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if value < 1:
            raise argparse.ArgumentTypeError(f"{value} is not a {what} count: give 1 or more")
        return value

    return parse


def plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def main() -> None:
    names = [cls.algorithm_name for cls in CACHERS]
    # The first paragraph of the module's documentation, as one line.
    parser = argparse.ArgumentParser(
        description=" ".join(__doc__.split("\n\n")[0].split()),
        epilog=f"Every algorithm, with its hyperparameters, defaults and the models it supports: {REFERENCE}",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parser.add_argument("--cacher", choices=names, default="periodic", help="the step-caching algorithm to smash with")
    parser.add_argument("--steps", type=positive_int("step"), default=28, help="denoising steps per run (1 or more)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the prompt embeddings and the starting noise")
    parser.add_argument(
        "--threads", type=positive_int("thread"), default=1,
        help="torch threads of both runs (1 or more); more than one can swing the speed-up on a busy machine",
    )
    args = parser.parse_args()
    # A model this small gains little from more threads. On a shared machine, several threads of one run
    # wait on each other whenever another process takes a core, and the two runs lose unequal shares to
    # that: the measured ratio swung from 1.7x to below 1x with 4 threads, and stays steady with one.
    torch.set_num_threads(args.threads)

    # Two pipelines with the same weights, one to smash, so that plain and smashed runs can take turns.
    plain_pipe, pipe = small_flux_pipeline(), small_flux_pipeline()
    # The first block's norm layer runs only when the transformer really computes a step: neither
    # on a step the cache driver serves nor on one whose block outputs block caching hands back.
    computed: list[int] = []
    for each in (plain_pipe, pipe):
        each.transformer.transformer_blocks[0].norm1.register_forward_hook(lambda *_: computed.append(1))

    config = SmashConfig()
    config["cacher"] = args.cacher
    smashed_pipe = smash(pipe, config)
    results = timed_rounds({"plain": plain_pipe.__call__, "smashed": smashed_pipe}, args.steps, args.seed, computed)
    plain, plain_time, plain_calls, _ = results["plain"]
    smashed, smashed_time, smashed_calls, speed_up = results["smashed"]

    deviation = float((smashed - plain).norm() / plain.norm())
    ceiling = plain_calls / max(smashed_calls, 1)
    print(
        f"veltix quick start: a random-weight FluxPipeline ({IMAGE_SIZE}x{IMAGE_SIZE}), "
        f"{plural(args.steps, 'step')}, seed {args.seed}, cacher {args.cacher!r}, "
        f"{plural(args.threads, 'torch thread')}\n"
    )
    print(f"{'run':<9}{'wall time':>11}{'speed-up':>10}{'ceiling':>9}{'transformer calls':>20}{'deviation':>11}")
    print(f"{'plain':<9}{plain_time:>9.3f} s{1:>9.2f}x{1:>8.2f}x{plain_calls:>14} / {args.steps:<3}{'-':>11}")
    print(
        f"{'smashed':<9}{smashed_time:>9.3f} s{speed_up:>9.2f}x{ceiling:>8.2f}x"
        f"{smashed_calls:>14} / {args.steps:<3}{deviation:>11.4f}"
    )
    print(
        f"\nwall time: median of {ROUNDS} rounds in which plain and smashed take turns (after one untimed round)\n"
        "speed-up: median over the rounds of plain / smashed time\n"
        "ceiling: plain / smashed transformer calls, the speed-up if every call cost the same and nothing else "
        "took time\n"
        "transformer calls: steps on which the transformer really computed\n"
        "deviation: relative L2 distance of the smashed run's final latents from the plain run's\n"
        f"threads: {plural(args.threads, 'torch thread')} (--threads); with more, a busy machine can swing the "
        "speed-up either way, even below 1x"
    )


if __name__ == "__main__":
    main()
