"""Stand-in for the sibling caching utilities: model tests, the denoiser lookup, list-valued schedule builders and the Taylor
cache driver.

`TaylorStepDriver` (and the `FactorySchedule` it runs on) are built on first use, from the diffusers
driver and the Taylor cache mode, so that importing this module loads no driver module.
"""

from __future__ import annotations

from typing import Any, Callable

from velto.engine.model_checks import is_diffusers_pipeline


def is_comfy_model(model: Any) -> bool:
    """A model object of ComfyUI, whose classes live in its `comfy` package."""
    return type(model).__module__.partition(".")[0] == "comfy"


def is_diffusers_model(model: Any) -> bool:
    """A diffusers pipeline, video included."""
    return is_diffusers_pipeline(model, include_video=True)


def get_model_backbone(model: Any) -> Any:
    """The pipeline's denoiser: its `transformer`, else its `unet`."""
    for attribute in ("transformer", "unet"):
        backbone = getattr(model, attribute, None)
        if backbone is not None:
            return backbone
    raise ValueError(
        f"Cannot find the denoiser of a {type(model).__name__}: "
        "it has neither a `transformer` nor a `unet`."
    )


def create_interval_schedule(
    num_steps: int, cache_interval: int = 2, start_step: int = 2
) -> list[int]:
    """One entry per step, 1 to compute and 0 to serve from the cache.

    The first `start_step` steps are computed, then every `cache_interval`-th step from
    `start_step` on, and the last step of a run of more than 6 steps.
    """
    if cache_interval < 1:
        raise ValueError("`cache_interval` must be at least 1.")
    if start_step < 0:
        raise ValueError("`start_step` must be non-negative.")
    return [
        int(
            i < start_step
            or (i - start_step) % cache_interval == 0
            or (num_steps > 6 and i == num_steps - 1)
        )
        for i in range(num_steps)
    ]


def create_speed_target_schedule(
    num_steps: int, speed_factor: float, cache_orders: dict[int, list[int]]
) -> list[int]:
    """One entry per step, 1 to compute, so that about the share `speed_factor` is computed.

    The cache order for `num_steps` (else the one for the largest stored step count) ranks the
    steps of a reference schedule by which to serve first. The first steps of the order are
    served until only `speed_factor` of the reference steps remain computed; the reference
    schedule is then stretched or shrunk to `num_steps` entries, keeping its runs in order.
    """
    if not 0.0 < speed_factor <= 1.0:
        raise ValueError("`speed_factor` must be between 0.0 and 1.0.")
    if num_steps < 1:
        raise ValueError("`num_steps` must be at least 1.")
    order = (
        cache_orders[num_steps] if num_steps in cache_orders else cache_orders[max(cache_orders)]
    )
    reference = [1] * (len(order) + 1)
    num_cache_steps = len(reference) - int(len(reference) * speed_factor)
    for index in order[:num_cache_steps]:
        reference[index] = 0
    return _resample(reference, num_steps)


def _resample(reference: list[int], num_steps: int) -> list[int]:
    """Scale each run of equal entries by num_steps / len(reference), carrying the fractions of
    compute runs and of served runs separately; the first step is always computed."""
    ratio = num_steps / len(reference)
    schedule: list[int] = []
    carry = {0: 0.0, 1: 0.0}
    for entry in reference:
        carry[entry] += ratio
        count = int(carry[entry])
        schedule.extend([entry] * count)
        carry[entry] -= count
    # Rounding can leave the list one or two entries short; the missing steps end the run.
    missing = num_steps - len(schedule)
    schedule.extend([0, 1][-missing:] if missing in (1, 2) else [])
    schedule[0] = 1
    return schedule


def _build_taylor_classes() -> dict[str, type]:
    from veltix.algorithms.caching.helper.diffusers_driver import DiffusersDriver
    from veltix.algorithms.caching.mode.taylor_mode import TaylorMode
    from veltix.algorithms.caching.schedule.step_schedule import StepSchedule

    class FactorySchedule(StepSchedule):
        """A step schedule rebuilt by a schedule builder: `builder(num_steps)` gives the entries."""

        def __init__(self, builder: Callable[[int], Any]) -> None:
            super().__init__()
            self.builder = builder

        def rescale(self, num_steps: int, **kwargs: Any) -> None:
            self.schedule = [int(bool(entry)) for entry in self.builder(num_steps)]

    class TaylorStepDriver(DiffusersDriver):
        """The diffusers cache driver with the Taylor cache mode of order `max_order` on a schedule
        that `schedule_builder` makes for each run's step count."""

        def __init__(
            self, model: Any, backbone: Any, schedule_builder: Callable[[int], Any], max_order: int
        ) -> None:
            super().__init__(
                FactorySchedule(schedule_builder), TaylorMode(max_order=max_order), model, backbone
            )

    classes = {"FactorySchedule": FactorySchedule, "TaylorStepDriver": TaylorStepDriver}
    for name, cls in classes.items():
        cls.__module__, cls.__qualname__ = __name__, name
    return classes


def __getattr__(name: str) -> Any:
    if name in ("FactorySchedule", "TaylorStepDriver"):
        globals().update(_build_taylor_classes())
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
