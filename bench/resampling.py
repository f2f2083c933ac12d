"""Resampling on random-weight pipelines: progressive resolution and bottleneck sampling against the plain run.

Every pipeline family of `FAMILIES` is run four ways, each on a pipeline built from the same seed
(identical weights) with the same prompt embeddings, returning its final latent (`output_type="latent"`):

- plain: the pipeline as built, noise seed 0; the reference for speed and deviation;
- progressive_resolution and bottleneck, applied through `smash` at their defaults, noise seed 0;
- plain seed 1: the plain pipeline from another noise seed.

The runs of a family are timed interleaved, in a new order each round, after one untimed run that also
records what the transformer was given; speed-up is the median over the rounds of plain time / run time
within a round. "tokens per step" is the transformer's sequence length at each step, run-length coded
("192x2 768x4": two steps of 192 tokens, then four of 768). Deviation is the relative L2 distance of the
final latent from the plain one. A resampled run draws its own first latent at the first stage's size,
so on random weights its distance from the plain run is that of another noise draw: compare it with the
"plain seed 1" row, not with zero.

Each run also draws its first latent, and a stage change re-noises: on HiDream's unpacked latent that noise is
the plain run's own starting noise, so its deviation sits lower than the other families'.

Wan image-to-video also re-encodes its input image at every stage change (its condition must follow the
stage's size): the time of one such re-encoding is printed after the table.

A family is one entry of `FAMILIES`: a builder returning the pipeline and its call keywords (at benchmark
size, or at the tests' tiny size with `--quick`) and a function giving a transformer call's token count.

    python bench/resampling.py [--quick] [--threads N] [--rounds N] [--steps N] [--family NAME ...]

With `--model trained`, FLUX only: the quality table of `bench/caching.py --model trained` for the
resampling rows, on the FLUX transformer trained on handwritten digits (see bench/trained.py; `--size 32`
for the 32-pixel model, on which a half-size stage still holds the whole digit): progressive resolution
and bottleneck sampling alone and on periodic caching, caching alone, and plain sampling with fewer steps
at the same cost by tokens, read against resampling's goal. `--sweep` adds other stage schedules, to show
where quality goes; `--grid PATH` writes a PNG of samples of the table's main runs.

    python bench/resampling.py --model trained [--size 16|32] [--quick] [--sweep] [--threads N] [--rounds N]
                               [--steps N] [--samples N] [--grid PATH]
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

import numpy as np
import torch
import transformers.utils.logging

transformers.utils.logging.set_verbosity_error()  # no notes about optional image processors

import diffusers  # noqa: E402
from diffusers import (  # noqa: E402
    AutoencoderKLWan,
    FlowMatchEulerDiscreteScheduler,
    HunyuanVideoPipeline,
    HunyuanVideoTransformer3DModel,
    QwenImagePipeline,
    QwenImageTransformer2DModel,
    WanImageToVideoPipeline,
    WanPipeline,
    WanTransformer3DModel,
)
from PIL import Image  # noqa: E402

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

import trained  # noqa: E402  (bench/trained.py, beside this script)

TEXT_DIM, PROMPT_TOKENS = 64, 16
QUICK_TEXT_DIM = 16
FRAMES = 9  # three latent frames
# Transformer sizes: "full" makes the transformer dominate a run (a call of about 256 tokens per frame
# at full resolution); "quick" only shows that every row runs.
SIZES = {
    "full": dict(heads=6, head_dim=64, layers=3, side=256),
    "quick": dict(heads=2, head_dim=16, layers=1, side=64),
}


def seeded(build: Callable[[], Any], seed: int = 0) -> Any:
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        pipe = build()
    for module in pipe.components.values():
        if isinstance(module, torch.nn.Module):
            module.eval()
    pipe.set_progress_bar_config(disable=True)
    return pipe


def embeds(*shape: int) -> torch.Tensor:
    return torch.randn(*shape, generator=torch.Generator().manual_seed(1))


# The image families: FLUX and Kontext on the caching benchmark's transformer (30M parameters), HiDream on
# one of like size; 256 image tokens at full size.
FLUX_SIZES = dict(num_layers=3, num_single_layers=6, num_attention_heads=6, attention_head_dim=64)
HIDREAM_SIZES = dict(num_layers=2, num_single_layers=4, num_attention_heads=6, attention_head_dim=64)


def side_of(quick: bool) -> int:
    return SIZES["quick" if quick else "full"]["side"]


def rope_axes(head_dim: int) -> tuple[int, int, int]:
    return head_dim // 4, head_dim * 3 // 8, head_dim * 3 // 8


# ----------------------------------------------------------------------------------------------
# Families: build(quick, steps) -> (pipeline, call keywords without generator); tokens(keywords of a
# transformer call) -> tokens in that call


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


def unpacked_tokens(call: dict[str, Any]) -> int:
    """One token per 2 x 2 latent cells of a [B, C, H, W] latent."""
    return call["hidden_states"][0, 0].numel() // 4


def wan_transformer(size: dict[str, int], in_channels: int, out_channels: int, text_dim: int) -> WanTransformer3DModel:
    return WanTransformer3DModel(
        patch_size=(1, 2, 2),
        num_attention_heads=size["heads"],
        attention_head_dim=size["head_dim"],
        in_channels=in_channels,
        out_channels=out_channels,
        text_dim=text_dim,
        freq_dim=text_dim,
        ffn_dim=size["heads"] * size["head_dim"] * 2,
        num_layers=size["layers"],
        rope_max_seq_len=64,
    )


def video_call(size: dict[str, int], text_dim: int, steps: int, **extra: Any) -> dict[str, Any]:
    return dict(
        prompt_embeds=embeds(1, PROMPT_TOKENS, text_dim),
        num_inference_steps=steps,
        height=size["side"],
        width=size["side"],
        num_frames=FRAMES,
        output_type="latent",
        **extra,
    )


def wan(quick: bool, steps: int) -> tuple[Any, dict[str, Any]]:
    size, text_dim = (SIZES["quick"], QUICK_TEXT_DIM) if quick else (SIZES["full"], TEXT_DIM)

    def build() -> WanPipeline:
        return WanPipeline(
            tokenizer=None,
            text_encoder=None,
            vae=None,
            scheduler=FlowMatchEulerDiscreteScheduler(shift=3.0),
            transformer=wan_transformer(size, 16, 16, text_dim),
        )

    return seeded(build), video_call(size, text_dim, steps, guidance_scale=1.0)


def wan_image_to_video(quick: bool, steps: int) -> tuple[Any, dict[str, Any]]:
    size, text_dim = (SIZES["quick"], QUICK_TEXT_DIM) if quick else (SIZES["full"], TEXT_DIM)
    z_dim = 16

    def build() -> WanImageToVideoPipeline:
        vae = AutoencoderKLWan(
            base_dim=3,  # a small VAE: its encoder still takes a good share of a run on CPU
            z_dim=z_dim,
            dim_mult=[1, 1, 1, 1],
            num_res_blocks=1,
            latents_mean=[0.0] * z_dim,
            latents_std=[1.0] * z_dim,
        )
        return WanImageToVideoPipeline(
            tokenizer=None,
            text_encoder=None,
            vae=vae,
            scheduler=FlowMatchEulerDiscreteScheduler(shift=3.0),
            image_processor=None,
            image_encoder=None,
            transformer=wan_transformer(size, 2 * z_dim + 4, z_dim, text_dim),
        )

    pixels = np.random.default_rng(0).integers(0, 256, (size["side"], size["side"], 3), dtype=np.uint8)
    return seeded(build), video_call(size, text_dim, steps, guidance_scale=1.0, image=Image.fromarray(pixels))


def hunyuan(quick: bool, steps: int) -> tuple[Any, dict[str, Any]]:
    size, text_dim = (SIZES["quick"], QUICK_TEXT_DIM) if quick else (SIZES["full"], TEXT_DIM)

    def build() -> HunyuanVideoPipeline:
        transformer = HunyuanVideoTransformer3DModel(
            in_channels=16,
            out_channels=16,
            num_attention_heads=size["heads"],
            attention_head_dim=size["head_dim"],
            num_layers=1,
            num_single_layers=size["layers"],
            num_refiner_layers=1,
            patch_size=2,
            patch_size_t=1,
            text_embed_dim=text_dim,
            pooled_projection_dim=text_dim,
            rope_axes_dim=rope_axes(size["head_dim"]),
        )
        return HunyuanVideoPipeline(
            text_encoder=None,
            tokenizer=None,
            transformer=transformer,
            vae=None,
            scheduler=FlowMatchEulerDiscreteScheduler(shift=7.0),
            text_encoder_2=None,
            tokenizer_2=None,
        )

    call = video_call(
        size,
        text_dim,
        steps,
        pooled_prompt_embeds=embeds(1, text_dim),
        prompt_attention_mask=torch.ones(1, PROMPT_TOKENS, dtype=torch.long),
    )
    return seeded(build), call


def qwen_image(quick: bool, steps: int) -> tuple[Any, dict[str, Any]]:
    size, text_dim = (SIZES["quick"], QUICK_TEXT_DIM) if quick else (SIZES["full"], TEXT_DIM)

    def build() -> QwenImagePipeline:
        transformer = QwenImageTransformer2DModel(
            patch_size=2,
            in_channels=64,
            out_channels=16,
            num_layers=size["layers"],
            attention_head_dim=size["head_dim"],
            num_attention_heads=size["heads"],
            joint_attention_dim=text_dim,
            axes_dims_rope=rope_axes(size["head_dim"]),
        )
        scheduler = FlowMatchEulerDiscreteScheduler(
            use_dynamic_shifting=True, base_image_seq_len=256, max_image_seq_len=8192, base_shift=0.5,
            max_shift=0.9, shift_terminal=0.02, time_shift_type="exponential",
        )
        return QwenImagePipeline(
            scheduler=scheduler, vae=None, text_encoder=None, tokenizer=None, transformer=transformer
        )

    call = dict(
        prompt_embeds=embeds(1, PROMPT_TOKENS, text_dim),
        prompt_embeds_mask=torch.ones(1, PROMPT_TOKENS, dtype=torch.long),
        true_cfg_scale=1.0,
        height=size["side"],
        width=size["side"],
        num_inference_steps=steps,
        output_type="latent",
    )
    return seeded(build), call


def video_tokens(patch: int) -> Callable[[dict[str, Any]], int]:
    """Tokens of a [B, C, F, H, W] latent patchified by 1 x patch x patch."""

    def tokens(call: dict[str, Any]) -> int:
        frames, height, width = call["hidden_states"].shape[2:]
        return frames * (height // patch) * (width // patch)

    return tokens


def packed_tokens(call: dict[str, Any]) -> int:
    return call["hidden_states"].shape[1]


@dataclass(frozen=True)
class Family:
    build: Callable[[bool, int], tuple[Any, dict[str, Any]]]
    tokens: Callable[[dict[str, Any]], int]


FAMILIES: dict[str, Family] = {
    "flux": Family(flux, packed_tokens),
    "kontext": Family(kontext, packed_tokens),
    "hidream": Family(hidream, unpacked_tokens),
    "wan": Family(wan, video_tokens(2)),
    "wan_i2v": Family(wan_image_to_video, video_tokens(2)),
    "hunyuan": Family(hunyuan, video_tokens(2)),
    "qwen_image": Family(qwen_image, packed_tokens),
}


# ----------------------------------------------------------------------------------------------
# The runner


@dataclass
class Run:
    label: str
    resampler: str | None
    seed: int = 0
    pipe: Any = None
    kwargs: dict[str, Any] = field(default_factory=dict)
    latent: torch.Tensor | None = None
    tokens: list[int] = field(default_factory=list)
    rel_l2: float = 0.0
    seconds: list[float] = field(default_factory=list)
    ratios: list[float] = field(default_factory=list)


def denoise(run: Run) -> torch.Tensor:
    """One run from the row's noise seed: a generator is used up by a run, so each gets a new one."""
    return run.pipe.__call__(generator=torch.Generator().manual_seed(run.seed), **run.kwargs)[0]


def prepare(run: Run, family: Family, quick: bool, steps: int) -> None:
    """Build the row's pipeline, apply its resampler and make the untimed run: warm-up, final latent and
    the tokens of every transformer call."""
    run.pipe, run.kwargs = family.build(quick, steps)
    run.kwargs.pop("generator", None)  # each run draws from its row's own seed
    # A recorder in front of the transformer's own forward, put there before the resampler wraps it, sees
    # the keywords as the resampler rewrote them; it stays (at the cost of one call) but records once.
    forward, recording = run.pipe.transformer.forward, [True]

    def recorder(*args: Any, **call: Any) -> Any:
        if recording[0]:
            run.tokens.append(family.tokens(call))
        return forward(*args, **call)

    run.pipe.transformer.forward = recorder
    if run.resampler is not None:
        config = SmashConfig()
        config["resampler"] = run.resampler
        smash(run.pipe, config)
    run.latent = denoise(run)
    recording[0] = False


def run_lengths(values: list[int]) -> str:
    """"192x2 768x4": 192 twice, then 768 four times."""
    parts: list[list[int]] = []
    for value in values:
        if parts and parts[-1][0] == value:
            parts[-1][1] += 1
        else:
            parts.append([value, 1])
    return " ".join(f"{value}x{count}" for value, count in parts)


def relative_l2(latent: torch.Tensor, reference: torch.Tensor) -> float:
    latent, reference = latent.double(), reference.double()
    return float((latent - reference).norm() / reference.norm())


def reencoding_seconds(run: Run, rounds: int) -> float:
    """Median time of the image-to-video adapter's work at a stage change to full size: noise and the
    image condition drawn anew by the pipeline, which encodes the input image with its VAE."""
    adapter = run.pipe.resampling_helper.pipeline_adapter
    full = torch.zeros(1, 1, *adapter._get_latent_shape(1.0))
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        adapter.generate_noise(full, 1.0)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def bench_family(name: str, quick: bool, steps: int, rounds: int) -> tuple[list[Run], list[str]]:
    family = FAMILIES[name]
    runs = [
        Run("plain", None),
        Run("progressive_resolution", "progressive_resolution"),
        Run("bottleneck", "bottleneck"),
        Run("plain seed 1", None, seed=1),
    ]
    for run in runs:
        prepare(run, family, quick, steps)
    plain = runs[0]
    for run in runs:
        run.rel_l2 = relative_l2(run.latent, plain.latent)

    order = list(range(len(runs)))
    shuffle = random.Random(0)
    for _ in range(rounds):
        shuffle.shuffle(order)
        for index in order:
            run = runs[index]
            start = time.perf_counter()
            denoise(run)
            run.seconds.append(time.perf_counter() - start)
        for run in runs:
            run.ratios.append(plain.seconds[-1] / run.seconds[-1])

    notes = []
    if name == "wan_i2v":
        seconds = reencoding_seconds(runs[1], rounds)
        share = seconds / statistics.median(plain.seconds)
        notes.append(
            f"wan_i2v: re-encoding the image condition at a stage change takes {seconds * 1000:.1f} ms "
            f"({share:.1%} of a plain run)"
        )
    return runs, notes


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="the tests' tiny sizes, few steps, one timed round")
    parser.add_argument(
        "--threads", type=int, default=None, help="torch threads (default: torch's own; 2 with --quick)"
    )
    parser.add_argument("--rounds", type=int, default=None, help="timed rounds (default 5; 1 with --quick)")
    parser.add_argument("--steps", type=int, default=None, help="denoising steps (default 20; 6 with --quick)")
    parser.add_argument("--family", nargs="+", choices=list(FAMILIES), default=list(FAMILIES))
    parser.add_argument("--model", choices=("random", "trained"), default="random", help="trained: FLUX on digits")
    parser.add_argument("--samples", type=int, default=None, help="trained model: samples per class (default 20)")
    parser.add_argument("--sweep", action="store_true", help="trained model: other stage schedules too")
    parser.add_argument("--grid", default=None, help="trained model: write a PNG of samples per method here")
    trained.add_size_argument(parser)
    args = parser.parse_args()
    if args.model != "trained" and (args.samples or args.sweep or args.grid or args.size != 16):
        parser.error("--samples, --sweep, --grid and --size need --model trained")
    steps = args.steps or (6 if args.quick else 20)
    rounds = args.rounds or (1 if args.quick else 5)
    if args.threads or args.quick:
        torch.set_num_threads(args.threads or min(2, torch.get_num_threads()))
    if args.model == "trained":
        import caching  # bench/caching.py, beside this script

        caching.trained_main(args, resampling_only=True)
        return

    size = SIZES["quick" if args.quick else "full"]
    print(
        f"{'quick' if args.quick else 'benchmark'} size: {size['side']} pixels a side, {FRAMES} frames for video, "
        f"{size['heads']} heads x {size['head_dim']}; {steps} steps; {rounds} timed round(s); "
        f"torch threads {torch.get_num_threads()} of {os.cpu_count()} cores; diffusers {diffusers.__version__}"
    )
    print("rel L2: distance of the final latent from the plain run's; a resampled run draws its own first")
    print("latent, so on random weights it lies near the 'plain seed 1' row, not near zero")
    print()
    print(f"{'family':<12}{'run':<24}{'speed-up':>9}{'median s':>10}{'rel L2':>9}  tokens per step")
    notes = []
    for name in args.family:
        runs, family_notes = bench_family(name, args.quick, steps, rounds)
        notes += family_notes
        for run in runs:
            print(
                f"{name:<12}{run.label:<24}{statistics.median(run.ratios):>8.2f}x"
                f"{statistics.median(run.seconds):>10.3f}{run.rel_l2:>9.4f}  {run_lengths(run.tokens)}"
            )
    for note in notes:
        print(note)


if __name__ == "__main__":
    main()
