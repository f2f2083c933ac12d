"""Cost a caching wrapper adds to every denoiser call, on a tiny backbone: veltix's cache driver against
the bare call and against diffusers' hook registry.

Identical tiny backbones are called the way a pipeline calls its denoiser (the module called with
`hidden_states` and `timestep` keywords, a new latent each call), in runs of 50 calls:

- direct: the bare backbone;
- direct + torch.equal: the bare backbone that also compares each latent with the previous one, as the
  driver's step detection must (the reference for the driver's own cost);
- veltix compute step: an enabled `DiffusersDriver` whose schedule computes every step, so each call
  runs the driver's full per-call path (step detection, schedule lookup, the backbone, `put` into the
  slot's cache mode), with the plain reuse mode and with the Taylor mode;
- veltix served step: a schedule that computes a run's first step only, so every other call is served
  from the reuse mode instead;
- veltix run start: the first call of a run, at which the driver resets itself (its 100 cache modes and
  the schedule) before computing step 0;
- diffusers registry: diffusers' `HookRegistry` with one pass-through `ModelHook`, the bare cost of
  its hook mechanism;
- diffusers TaylorSeer compute step: its cache hook on the backbone, computing every step (float32
  factors, as the veltix Taylor mode keeps).

Every subject goes through the same runs: a run's first call is timed on its own (the "run start" row
for veltix's reuse driver; for the others it is an ordinary call), the 49 calls after it together (every
other row). Subjects are interleaved and the best of several rounds is kept. Read the overhead in µs,
the ratio to the direct call, and the overhead as a multiple of the diffusers registry's.

    python bench/overhead.py [--quick]
"""
import argparse
import gc
import time
from contextlib import nullcontext

import torch
from diffusers.hooks import HookRegistry, ModelHook, TaylorSeerCacheConfig
from diffusers.models.cache_utils import CacheMixin

from veltix.algorithms.caching.helper.diffusers_driver import DiffusersDriver
from veltix.algorithms.caching.mode.factory import create_cache
from veltix.algorithms.caching.schedule.interval_schedule import IntervalSchedule
from veltix.algorithms.caching.schedule.step_schedule import StepSchedule

NUM_STEPS = 50  # a driver run ends (and the next one resets the driver) every 50 calls


class TinyBackbone(torch.nn.Module, CacheMixin):
    def __init__(self) -> None:
        super().__init__()
        self.proj = torch.nn.Linear(8, 8)

    def forward(self, hidden_states, timestep, return_dict=False):
        out = self.proj(hidden_states) * timestep
        return out if return_dict else (out,)


class EqualThenForward(TinyBackbone):
    """The bare backbone plus the one `torch.equal` per call that step detection makes."""

    def __init__(self) -> None:
        super().__init__()
        self.previous = [None]

    def forward(self, hidden_states, timestep, return_dict=False):
        previous = self.previous
        if previous[0] is not None:
            torch.equal(hidden_states, previous[0])
        previous[0] = hidden_states
        out = self.proj(hidden_states) * timestep
        return out if return_dict else (out,)


class Scheduler:
    def __init__(self, num_steps: int) -> None:
        self.timesteps = torch.arange(num_steps, 0, -1).float()


class Pipeline:
    """Just what the driver reads: a scheduler with timesteps and a call entry."""

    def __init__(self, backbone: torch.nn.Module, num_steps: int) -> None:
        self.transformer = backbone
        self.scheduler = Scheduler(num_steps)

    def __call__(self):
        raise NotImplementedError


class FirstStepOnly(StepSchedule):
    """Computes a run's first step and serves every later one."""

    def rescale(self, num_steps, **kwargs):
        self.schedule = [1] + [0] * (num_steps - 1)


class PassThrough(ModelHook):
    """A hook that changes nothing: what is left is the registry's own cost."""


def copy_of(direct: TinyBackbone, kind: type = TinyBackbone) -> TinyBackbone:
    backbone = kind()
    backbone.load_state_dict(direct.state_dict())
    return backbone


def veltix_driven(direct: TinyBackbone, schedule: IntervalSchedule, cache_mode: str) -> TinyBackbone:
    backbone = copy_of(direct)
    pipe = Pipeline(backbone, NUM_STEPS)
    driver = DiffusersDriver(schedule, create_cache(cache_mode), pipe, backbone)
    driver.enable()
    pipe.step_driver = driver
    backbone.pipeline = pipe  # a driver refers to its pipeline weakly: the pipeline lives as long as the backbone
    return backbone


def registry_hooked(direct: TinyBackbone) -> TinyBackbone:
    backbone = copy_of(direct)
    HookRegistry.check_if_exists_or_initialize(backbone).register_hook(PassThrough(), "pass_through")
    return backbone


def taylorseer_hooked(direct: TinyBackbone) -> TinyBackbone:
    backbone = copy_of(direct)
    backbone.enable_cache(
        TaylorSeerCacheConfig(
            cache_identifiers=["^$"],  # the backbone itself
            disable_cache_before_step=2**62,  # every call computes
            taylor_factors_dtype=torch.float32,
        )
    )
    return backbone


def time_round(backbone, runs: int, first, rest, timestep) -> tuple:
    """µs per call of the calls after a run's first, and µs of a run's first call, over `runs` runs."""
    clock = time.perf_counter
    starts = later = 0.0
    for _ in range(runs):
        begin = clock()
        backbone(hidden_states=first, timestep=timestep)
        middle = clock()
        for x in rest:
            backbone(hidden_states=x, timestep=timestep)
        end = clock()
        starts += middle - begin
        later += end - middle
    return later / (runs * len(rest)) * 1e6, starts / runs * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    args = parser.parse_args()
    runs, rounds = (10, 3) if args.quick else (400, 9)
    torch.set_num_threads(1)
    torch.manual_seed(0)

    direct = TinyBackbone()

    def every_step() -> IntervalSchedule:
        return IntervalSchedule(start_step=0, cache_interval=1)

    subjects = {
        "direct": direct,
        "direct + torch.equal": copy_of(direct, EqualThenForward),
        "veltix compute step, reuse": veltix_driven(direct, every_step(), "default"),
        "veltix compute step, taylor": veltix_driven(direct, every_step(), "taylor"),
        "veltix served step, reuse": veltix_driven(direct, FirstStepOnly(), "default"),
        "diffusers registry, pass-through": registry_hooked(direct),
        "diffusers TaylorSeer compute step": taylorseer_hooked(direct),
    }
    latents = [torch.randn(1, 16, 8) for _ in range(2)]  # alternating: every call starts a new step
    first, rest = latents[0], [latents[(i + 1) % 2] for i in range(NUM_STEPS - 1)]
    timestep = torch.tensor([0.5])

    best = {name: float("inf") for name in subjects}
    best_start = {name: float("inf") for name in subjects}
    gc.disable()
    try:
        with torch.no_grad():
            for _ in range(rounds):
                for name, backbone in subjects.items():
                    # diffusers' stateful hooks keep their state per named context, as a pipeline sets it
                    context = backbone.cache_context("cond") if backbone.is_cache_enabled else nullcontext()
                    with context:
                        per_call, start = time_round(backbone, runs, first, rest, timestep)
                    best[name] = min(best[name], per_call)
                    best_start[name] = min(best_start[name], start)
    finally:
        gc.enable()

    rows = dict(best)
    rows["veltix run start, reuse"] = best_start["veltix compute step, reuse"]
    reference = {name: best["direct"] for name in rows}
    reference["veltix run start, reuse"] = best_start["direct"]
    registry = best["diffusers registry, pass-through"] - best["direct"]
    print(f"{'backbone call':<36}{'µs':>9}{'overhead µs':>13}{'vs direct':>11}{'vs registry':>13}")
    for name, micros in rows.items():
        overhead = micros - reference[name]
        versus = f"{overhead / registry:.2f}" if overhead > 0 and registry > 0 else "-"
        print(f"{name:<36}{micros:>9.2f}{overhead:>13.2f}{micros / reference[name]:>10.2f}x{versus:>13}")
    with_equal = best["direct + torch.equal"]
    print(
        "\nover direct + torch.equal: "
        + ", ".join(f"{name} {best[name] - with_equal:.2f} µs" for name in rows if name.startswith("veltix compute"))
    )
    print(
        "vs direct: call time / direct call time (for the run start: / the direct run's first call); "
        "vs registry: overhead / the diffusers registry's pass-through overhead (- where there is none)"
    )


if __name__ == "__main__":
    main()
