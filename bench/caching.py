"""Step caching on a random-weight FLUX pipeline: veltix's cachers against diffusers' own caching hooks.

Every run uses a pipeline built from the same seed (identical weights), the same prompt embeddings and
the same noise seed, and returns its final latent (`output_type="latent"`). The rows:

- uncached: the plain pipeline, the reference for speed and deviation;
- veltix "periodic" (interval 2 after 2 warm-up steps) with the cache modes default (plain reuse),
  taylor, ab, bdf and midpoint; "auto" at speed factor 0.5; "adaptive" at its defaults;
- diffusers' FirstBlockCache twice: at the threshold that computes about as many steps as periodic
  (matched share), and at the largest threshold found whose deviation is no larger than that of the
  closest veltix row (matched deviation); both found by bisection before the timed rounds;
- diffusers' TaylorSeer on all attention layers (its default form) and in its lite form (the whole
  output is extrapolated), computing exactly the steps periodic computes, with float32 factors.

`--sweep` adds rows at further speed targets: periodic with the ab mode at intervals 3, 4 and 6, auto
with the ab mode at 0.3, 0.4 and 0.5, adaptive with the ab mode, and FirstBlockCache at 1.2 to 2.4 times
its matched-share threshold.

The runs are timed interleaved, in a new order each round, after one untimed round; speed-up is the
median over the rounds of uncached time / run time within a round. "full fwd" counts the denoiser
calls on which the transformer's last block really computed its attention (FirstBlockCache runs the
first block on every call, and TaylorSeer's default form runs everything but attention). Deviation
is that of the final latent from the uncached one: relative L2 distance, and PSNR over the uncached
latent's value range. "front" marks the runs that no other run beats on both speed and deviation.

    python bench/caching.py [--quick] [--sweep] [--threads N] [--rounds N] [--steps N]
"""

from __future__ import annotations

import argparse
import math
import os
import random
import statistics
import time
from dataclasses import dataclass, field
from typing import Any, Callable

import torch
import transformers.utils.logging

transformers.utils.logging.set_verbosity_error()  # no notes about optional image processors

import diffusers  # noqa: E402
import diffusers.hooks  # noqa: E402
from diffusers import FlowMatchEulerDiscreteScheduler, FluxPipeline, FluxTransformer2DModel  # noqa: E402

from veltix import SmashConfig  # noqa: E402
from veltix.smash import smash  # noqa: E402

# Transformer sizes: "full" makes a transformer call dominate each step (about 0.1 s on 2 cores);
# "quick" only shows that every row runs.
SIZES = {
    "full": dict(num_layers=3, num_single_layers=6, num_attention_heads=6, attention_head_dim=64, image=256),
    "quick": dict(num_layers=1, num_single_layers=2, num_attention_heads=2, attention_head_dim=16, image=64),
}
TEXT_DIM, PROMPT_TOKENS = 64, 16
# The periodic schedule (its defaults) that the diffusers rows are matched to.
START_STEP, CACHE_INTERVAL = 2, 2


def flux_pipeline(sizes: dict[str, int], seed: int = 0) -> FluxPipeline:
    """A FLUX pipeline without VAE and text encoders: it runs on prompt embeddings and returns latents."""
    head_dim = sizes["attention_head_dim"]
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        transformer = FluxTransformer2DModel(
            patch_size=1,
            in_channels=16,
            num_layers=sizes["num_layers"],
            num_single_layers=sizes["num_single_layers"],
            attention_head_dim=head_dim,
            num_attention_heads=sizes["num_attention_heads"],
            joint_attention_dim=TEXT_DIM,
            pooled_projection_dim=TEXT_DIM,
            axes_dims_rope=(head_dim // 4, head_dim * 3 // 8, head_dim * 3 // 8),
        )
    pipe = FluxPipeline(
        scheduler=FlowMatchEulerDiscreteScheduler(),
        vae=None,
        text_encoder=None,
        tokenizer=None,
        text_encoder_2=None,
        tokenizer_2=None,
        transformer=transformer,
    )
    pipe.set_progress_bar_config(disable=True)
    return pipe


def call_kwargs(image: int, steps: int) -> dict[str, Any]:
    """The arguments of every run but the noise generator (see `denoise`)."""
    embeds = torch.Generator().manual_seed(1)
    return dict(
        prompt_embeds=torch.randn(1, PROMPT_TOKENS, TEXT_DIM, generator=embeds),
        pooled_prompt_embeds=torch.randn(1, TEXT_DIM, generator=embeds),
        height=image,
        width=image,
        num_inference_steps=steps,
        output_type="latent",
    )


def denoise(pipe: FluxPipeline, kwargs: dict[str, Any]) -> torch.Tensor:
    """One run from the same starting noise: a generator is used up by a run, so each gets a new one."""
    return pipe.__call__(generator=torch.Generator().manual_seed(0), **kwargs)[0]


# ----------------------------------------------------------------------------------------------
# The runs: each one turns a fresh pipeline into the pipeline to time.


def veltix_cacher(cacher: str, **hyperparameters: Any) -> Callable[[FluxPipeline], None]:
    def apply(pipe: FluxPipeline) -> None:
        config = SmashConfig()
        config["cacher"] = cacher
        for name, value in hyperparameters.items():
            config[f"{cacher}_{name}"] = value
        smash(pipe, config)

    return apply


def diffusers_cache(config: Any) -> Callable[[FluxPipeline], None]:
    return lambda pipe: pipe.transformer.enable_cache(config)


def taylorseer_config(steps: int, lite: bool) -> Any:
    # TaylorSeer computes steps 0 .. before - 1, every interval-th step after `before` and every step
    # from `after` on: with these settings, the very steps that periodic computes (its first
    # START_STEP steps, every CACHE_INTERVAL-th step from there, and the last step of runs of more
    # than 6 steps).
    return diffusers.hooks.TaylorSeerCacheConfig(
        cache_interval=CACHE_INTERVAL,
        disable_cache_before_step=START_STEP + 1,
        disable_cache_after_step=steps - 1 if steps > 6 else None,
        taylor_factors_dtype=torch.float32,
        use_lite_mode=lite,
    )


@dataclass
class Run:
    label: str
    apply: Callable[[FluxPipeline], None] | None
    pipe: FluxPipeline | None = None
    latent: torch.Tensor | None = None
    forwards: int = 0
    rel_l2: float = 0.0
    psnr: float = math.inf
    seconds: list[float] = field(default_factory=list)
    ratios: list[float] = field(default_factory=list)


def full_forward_counter(pipe: FluxPipeline) -> tuple[list[int], Any]:
    """A counter of the calls on which the transformer's last block computed its attention."""
    calls = [0]
    attention = pipe.transformer.single_transformer_blocks[-1].attn.to_q
    handle = attention.register_forward_hook(lambda *_: calls.__setitem__(0, calls[0] + 1))
    return calls, handle


def final_latent(pipe: FluxPipeline, kwargs: dict[str, Any]) -> tuple[torch.Tensor, int]:
    calls, handle = full_forward_counter(pipe)
    try:
        latent = denoise(pipe, kwargs)
    finally:
        handle.remove()
    return latent, calls[0]


def first_block_cache_probes(
    sizes: dict[str, int], kwargs: dict[str, Any], too_accurate: Callable[[torch.Tensor, int], bool], probes: int
) -> list[tuple[float, torch.Tensor, int]]:
    """(threshold, final latent, full forwards) of FirstBlockCache runs at thresholds found by
    bisection on a log scale: a run that `too_accurate` calls so raises the threshold (fewer
    forwards, more deviation), any other lowers it."""
    pipe = flux_pipeline(sizes)
    low, high = math.log10(1e-3), math.log10(2.0)
    results = []
    for _ in range(probes):
        threshold = 10 ** ((low + high) / 2)
        pipe.transformer.enable_cache(diffusers.hooks.FirstBlockCacheConfig(threshold=threshold))
        latent, forwards = final_latent(pipe, kwargs)
        pipe.transformer.disable_cache()
        results.append((threshold, latent, forwards))
        if too_accurate(latent, forwards):
            low = math.log10(threshold)
        else:
            high = math.log10(threshold)
    return results


def prepare(run: Run, sizes: dict[str, int], kwargs: dict[str, Any]) -> None:
    """Build the run's pipeline and make its untimed first run: warm-up, final latent, forward count."""
    run.pipe = flux_pipeline(sizes)
    if run.apply is not None:
        run.apply(run.pipe)
    run.latent, run.forwards = final_latent(run.pipe, kwargs)


def deviation(latent: torch.Tensor, reference: torch.Tensor) -> tuple[float, float]:
    """(relative L2 distance, PSNR in dB over the reference's value range)."""
    latent, reference = latent.double(), reference.double()
    rel_l2 = float((latent - reference).norm() / reference.norm())
    mse = float((latent - reference).pow(2).mean())
    peak = float(reference.max() - reference.min())
    psnr = math.inf if mse == 0 else 10 * math.log10(peak * peak / mse)
    return rel_l2, psnr


def veltix_runs(sweep: bool) -> list[Run]:
    """veltix's rows, periodic with the default cache mode first."""
    periodic = dict(start_step=START_STEP, cache_interval=CACHE_INTERVAL)
    runs = [
        Run(f"periodic {mode}".replace(" default", ""), veltix_cacher("periodic", cache_mode=mode, **periodic))
        for mode in ("default", "taylor", "ab", "bdf", "midpoint")
    ]
    runs += [
        Run("auto 0.5", veltix_cacher("auto", speed_factor=0.5)),
        Run("adaptive", veltix_cacher("adaptive")),
    ]
    if sweep:  # the most accurate mode of the table above at further speed targets
        runs += [
            Run(f"periodic ab interval {k}", veltix_cacher("periodic", cache_mode="ab", cache_interval=k))
            for k in (3, 4, 6)
        ]
        runs += [
            Run(f"auto ab {f}", veltix_cacher("auto", cache_mode="ab", speed_factor=f)) for f in (0.3, 0.4, 0.5)
        ]
        runs += [Run("adaptive ab", veltix_cacher("adaptive", cache_mode="ab"))]
    return runs


def hook_runs(
    sizes: dict[str, int], kwargs: dict[str, Any], steps: int, ours: list[Run], reference: torch.Tensor, args: Any
) -> tuple[list[Run], list[str]]:
    """diffusers' caching hooks, set to compare with `ours` (periodic first), and notes on how."""
    runs, notes = [], []
    for name in ("FirstBlockCacheConfig", "TaylorSeerCacheConfig"):
        if not hasattr(diffusers.hooks, name):
            notes.append(f"diffusers {diffusers.__version__} has no {name}: its rows are left out")
    probes = 3 if args.quick else 8
    if hasattr(diffusers.hooks, "FirstBlockCacheConfig"):
        # Matched share: about as many full forwards as periodic.
        target = ours[0].forwards
        tried = first_block_cache_probes(sizes, kwargs, lambda _, forwards: forwards > target, probes)
        share_threshold, _, forwards = min(tried, key=lambda t: (abs(t[2] - target), -t[0]))
        notes.append(
            f"FirstBlockCache {share_threshold:.3g}: threshold giving {forwards} full forwards (periodic: {target})"
        )
        # Matched deviation: the largest threshold deviating no more than our most accurate cached run.
        best = min(ours, key=lambda run: run.rel_l2)
        def closer(latent: torch.Tensor, _: int) -> bool:
            return deviation(latent, reference)[0] < best.rel_l2

        tried = first_block_cache_probes(sizes, kwargs, closer, probes)
        within = [t for t in tried if deviation(t[1], reference)[0] <= best.rel_l2]
        deviation_threshold = max(t[0] for t in within) if within else min(t[0] for t in tried)
        notes.append(
            f"FirstBlockCache {deviation_threshold:.3g}: largest threshold tried whose deviation is at most "
            f"that of {best.label} ({best.rel_l2:.4f})"
        )
        thresholds = [share_threshold, deviation_threshold]
        if args.sweep:
            thresholds += [share_threshold * f for f in (1.2, 1.4, 1.8, 2.4)]
        for threshold in sorted(set(thresholds)):
            config = diffusers.hooks.FirstBlockCacheConfig(threshold=threshold)
            runs.append(Run(f"diffusers FirstBlockCache {threshold:.3g}", diffusers_cache(config)))
    if hasattr(diffusers.hooks, "TaylorSeerCacheConfig"):
        runs.append(Run("diffusers TaylorSeer", diffusers_cache(taylorseer_config(steps, lite=False))))
        runs.append(Run("diffusers TaylorSeer lite", diffusers_cache(taylorseer_config(steps, lite=True))))
        notes.append(
            "TaylorSeer: the steps periodic computes, float32 factors; its default form extrapolates attention only"
        )
    return runs, notes


def on_front(run: Run, runs: list[Run]) -> bool:
    """Whether no other run is at least as fast and as close, and better in one of the two."""
    speed = statistics.median(run.ratios)
    for other in runs:
        other_speed = statistics.median(other.ratios)
        at_least = other_speed >= speed and other.rel_l2 <= run.rel_l2
        if at_least and (other_speed > speed or other.rel_l2 < run.rel_l2):
            return False
    return True


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="tiny sizes, few steps, one timed round")
    parser.add_argument("--sweep", action="store_true", help="add rows at further speed targets")
    parser.add_argument(
        "--threads", type=int, default=None, help="torch threads (default: torch's own; 2 with --quick)"
    )
    parser.add_argument("--rounds", type=int, default=None, help="timed rounds (default 5; 1 with --quick)")
    parser.add_argument("--steps", type=int, default=None, help="denoising steps (default 28; 8 with --quick)")
    args = parser.parse_args()
    sizes = SIZES["quick" if args.quick else "full"]
    steps = args.steps or (8 if args.quick else 28)
    rounds = args.rounds or (1 if args.quick else 5)
    if args.threads or args.quick:
        torch.set_num_threads(args.threads or min(2, torch.get_num_threads()))
    kwargs = call_kwargs(sizes["image"], steps)

    uncached = Run("uncached", None)
    prepare(uncached, sizes, kwargs)
    reference = uncached.latent
    ours = veltix_runs(args.sweep)
    for run in ours:
        prepare(run, sizes, kwargs)
        run.rel_l2, run.psnr = deviation(run.latent, reference)
    hooks, notes = hook_runs(sizes, kwargs, steps, ours, reference, args)
    for run in hooks:
        prepare(run, sizes, kwargs)
        run.rel_l2, run.psnr = deviation(run.latent, reference)
    runs = [uncached] + ours + hooks

    order = list(range(len(runs)))
    shuffle = random.Random(0)
    for _ in range(rounds):
        shuffle.shuffle(order)
        for index in order:
            run = runs[index]
            start = time.perf_counter()
            denoise(run.pipe, kwargs)
            run.seconds.append(time.perf_counter() - start)
        for run in runs:
            run.ratios.append(uncached.seconds[-1] / run.seconds[-1])

    params = sum(p.numel() for p in uncached.pipe.transformer.parameters())
    tokens = (sizes["image"] // (uncached.pipe.vae_scale_factor * 2)) ** 2
    print(
        f"FLUX transformer: {sizes['num_layers']} double + {sizes['num_single_layers']} single blocks, "
        f"{sizes['num_attention_heads']} heads x {sizes['attention_head_dim']}, {params / 1e6:.1f}M parameters, "
        f"{tokens} image tokens; {steps} steps; {rounds} timed round(s); "
        f"torch threads {torch.get_num_threads()} of {os.cpu_count()} cores; diffusers {diffusers.__version__}"
    )
    for note in notes:
        print(note)
    print()
    print(f"{'run':<34}{'speed-up':>9}{'median s':>10}{'full fwd':>10}{'rel L2':>10}{'PSNR dB':>9}{'front':>7}")
    for run in sorted(runs, key=lambda r: statistics.median(r.ratios), reverse=True):
        print(
            f"{run.label:<34}{statistics.median(run.ratios):>8.2f}x{statistics.median(run.seconds):>10.3f}"
            f"{run.forwards:>6} / {steps:<3}{run.rel_l2:>9.4f}{run.psnr:>9.1f}{'*' if on_front(run, runs) else '':>7}"
        )
    print("\nfront: no other run is both at least as fast and at least as close to the uncached latent")


if __name__ == "__main__":
    main()
