"""Cost a cache driver adds to every backbone call, on a tiny backbone.

Two identical tiny backbones are called the way a pipeline calls its denoiser (the module called with
`hidden_states` and `timestep` keywords, a new latent each call); one carries an enabled
`DiffusersDriver` whose schedule computes every step, so each call runs the full per-call path (step
detection, schedule lookup, the backbone, `put` into the slot's cache mode). A second row serves every
step after the first from the cache mode instead. Timings are interleaved and the best of several
rounds is kept; the overhead in µs and the ratio wrapped / direct are what to read.

    python bench/driver_overhead.py [--quick]
"""
import argparse
import timeit

import torch

from veltix.algorithms.caching.helper.diffusers_driver import DiffusersDriver
from veltix.algorithms.caching.mode.reuse_mode import ReuseMode
from veltix.algorithms.caching.schedule.interval_schedule import IntervalSchedule


class TinyBackbone(torch.nn.Module):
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


def cached_backbone(state: dict, schedule: IntervalSchedule, num_steps: int) -> torch.nn.Module:
    backbone = TinyBackbone()
    backbone.load_state_dict(state)
    pipe = Pipeline(backbone, num_steps)
    driver = DiffusersDriver(schedule, ReuseMode(), pipe, backbone)
    driver.enable()
    pipe.step_driver = driver
    return backbone


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    args = parser.parse_args()
    number, rounds = (500, 3) if args.quick else (20_000, 9)
    torch.set_num_threads(1)
    torch.manual_seed(0)

    direct = TinyBackbone()
    num_steps = 50  # a run ends (and the next one resets the driver) every 50 calls
    subjects = {
        "direct": direct,
        "compute step": cached_backbone(direct.state_dict(), IntervalSchedule(start_step=0, cache_interval=1), num_steps),
        "served step": cached_backbone(direct.state_dict(), IntervalSchedule(start_step=1, cache_interval=num_steps), num_steps),
    }
    latents = [torch.randn(1, 16, 8) for _ in range(2)]  # alternating: every call starts a new step
    timestep = torch.tensor([0.5])
    stmt = "for x in xs: b(hidden_states=x, timestep=t)"
    xs = [latents[i % 2] for i in range(number)]

    best = {name: float("inf") for name in subjects}
    with torch.no_grad():
        for _ in range(rounds):
            for name, backbone in subjects.items():
                seconds = timeit.timeit(stmt, globals={"b": backbone, "xs": xs, "t": timestep}, number=1)
                best[name] = min(best[name], seconds / number * 1e6)

    print(f"{'backbone call':<16}{'µs':>10}{'overhead µs':>14}{'ratio':>8}")
    for name, micros in best.items():
        print(f"{name:<16}{micros:>10.2f}{micros - best['direct']:>14.2f}{micros / best['direct']:>8.2f}")


if __name__ == "__main__":
    main()
