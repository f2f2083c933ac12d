"""Cost a caching wrapper adds to every denoiser call, on a tiny backbone: veltix's cache driver against
the bare call and against diffusers' hook registry.

Identical tiny backbones are called the way a pipeline calls its denoiser (the module called with
`hidden_states` and `timestep` keywords, a new latent each call):

- direct: the bare backbone;
- veltix compute step: an enabled `DiffusersDriver` whose schedule computes every step, so each call
  runs the driver's full per-call path (step detection, schedule lookup, the backbone, `put` into the
  slot's cache mode), with the plain reuse mode and with the Taylor mode;
- veltix served step: every step after a run's first is served from the reuse mode instead;
- diffusers registry: diffusers' `HookRegistry` with one pass-through `ModelHook`, the bare cost of
  its hook mechanism;
- diffusers TaylorSeer compute step: its cache hook on the backbone, computing every step (float32
  factors, as the veltix Taylor mode keeps).

Timings are interleaved and the best of several rounds is kept. Read the overhead in µs, the ratio to the
direct call, and the overhead as a multiple of the diffusers registry's.

    python bench/overhead.py [--quick]
"""
import argparse
import timeit
from contextlib import nullcontext

import torch
from diffusers.hooks import HookRegistry, ModelHook, TaylorSeerCacheConfig
from diffusers.models.cache_utils import CacheMixin

from veltix.algorithms.caching.helper.diffusers_driver import DiffusersDriver
from veltix.algorithms.caching.mode.factory import create_cache
from veltix.algorithms.caching.schedule.interval_schedule import IntervalSchedule

NUM_STEPS = 50  # a driver run ends (and the next one resets the driver) every 50 calls


class TinyBackbone(torch.nn.Module, CacheMixin):
    def __init__(self) -> None:
        super().__init__()
        self.proj = torch.nn.Linear(8, 8)

    def forward(self, hidden_states, timestep, return_dict=False):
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


class PassThrough(ModelHook):
    """A hook that changes nothing: what is left is the registry's own cost."""


def copy_of(direct: TinyBackbone) -> TinyBackbone:
    backbone = TinyBackbone()
    backbone.load_state_dict(direct.state_dict())
    return backbone


def veltix_driven(direct: TinyBackbone, schedule: IntervalSchedule, cache_mode: str) -> TinyBackbone:
    backbone = copy_of(direct)
    pipe = Pipeline(backbone, NUM_STEPS)
    driver = DiffusersDriver(schedule, create_cache(cache_mode), pipe, backbone)
    driver.enable()
    pipe.step_driver = driver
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    args = parser.parse_args()
    number, rounds = (500, 3) if args.quick else (20_000, 9)
    torch.set_num_threads(1)
    torch.manual_seed(0)

    direct = TinyBackbone()
    def every_step() -> IntervalSchedule:
        return IntervalSchedule(start_step=0, cache_interval=1)

    def first_step_only() -> IntervalSchedule:
        return IntervalSchedule(start_step=1, cache_interval=NUM_STEPS)

    subjects = {
        "direct": direct,
        "veltix compute step, reuse": veltix_driven(direct, every_step(), "default"),
        "veltix compute step, taylor": veltix_driven(direct, every_step(), "taylor"),
        "veltix served step, reuse": veltix_driven(direct, first_step_only(), "default"),
        "diffusers registry, pass-through": registry_hooked(direct),
        "diffusers TaylorSeer compute step": taylorseer_hooked(direct),
    }
    latents = [torch.randn(1, 16, 8) for _ in range(2)]  # alternating: every call starts a new step
    timestep = torch.tensor([0.5])
    stmt = "for x in xs: b(hidden_states=x, timestep=t)"
    xs = [latents[i % 2] for i in range(number)]

    best = {name: float("inf") for name in subjects}
    with torch.no_grad():
        for _ in range(rounds):
            for name, backbone in subjects.items():
                # diffusers' stateful hooks keep their state per named context, as a pipeline sets it
                context = backbone.cache_context("cond") if backbone.is_cache_enabled else nullcontext()
                with context:
                    namespace = {"b": backbone, "xs": xs, "t": timestep}
                    seconds = timeit.timeit(stmt, globals=namespace, number=1)
                best[name] = min(best[name], seconds / number * 1e6)

    registry = best["diffusers registry, pass-through"] - best["direct"]
    print(f"{'backbone call':<36}{'µs':>9}{'overhead µs':>13}{'vs direct':>11}{'vs registry':>13}")
    for name, micros in best.items():
        overhead = micros - best["direct"]
        versus = f"{overhead / registry:.2f}" if overhead > 0 and registry > 0 else "-"
        print(f"{name:<36}{micros:>9.2f}{overhead:>13.2f}{micros / best['direct']:>10.2f}x{versus:>13}")
    print(
        "\nvs direct: call time / direct call time; "
        "vs registry: overhead / the diffusers registry's pass-through overhead (- where there is none)"
    )


if __name__ == "__main__":
    main()
