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

With `--model trained` the runs sample a small FLUX transformer trained on handwritten digits
(bench/trained.py), N samples per class in one batch from fixed seeds, and a judge scores each run:
class accuracy (the classifier's label is the requested class) and the Frechet distance to held-out
digits, beside the relative L2 distance of the final latents from the plain run. Its rows:

- plain at the full step count, and plain with fewer steps at each full-forward count of veltix's rows
  (the baseline a cacher must beat, since running fewer steps costs nothing);
- veltix's cachers at their defaults (periodic with each cache mode, auto 0.5, adaptive, Taylor-auto
  0.5) and periodic with the taylor and ab modes at faster schedules (interval 3; start 1, interval 7);
- diffusers' FirstBlockCache at the full-forward count of each periodic schedule (bisection) and
  TaylorSeer, both forms, on the schedule closest to each periodic one with as many full forwards;
- progressive resolution and bottleneck sampling, alone and on top of periodic caching, once the FLUX
  resampling adapter is in the build.

"front" marks with "a" the runs no other run beats on both speed and accuracy, with "f" those none
beats on both speed and Frechet distance; the lines after the table read the table against the goal.
`--grid PATH` writes a PNG of sample 0 of every class for plain sampling, plain with fewer steps, the
two best cached runs at 2x or more, both diffusers hooks and a resampled run.

    python bench/caching.py [--quick] [--sweep] [--threads N] [--rounds N] [--steps N]
                            [--model random|trained] [--samples N] [--grid PATH]
"""

from __future__ import annotations

import argparse
import math
import os
import random
import statistics
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import torch
import transformers.utils.logging

transformers.utils.logging.set_verbosity_error()  # no notes about optional image processors

import diffusers  # noqa: E402
import diffusers.hooks  # noqa: E402
from diffusers import FluxPipeline, FluxTransformer2DModel  # noqa: E402

from veltix import SmashConfig  # noqa: E402
from veltix.algorithms.caching.utils import create_interval_schedule  # noqa: E402
from veltix.algorithms.resampling.pipeline_adapter import SUPPORTED_PIPELINES  # noqa: E402
from veltix.smash import smash  # noqa: E402

import trained  # noqa: E402  (bench/trained.py, beside this script)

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
    """A FLUX pipeline on random weights, without VAE and text encoders."""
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
    return trained.latent_pipeline(transformer)


class RandomSubject:
    """The random-weight pipeline: one latent, from one noise seed and one set of prompt embeddings."""

    def __init__(self, sizes: dict[str, int], steps: int) -> None:
        self.sizes, self.steps = sizes, steps

    def pipeline(self) -> FluxPipeline:
        return flux_pipeline(self.sizes)

    def sample(
        self, pipe: FluxPipeline, steps: int | None = None, timed: bool = False, seed: int = 0, batch: bool = False
    ) -> tuple[torch.Tensor, int]:
        """(final latent, pipeline calls) of one run, with a new generator: a generator is used up by a run."""
        embeds = torch.Generator().manual_seed(1)
        latent = pipe.__call__(
            prompt_embeds=torch.randn(1, PROMPT_TOKENS, TEXT_DIM, generator=embeds),
            pooled_prompt_embeds=torch.randn(1, TEXT_DIM, generator=embeds),
            height=self.sizes["image"],
            width=self.sizes["image"],
            num_inference_steps=steps or self.steps,
            output_type="latent",
            generator=torch.Generator().manual_seed(seed),
        )[0]
        return latent, 1


class TrainedSubject:
    """The trained digit model: `samples` per class, sample i of every class from seed i; in one batch,
    or with `per_image` one image per pipeline call (as resampling needs), the timed runs then drawing
    sample 0 of each class only (calls are independent, so their time scales with their number). An
    untimed run that may batch (`batch=True`: one that does not resample) draws all its samples in one
    batch even so: its images are the same (up to rounding), and it takes a fraction of the time."""

    def __init__(self, reference: Any, samples: int, steps: int, per_image: bool = False) -> None:
        self.reference, self.samples, self.steps, self.per_image = reference, samples, steps, per_image

    def pipeline(self) -> FluxPipeline:
        return self.reference.pipeline()

    def sample(
        self, pipe: FluxPipeline, steps: int | None = None, timed: bool = False, seed: int = 0, batch: bool = False
    ) -> tuple[torch.Tensor, int]:
        """(final latents, pipeline calls) of one run; `seed` is that of each class's sample 0."""
        kwargs = self.reference.call_kwargs(self.samples, steps or self.steps)
        generators = self.reference.generators(self.samples, seed)
        if not self.per_image or (batch and not timed):
            return pipe.__call__(generator=generators, **kwargs)[0], 1
        batched = ("prompt_embeds", "pooled_prompt_embeds")
        picked = range(0, len(generators), self.samples) if timed else range(len(generators))
        latents = [
            pipe.__call__(
                generator=generators[i], **{k: v[i : i + 1] if k in batched else v for k, v in kwargs.items()}
            )[0]
            for i in picked
        ]
        return torch.cat(latents), len(latents)


# ----------------------------------------------------------------------------------------------
# The runs: each one turns a fresh pipeline into the pipeline to time.


def veltix_smashed(algorithms: dict[str, str], **hyperparameters: Any) -> Callable[[FluxPipeline], None]:
    """Apply veltix with an algorithm per group (e.g. {"cacher": "periodic"}); hyperparameter names
    are the algorithm's own, prefixed with its name."""

    def apply(pipe: FluxPipeline) -> None:
        config = SmashConfig()
        for group, name in algorithms.items():
            config[group] = name
        for name, value in hyperparameters.items():
            config[name] = value
        smash(pipe, config)

    return apply


def veltix_cacher(cacher: str, **hyperparameters: Any) -> Callable[[FluxPipeline], None]:
    return veltix_smashed({"cacher": cacher}, **{f"{cacher}_{name}": value for name, value in hyperparameters.items()})


def diffusers_cache(config: Any) -> Callable[[FluxPipeline], None]:
    return lambda pipe: pipe.transformer.enable_cache(config)


def periodic_steps(steps: int, start: int, interval: int) -> set[int]:
    return {i for i, compute in enumerate(create_interval_schedule(steps, interval, start)) if compute}


def taylorseer_steps(steps: int, before: int, interval: int) -> set[int]:
    """The steps TaylorSeer computes: 0 .. before - 1, every interval-th step from before + 1, and every
    step from `disable_cache_after_step` on (set to the last step of runs of more than 6 steps)."""
    after = steps - 1 if steps > 6 else steps
    return {i for i in range(steps) if i < before or (i - before - 1) % interval == 0 or i >= after}


def taylorseer_schedule(steps: int, start: int, interval: int) -> tuple[int, int, int]:
    """(disable_cache_before_step, cache_interval, steps that differ) of the TaylorSeer schedule that
    computes as many steps as periodic at (start, interval), at the same interval if it can, with the
    warm-up closest to periodic's. TaylorSeer's interval counts from one step later than periodic's,
    so the steps themselves are the same only for intervals 1 and 2."""
    target = periodic_steps(steps, start, interval)
    candidates = [(before, k) for before in range(1, steps + 1) for k in range(1, steps + 1)]
    before, k = min(
        candidates,
        key=lambda c: (
            abs(len(taylorseer_steps(steps, *c)) - len(target)),
            abs(c[1] - interval),
            abs(c[0] - start - 1),
            len(taylorseer_steps(steps, *c) ^ target),
        ),
    )
    return before, k, len(taylorseer_steps(steps, before, k) ^ target)


def taylorseer_config(steps: int, lite: bool, start: int = START_STEP, interval: int = CACHE_INTERVAL) -> Any:
    before, k, _ = taylorseer_schedule(steps, start, interval)
    return diffusers.hooks.TaylorSeerCacheConfig(
        cache_interval=k,
        disable_cache_before_step=before,
        disable_cache_after_step=steps - 1 if steps > 6 else None,
        taylor_factors_dtype=torch.float32,
        use_lite_mode=lite,
    )


@dataclass
class Run:
    label: str
    apply: Callable[[FluxPipeline], None] | None
    kind: str = "veltix"  # "plain", "veltix", "diffusers", "resampling" or "seeds" (plain, other seeds)
    steps: int | None = None  # another step count than the subject's
    seed: int = 0  # the noise seed (of each class's sample 0 on the trained model)
    schedule: tuple[int, int] | None = None  # periodic's (start step, interval), for the hooks to match
    goal: float | None = None  # a resampling run's speed-up goal (None: a run of the stage sweep)
    lengths: set[int] = field(default_factory=set)  # the transformer's sequence lengths (text included)
    family: str = ""  # a diffusers hook's: "FirstBlockCache", "TaylorSeer" or "TaylorSeer lite"
    pipe: FluxPipeline | None = None
    latent: torch.Tensor | None = None
    forwards: float = 0  # per image
    compute: float = 0  # per image, in full-size forwards (resampled steps count by their tokens)
    rel_l2: float = 0.0
    psnr: float = math.inf
    accuracy: float = math.nan
    distance: float = math.nan
    seconds: list[float] = field(default_factory=list)
    ratios: list[float] = field(default_factory=list)

    @property
    def speed(self) -> float:
        return statistics.median(self.ratios)


def full_forward_counter(pipe: FluxPipeline) -> tuple[list[int], Any]:
    """The sequence lengths of the calls on which the transformer's last block computed its attention."""
    tokens: list[int] = []
    attention = pipe.transformer.single_transformer_blocks[-1].attn.to_q
    handle = attention.register_forward_hook(lambda _, inputs, __: tokens.append(inputs[0].shape[-2]))
    return tokens, handle


def full_size_cost(tokens: list[int], calls: int) -> float:
    """A run's compute per pipeline call in full-size forwards: each forward counts by its share of the
    largest forward's sequence (68 of 260 tokens, text included, count about a quarter)."""
    return sum(tokens) / max(tokens, default=1) / calls


def final_latent(
    pipe: FluxPipeline, subject: Any, steps: int | None = None, seed: int = 0, batch: bool = False
) -> tuple[torch.Tensor, float, float, set[int]]:
    """(final latent, full forwards per image, their compute in full-size forwards per image, the
    sequence lengths the transformer ran at)."""
    tokens, handle = full_forward_counter(pipe)
    try:
        latent, calls = subject.sample(pipe, steps, seed=seed, batch=batch)
    finally:
        handle.remove()
    return latent, len(tokens) / calls, full_size_cost(tokens, calls), set(tokens)


def first_block_cache_probes(
    subject: Any, too_accurate: Callable[[torch.Tensor, int], bool], probes: int
) -> list[tuple[float, torch.Tensor, int]]:
    """(threshold, final latent, full forwards) of FirstBlockCache runs at thresholds found by
    bisection on a log scale: a run that `too_accurate` calls so raises the threshold (fewer
    forwards, more deviation), any other lowers it."""
    pipe = subject.pipeline()
    low, high = math.log10(1e-3), math.log10(2.0)
    results = []
    for _ in range(probes):
        threshold = 10 ** ((low + high) / 2)
        pipe.transformer.enable_cache(diffusers.hooks.FirstBlockCacheConfig(threshold=threshold))
        latent, forwards, _, _ = final_latent(pipe, subject)
        pipe.transformer.disable_cache()
        results.append((threshold, latent, forwards))
        if too_accurate(latent, forwards):
            low = math.log10(threshold)
        else:
            high = math.log10(threshold)
    return results


def first_block_cache_at(subject: Any, target: int, probes: int) -> tuple[float, int]:
    """(threshold, full forwards) of the FirstBlockCache run closest to `target` full forwards."""
    tried = first_block_cache_probes(subject, lambda _, forwards: forwards > target, probes)
    threshold, _, forwards = min(tried, key=lambda t: (abs(t[2] - target), -t[0]))
    return threshold, forwards


def prepare(run: Run, subject: Any) -> None:
    """Build the run's pipeline and make its untimed first run: warm-up, final latent, forward count."""
    run.pipe = subject.pipeline()
    if run.apply is not None:
        run.apply(run.pipe)
    batch = run.kind != "resampling"
    run.latent, run.forwards, run.compute, run.lengths = final_latent(run.pipe, subject, run.steps, run.seed, batch)


def deviation(latent: torch.Tensor, reference: torch.Tensor) -> tuple[float, float]:
    """(relative L2 distance, PSNR in dB over the reference's value range)."""
    latent, reference = latent.double(), reference.double()
    rel_l2 = float((latent - reference).norm() / reference.norm())
    mse = float((latent - reference).pow(2).mean())
    peak = float(reference.max() - reference.min())
    psnr = math.inf if mse == 0 else 10 * math.log10(peak * peak / mse)
    return rel_l2, psnr


def time_rounds(runs: list[Run], subject: Any, rounds: int) -> None:
    """Time every run `rounds` times, interleaved in a new order each round; ratios against runs[0]."""
    order = list(range(len(runs)))
    shuffle = random.Random(0)
    for _ in range(rounds):
        shuffle.shuffle(order)
        for index in order:
            run = runs[index]
            start = time.perf_counter()
            subject.sample(run.pipe, run.steps, timed=True, seed=run.seed)
            run.seconds.append(time.perf_counter() - start)
        for run in runs:
            run.ratios.append(runs[0].seconds[-1] / run.seconds[-1])


def on_front(run: Run, runs: list[Run], loss: Callable[[Run], float]) -> bool:
    """Whether no other run is at least as fast and as good (lower `loss`), and better in one of the two."""
    for other in runs:
        at_least = other.speed >= run.speed and loss(other) <= loss(run)
        if at_least and (other.speed > run.speed or loss(other) < loss(run)):
            return False
    return True


# ----------------------------------------------------------------------------------------------
# The random-weight table.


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
    subject: Any, steps: int, ours: list[Run], reference: torch.Tensor, args: Any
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
        share_threshold, forwards = first_block_cache_at(subject, target, probes)
        notes.append(
            f"FirstBlockCache {share_threshold:.3g}: threshold giving {forwards:.0f} full forwards "
            f"(periodic: {target:.0f})"
        )
        # Matched deviation: the largest threshold deviating no more than our most accurate cached run.
        best = min(ours, key=lambda run: run.rel_l2)

        def closer(latent: torch.Tensor, _: int) -> bool:
            return deviation(latent, reference)[0] < best.rel_l2

        tried = first_block_cache_probes(subject, closer, probes)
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
            runs.append(Run(f"diffusers FirstBlockCache {threshold:.3g}", diffusers_cache(config), "diffusers"))
    if hasattr(diffusers.hooks, "TaylorSeerCacheConfig"):
        for label, lite in (("diffusers TaylorSeer", False), ("diffusers TaylorSeer lite", True)):
            runs.append(Run(label, diffusers_cache(taylorseer_config(steps, lite)), "diffusers"))
        notes.append(
            "TaylorSeer: the steps periodic computes, float32 factors; its default form extrapolates attention only"
        )
    return runs, notes


def random_main(args: Any) -> None:
    sizes = SIZES["quick" if args.quick else "full"]
    steps = args.steps or (8 if args.quick else 28)
    rounds = args.rounds or (1 if args.quick else 5)
    subject = RandomSubject(sizes, steps)

    uncached = Run("uncached", None, "plain")
    prepare(uncached, subject)
    reference = uncached.latent
    ours = veltix_runs(args.sweep)
    for run in ours:
        prepare(run, subject)
        run.rel_l2, run.psnr = deviation(run.latent, reference)
    hooks, notes = hook_runs(subject, steps, ours, reference, args)
    for run in hooks:
        prepare(run, subject)
        run.rel_l2, run.psnr = deviation(run.latent, reference)
    runs = [uncached] + ours + hooks
    time_rounds(runs, subject, rounds)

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
    for run in sorted(runs, key=lambda r: r.speed, reverse=True):
        front = on_front(run, runs, lambda r: r.rel_l2)
        print(
            f"{run.label:<34}{run.speed:>8.2f}x{statistics.median(run.seconds):>10.3f}"
            f"{run.forwards:>6.0f} / {steps:<3}{run.rel_l2:>9.4f}{run.psnr:>9.1f}{'*' if front else '':>7}"
        )
    print("\nfront: no other run is both at least as fast and at least as close to the uncached latent")


# ----------------------------------------------------------------------------------------------
# The trained-model table.

OTHER_SEEDS = 1000  # the first seed of the "other seeds" rows (the runs use seeds 0 .. samples - 1)
# Faster periodic schedules (start step, interval) beside the default: about 2.3x and 4.7x at 28 steps.
FAST_SCHEDULES = ((START_STEP, 3), (1, 7))


def periodic_label(mode: str, start: int, interval: int) -> str:
    label = f"periodic {mode}".replace(" default", "")
    if (start, interval) == (START_STEP, CACHE_INTERVAL):
        return label
    return label + (f", interval {interval}" if start == START_STEP else f", start {start}, interval {interval}")


def periodic_run(mode: str, start: int, interval: int) -> Run:
    apply = veltix_cacher("periodic", cache_mode=mode, start_step=start, cache_interval=interval)
    return Run(periodic_label(mode, start, interval), apply, schedule=(start, interval))


def trained_veltix_runs(sweep: bool) -> list[Run]:
    """veltix's cachers at their defaults, then periodic at faster schedules (more of them with --sweep)."""
    modes = ("default", "taylor", "ab", "bdf", "midpoint")
    runs = [periodic_run(mode, START_STEP, CACHE_INTERVAL) for mode in modes]
    runs += [
        Run("auto 0.5", veltix_cacher("auto", speed_factor=0.5)),
        Run("adaptive", veltix_cacher("adaptive")),
        Run("taylor auto 0.5", veltix_cacher("taylor_auto", speed_factor=0.5)),
    ]
    fast_modes = modes if sweep else ("taylor", "ab")
    runs += [periodic_run(mode, *schedule) for schedule in FAST_SCHEDULES for mode in fast_modes]
    if sweep:
        runs += [Run(f"auto ab {f}", veltix_cacher("auto", cache_mode="ab", speed_factor=f)) for f in (0.3, 0.4)]
        runs += [Run(f"taylor auto {f}", veltix_cacher("taylor_auto", speed_factor=f)) for f in (0.3, 0.4)]
        runs += [Run("adaptive ab", veltix_cacher("adaptive", cache_mode="ab"))]
    return runs


def trained_hook_runs(subject: Any, steps: int, ours: list[Run], quick: bool) -> tuple[list[Run], list[str]]:
    """diffusers' hooks at the full-forward count of each periodic schedule among `ours`."""
    runs, notes = [], []
    schedules = {run.schedule: run.forwards for run in ours if run.schedule is not None}
    for name in ("FirstBlockCacheConfig", "TaylorSeerCacheConfig"):
        if not hasattr(diffusers.hooks, name):
            notes.append(f"diffusers {diffusers.__version__} has no {name}: its rows are left out")
    if hasattr(diffusers.hooks, "FirstBlockCacheConfig"):
        thresholds = {}
        for target in sorted(set(schedules.values()), reverse=True):
            threshold, forwards = first_block_cache_at(subject, target, 3 if quick else 7)
            thresholds.setdefault(threshold, target)
            notes.append(f"FirstBlockCache {threshold:.3g}: {forwards:.0f} full forwards (periodic: {target:.0f})")
        for threshold in thresholds:
            config = diffusers.hooks.FirstBlockCacheConfig(threshold=threshold)
            label = f"diffusers FirstBlockCache {threshold:.3g}"
            runs.append(Run(label, diffusers_cache(config), "diffusers", family="FirstBlockCache"))
    if hasattr(diffusers.hooks, "TaylorSeerCacheConfig"):
        for start, interval in schedules:
            before, k, differ = taylorseer_schedule(steps, start, interval)
            for lite in (False, True):
                apply = diffusers_cache(taylorseer_config(steps, lite, start, interval))
                family = "TaylorSeer lite" if lite else "TaylorSeer"
                label = f"diffusers {family}, before {before}, interval {k}"
                runs.append(Run(label, apply, "diffusers", family=family))
            same = "its steps" if differ == 0 else f"as many full forwards, {differ} steps differ"
            notes.append(
                f"TaylorSeer before {before}, interval {k}: for periodic start {start}, interval {interval}: {same}"
            )
        notes.append("TaylorSeer: float32 factors; its default form extrapolates attention only")
    return runs, notes


# The caching that resampling runs on, in the one-image-per-call table (each also alone): the periodic
# cacher at its defaults (16 of 28 full forwards) and, on the 32-pixel model, the ab mode at interval 3
# (12 of 28), the faster schedule that kept plain sampling's quality on the 16-pixel model.
RESAMPLING_CACHERS = {"periodic": {}, "periodic ab, interval 3": dict(cache_mode="ab", cache_interval=3)}
RESAMPLERS = ("progressive_resolution", "bottleneck")
# The speed-ups resampling at its defaults should reach: alone, and on caching.
RESAMPLING_GOAL, CACHED_RESAMPLING_GOAL = 1.5, 3.0
# With --sweep: other stage schedules (a resampler's hyperparameters beside its defaults), to measure where
# resampling loses quality: the low stage's scale, the share of steps at it, a middle stage; and the
# defaults with each image's own noise at a change of stage instead of the adapter's fixed-seed noise.
STAGE_SWEEP: list[tuple[str, dict[str, Any]]] = [
    ("progressive_resolution", dict(scale_factor=0.25)),
    ("progressive_resolution", dict(scale_factor=0.75)),
    ("progressive_resolution", dict(downsampling_fraction=0.2)),
    ("progressive_resolution", dict(downsampling_fraction=0.6)),
    ("progressive_resolution", dict(stages=3)),
    ("bottleneck", dict(scale_factor=0.25)),
    ("bottleneck", dict(scale_factor=0.6)),
    ("bottleneck", dict(downsampling_fraction=0.25)),
    ("progressive_resolution", dict(own_noise=True)),
    ("bottleneck", dict(own_noise=True)),
]
SWEEP_NAMES = {"scale_factor": "scale", "downsampling_fraction": "fraction", "stages": "stages"}


def own_renoise(pipe: FluxPipeline) -> None:
    """Make the resampler re-noise each image at a change of stage from that image's own generator (the
    run's, already used for its first latent), where the adapter draws the same seed-0 noise for every
    image: a diagnostic of how much the shared noise costs, not a setting of the package."""
    helper = pipe.resampling_helper

    def generate_noise(latent: torch.Tensor, scale_factor: float) -> torch.Tensor:
        return torch.randn(latent.shape, generator=helper.generator, dtype=latent.dtype, device=latent.device)

    helper.pipeline_adapter.generate_noise = generate_noise


def resampled_run(resampler: str, cacher: str | None = None, **hyperparameters: Any) -> Run:
    """A resampling run: `resampler` with its hyperparameters (`own_noise=True`: see `own_renoise`), on
    the cacher of RESAMPLING_CACHERS named `cacher` if one is named."""
    own_noise = hyperparameters.pop("own_noise", False)
    label = resampler.replace("_", " ")
    label += "".join(f", {SWEEP_NAMES[name]} {value}" for name, value in hyperparameters.items())
    label += ", own re-noise" if own_noise else ""
    algorithms = {"resampler": resampler}
    settings = {f"{resampler}_{name}": value for name, value in hyperparameters.items()}
    goal = None if hyperparameters or own_noise else RESAMPLING_GOAL if cacher is None else CACHED_RESAMPLING_GOAL
    if cacher is not None:
        label += f" + {cacher}"
        algorithms["cacher"] = "periodic"
        settings.update({f"periodic_{name}": value for name, value in RESAMPLING_CACHERS[cacher].items()})
    smashed = veltix_smashed(algorithms, **settings)

    def apply(pipe: FluxPipeline) -> None:
        smashed(pipe)
        if own_noise:
            own_renoise(pipe)

    return Run(label, apply, "resampling", goal=goal)


def resampling_runs(cachers: list[str], sweep: bool) -> tuple[list[Run], list[str]]:
    """Progressive resolution and bottleneck sampling at their defaults, alone and on each of `cachers`;
    with `sweep`, at the schedules of STAGE_SWEEP too."""
    if "FluxPipeline" not in SUPPORTED_PIPELINES:
        return [], ["resampling: no FLUX resampling adapter in this build, its rows are left out"]
    runs = [resampled_run(resampler, cacher) for resampler in RESAMPLERS for cacher in [None] + cachers]
    if sweep:
        runs += [resampled_run(resampler, **dict(hyperparameters)) for resampler, hyperparameters in STAGE_SWEEP]
    return runs, []


def fewer_steps_runs(steps: int, ours: list[Run]) -> list[Run]:
    """Plain sampling with as many steps as each of our runs computes full-size forwards."""
    counts = sorted({round(run.compute) for run in ours if 0 < round(run.compute) < steps}, reverse=True)
    return [Run(f"plain {count} steps", None, "plain", steps=count) for count in counts]


def closest_hooks(runs: list[Run], compute: float, families: tuple[str, ...]) -> list[Run]:
    """Per hook family, its run with the full-forward count closest to `compute` (the lower FD on a tie)."""
    chosen = []
    for family in families:
        hooks = [run for run in runs if run.family == family]
        if hooks:
            chosen.append(min(hooks, key=lambda run: (abs(run.forwards - compute), run.distance)))
    return chosen


def within_goal(run: Run, plain: Run) -> bool:
    """Class accuracy within 1 point and Frechet distance within 10 % of plain sampling's."""
    return run.accuracy >= plain.accuracy - 0.01 - 1e-9 and run.distance <= plain.distance * 1.1


def goal_lines(runs: list[Run], plain: Run) -> list[str]:
    """The table read against the goal: at 2x or more, veltix's fastest run within the goal's bounds,
    beside the plain run with as many steps as it computes full-size forwards and, per diffusers hook,
    the run with the closest full-forward count."""
    lines = [
        f"goal: at 2x or more, accuracy >= {plain.accuracy - 0.01:.1%} and FD <= {plain.distance * 1.1:.2f} "
        f"({plain.label}: {plain.accuracy:.1%}, FD {plain.distance:.2f})"
    ]
    fast = [run for run in runs if run.kind in ("veltix", "resampling") and run.speed >= 2.0]
    kept = [run for run in fast if within_goal(run, plain)]
    if not kept:
        lines.append(f"  none of veltix's {len(fast)} runs at 2x or more keeps both")
        return lines
    best = max(kept, key=lambda run: run.speed)
    lines.append(f"  {len(kept)} of veltix's {len(fast)} runs at 2x or more keep both; the fastest, beside its peers:")
    peers = [run for run in runs if run.kind == "plain" and run.steps == round(best.compute)]
    peers += closest_hooks(runs, best.compute, ("FirstBlockCache", "TaylorSeer", "TaylorSeer lite"))
    for run in [best] + peers:
        lines.append(
            f"  {run.label:<48}{run.speed:>6.2f}x{run.compute:>6.1f} fwd{run.accuracy * 100:>7.1f}%"
            f"{run.distance:>8.2f} FD{run.rel_l2:>8.4f} rel L2"
        )
    return lines


def equal_cost_plain(runs: list[Run], run: Run) -> Run | None:
    """The plain run of `runs` with as many steps as `run` computes full-size forwards (None if none)."""
    return next((other for other in runs if other.kind == "plain" and other.steps == round(run.compute)), None)


def resampling_goal_lines(runs: list[Run], plain: Run) -> list[str]:
    """The one-image-per-call table read against resampling's goal: every resampling run with its speed-up
    goal, whether it keeps plain sampling's quality, and the plain run of equal cost by tokens beside it."""
    lines = [
        f"goal: resampling at {RESAMPLING_GOAL:g}x or more, on caching at {CACHED_RESAMPLING_GOAL:g}x or more, with "
        f"accuracy >= {plain.accuracy - 0.01:.1%} and FD <= {plain.distance * 1.1:.2f} ({plain.label}: "
        f"{plain.accuracy:.1%}, FD {plain.distance:.2f}); and closer in FD than plain sampling at equal cost",
        f"  {'run':<48}{'speed-up':>9}{'goal':>6}{'acc %':>7}{'FD':>8}{'bounds':>8}   {'plain at equal cost':<28}"
        f"{'acc %':>6}{'FD':>8}{'FD vs it':>10}",
    ]
    for run in (run for run in runs if run.kind == "resampling"):
        goal = "-" if run.goal is None else f"{run.goal:g}x"
        bounds = "kept" if within_goal(run, plain) else "lost"
        line = f"  {run.label:<48}{run.speed:>8.2f}x{goal:>6}{run.accuracy * 100:>7.1f}{run.distance:>8.2f}{bounds:>8}   "
        equal = equal_cost_plain(runs, run)
        if equal is None:
            lines.append(line + f"{'none':<28}")
            continue
        verdict = "closer" if run.distance < equal.distance else "further"
        lines.append(
            line + f"{f'{equal.label} ({equal.speed:.2f}x)':<28}{equal.accuracy * 100:>6.1f}{equal.distance:>8.2f}"
            f"{verdict:>10}"
        )
    return lines


def call_seconds(reference: Any, lengths: set[int], rounds: int) -> dict[int, float]:
    """The median time of one transformer call on one image at each sequence length of `lengths` (text
    tokens included, square token grids), timed interleaved: what a step costs at each stage's size."""
    model = reference.pipeline().transformer
    text = reference.settings.text_tokens
    inputs = {}
    for length in lengths:
        side = math.isqrt(length - text)
        inputs[length] = dict(
            hidden_states=torch.randn(1, side * side, model.config.in_channels, generator=torch.Generator().manual_seed(0)),
            encoder_hidden_states=reference.prompt[:1],
            pooled_projections=reference.pooled[:1],
            timestep=torch.tensor([0.5]),
            img_ids=FluxPipeline._prepare_latent_image_ids(1, side, side, "cpu", torch.float32),
            txt_ids=torch.zeros(text, 3),
            return_dict=False,
        )
    seconds: dict[int, list[float]] = {length: [] for length in lengths}
    with torch.no_grad():
        for _ in range(rounds):
            for length, kwargs in inputs.items():
                start = time.perf_counter()
                model(**kwargs)
                seconds[length].append(time.perf_counter() - start)
    return {length: statistics.median(times) for length, times in seconds.items()}


def resampling_grid_runs(runs: list[Run], plain: Run) -> list[Run]:
    """The grid's rows for the one-image-per-call table: plain; plain with fewer steps at the cost of the
    first resampling run; the best caching run alone (the fastest within the goal's bounds, else the
    closest in FD); the resampling runs at their defaults, alone and on caching."""
    resampled = [run for run in runs if run.kind == "resampling" and run.goal is not None]
    cached = sorted((run for run in runs if run.kind == "veltix"), key=lambda r: (not within_goal(r, plain), -r.speed))
    equal = equal_cost_plain(runs, resampled[0]) if resampled else None
    return [plain] + ([equal] if equal else []) + cached[:1] + resampled


def grid_runs(runs: list[Run], plain: Run) -> list[Run]:
    """The grid's rows: plain; plain with fewer steps, veltix's two best cached runs at 2x or more (the
    fastest within the goal's bounds, then the lowest FD), the diffusers hooks closest to the best one's
    full forwards."""
    fast = [run for run in runs if run.kind == "veltix" and run.speed >= 2.0]
    ranked = sorted(fast, key=lambda r: (not within_goal(r, plain), -r.speed))
    best = ranked[:1] + sorted(ranked[1:], key=lambda r: r.distance)[:1]
    rows = [plain]
    if best:
        count = best[0].forwards
        rows += [run for run in runs if run.kind == "plain" and run.steps == count]
        rows += best
        rows += closest_hooks(runs, count, ("FirstBlockCache", "TaylorSeer lite"))
    return rows


def write_grid(path: Path, rows: list[Run], reference: Any, samples: int, cell: int = 64) -> None:
    """A PNG: one row per run, one column per class, sample 0 of each class (the same seed), ink dark; cells
    of `cell` pixels, each image pixel a square of them (`cell` a multiple of the model's side)."""
    from PIL import Image, ImageDraw

    label_width, header = 300, 14
    sheet = Image.new("L", (label_width + trained.CLASSES * cell, header + len(rows) * cell), 255)
    draw = ImageDraw.Draw(sheet)
    for column in range(trained.CLASSES):
        draw.text((label_width + column * cell + cell // 2 - 3, 1), str(column), fill=0)
    for row, run in enumerate(rows):
        top = header + row * cell
        draw.text((4, top + cell // 2 - 6), f"{run.label} ({run.compute:.0f} fwd)", fill=0)
        images = reference.latent_map.images(run.latent)[::samples, 0].clamp(0, 1)
        for column, image in enumerate(images):
            pixels = ((1 - image) * 255).round().to(torch.uint8).numpy()
            tile = Image.fromarray(pixels, "L").resize((cell, cell), Image.NEAREST)
            sheet.paste(tile, (label_width + column * cell, top))
    sheet.save(path, optimize=True)


def print_quality_table(runs: list[Run], steps: int) -> None:
    """The runs by speed-up, with the judge's scores; "front" as in the module's description (among
    the methods: not the other-seeds run)."""
    methods = [run for run in runs if run.kind != "seeds"]
    print(
        f"{'run':<50}{'speed-up':>9}{'median s':>10}{'full fwd':>10}{'acc %':>8}{'FD':>8}{'rel L2':>9}{'front':>7}"
    )
    for run in sorted(runs, key=lambda r: r.speed, reverse=True):
        front = ""
        if run.kind != "seeds":
            front += "a" if on_front(run, methods, lambda r: -r.accuracy) else ""
            front += "f" if on_front(run, methods, lambda r: r.distance) else ""
        print(
            f"{run.label:<50}{run.speed:>8.2f}x{statistics.median(run.seconds):>10.3f}"
            f"{run.forwards:>6.0f} / {steps:<3}{run.accuracy * 100:>8.1f}{run.distance:>8.2f}{run.rel_l2:>9.4f}"
            f"{front:>7}"
        )
    print(
        "\nfront: a = no other run is both at least as fast and at least as accurate; "
        "f = ... and at least as close in Frechet distance (FD) to the held-out digits"
    )


def other_seeds(plain: Run) -> Run:
    """`plain` from other noise seeds: how far seeds alone move the scores and the latents."""
    return Run(f"{plain.label}, other seeds", None, "seeds", seed=OTHER_SEEDS)


def measured(runs: list[Run], subject: Any, reference: Any, rounds: int) -> None:
    """Prepare the runs not yet prepared and judge them all (runs[0] is the plain one, the reference of
    deviation and speed), then time them."""
    for run in runs:
        if run.pipe is None:
            prepare(run, subject)
        run.rel_l2, run.psnr = deviation(run.latent, runs[0].latent)
        run.accuracy, run.distance = reference.score(run.latent, subject.samples)
    time_rounds(runs, subject, rounds)


def trained_main(args: Any, resampling_only: bool = False) -> None:
    """The trained-model tables: caching in one batch (unless `resampling_only`), then resampling with
    one image per pipeline call, as it needs, against the plain run made the same way."""
    settings = trained.settings_for(args.size, args.quick)
    samples = args.samples or (2 if args.quick else 20)
    steps = args.steps or (8 if args.quick else 28)
    rounds = args.rounds or (1 if args.quick else 3)
    reference = trained.Reference(settings)
    batched = TrainedSubject(reference, samples, steps)
    per_image = TrainedSubject(reference, samples, steps, per_image=True)

    runs, notes = [], []
    if not resampling_only:
        plain = Run(f"plain {steps} steps", None, "plain")
        ours = trained_veltix_runs(args.sweep)
        for run in [plain] + ours:
            prepare(run, batched)
        hooks, notes = trained_hook_runs(batched, steps, ours, args.quick)
        runs = [plain] + ours + fewer_steps_runs(steps, ours) + hooks + [other_seeds(plain)]
        measured(runs, batched, reference, rounds)
    resampled, resampling_notes = resampling_runs(list(RESAMPLING_CACHERS), args.sweep and resampling_only)
    image_runs = []
    if resampled:
        image_plain = Run(f"plain {steps} steps, per image", None, "plain")
        cached = [
            Run(f"{label}, per image", veltix_cacher("periodic", **hyperparameters))
            for label, hyperparameters in RESAMPLING_CACHERS.items()
        ]
        for run in [image_plain] + cached + resampled:
            prepare(run, per_image)
        image_runs = [image_plain] + cached + resampled + fewer_steps_runs(steps, cached + resampled)
        image_runs.append(other_seeds(image_plain))
        measured(image_runs, per_image, reference, rounds)
        for run in resampled:
            resampling_notes.append(
                f"{run.label}: {run.forwards:.0f} full forwards per image, as costly as {run.compute:.1f} "
                "at full size (by their tokens)"
            )
        lengths = set().union(*(run.lengths for run in resampled))
        times = call_seconds(reference, lengths, 5 if args.quick else 50)
        full = times[max(lengths)]
        resampling_notes.append(
            "one transformer call, one image (median of interleaved calls): "
            + "; ".join(
                f"{length - settings.text_tokens} image tokens {times[length] * 1000:.1f} ms "
                f"({times[length] / full:.2f} of full size, {length / max(lengths):.2f} by tokens)"
                for length in sorted(lengths, reverse=True)
            )
        )

    first = (runs or image_runs)[0]
    params = sum(p.numel() for p in first.pipe.transformer.parameters())
    trained_how = "cached" if reference.train_seconds is None else f"trained in {reference.train_seconds:.0f} s"
    print(
        f"digit model: FLUX transformer, {settings.num_layers} double + {settings.num_single_layers} single blocks, "
        f"{settings.num_attention_heads} heads x {settings.attention_head_dim}, {params / 1e6:.2f}M parameters, "
        f"{settings.image} x {settings.image} pixels, {first.latent.shape[1]} image tokens, "
        f"{settings.train_steps} training steps of batch {settings.batch} ({trained_how})"
    )
    floor_accuracy, floor_distances = reference.real_floor(samples)
    print(
        f"{samples} samples per class, {trained.CLASSES * samples} per run; {steps} steps; "
        f"{rounds} timed round(s); torch threads {torch.get_num_threads()} of {os.cpu_count()} cores; "
        f"diffusers {diffusers.__version__}"
    )
    print(
        f"judge: {reference.judge.accuracy:.1%} on {len(reference.data.test_labels)} held-out digits; "
        f"{trained.CLASSES * samples} training digits score {floor_accuracy:.1%}, FD {floor_distances[0]:.2f} "
        f"({len(floor_distances)} draws: {min(floor_distances):.2f} to {max(floor_distances):.2f})"
    )
    for note in notes + resampling_notes:
        print(note)
    for table, title, read in (
        (runs, "All samples of a run in one batch:", goal_lines),
        (
            image_runs,
            "One image per pipeline call, as resampling needs (timed: sample 0 of each class):",
            resampling_goal_lines,
        ),
    ):
        if table:
            print(f"\n{title}\n")
            print_quality_table(table, steps)
            print()
            for line in read(table, table[0]):
                print(line)
    if args.grid:
        if runs:
            rows = grid_runs(runs, runs[0]) + [run for run in image_runs if run.kind == "resampling"][:1]
        else:
            rows = resampling_grid_runs(image_runs, image_runs[0]) if image_runs else []
        write_grid(Path(args.grid), rows, reference, samples)
        print(f"\ngrid: {args.grid} ({len(rows)} rows: {', '.join(run.label for run in rows)})")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="tiny sizes, few steps, one timed round")
    parser.add_argument("--sweep", action="store_true", help="add rows at further speed targets")
    parser.add_argument(
        "--threads", type=int, default=None, help="torch threads (default: torch's own; 2 with --quick)"
    )
    parser.add_argument(
        "--rounds", type=int, default=None, help="timed rounds (default 5, 3 on the trained model; 1 with --quick)"
    )
    parser.add_argument("--steps", type=int, default=None, help="denoising steps (default 28; 8 with --quick)")
    parser.add_argument("--model", choices=("random", "trained"), default="random", help="which weights to sample")
    parser.add_argument(
        "--samples", type=int, default=None, help="trained model: samples per class (default 20; 2 with --quick)"
    )
    parser.add_argument("--grid", default=None, help="trained model: write a PNG of samples per method here")
    trained.add_size_argument(parser)
    args = parser.parse_args()
    if args.model != "trained" and (args.samples or args.grid or args.size != 16):
        parser.error("--samples, --grid and --size need --model trained")
    if args.threads or args.quick:
        torch.set_num_threads(args.threads or min(2, torch.get_num_threads()))
    if args.model == "trained":
        trained_main(args)
    else:
        random_main(args)


if __name__ == "__main__":
    main()
