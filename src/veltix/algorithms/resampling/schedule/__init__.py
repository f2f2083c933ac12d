"""Stand-in for the sibling stage-schedule factories: stage schedules of the resampling algorithms.

Both factories keep the last step of every run at full resolution, so the pipeline always decodes
a latent of the requested size: a share of reduced-resolution steps that would take the whole run
is lowered to just below 1, which leaves at least one full-resolution step for any step count.
`StageSchedule` is imported when a factory runs, so that importing this package stays light.
"""

from __future__ import annotations

from numbers import Real
from typing import Any

# The largest share of a run spent below full resolution. floor(n * share) then stays below n for
# every practical step count n, with a margin far above the rounding of the product.
MAX_REDUCED_FRACTION = 1.0 - 1e-6


def _keep_last_step(fraction: Any) -> Any:
    """`fraction`, lowered to MAX_REDUCED_FRACTION when it would leave no full-resolution step.

    Values above 1, below 0 or not finite pass unchanged, for the stage schedule to refuse.
    """
    if isinstance(fraction, Real) and MAX_REDUCED_FRACTION < fraction <= 1.0:
        return MAX_REDUCED_FRACTION
    return fraction


def get_progressive_resolution_schedule(*, scale_factor: float, fraction: float, stages: int) -> Any:
    """Low resolution first, then full resolution.

    With 2 stages the share `fraction` of the steps runs at `scale_factor`; with 3 stages that share
    is split evenly between `scale_factor` and the mean of `scale_factor` and 1.0. The remaining
    steps, at least the last one, run at 1.0.
    """
    from veltix.algorithms.resampling.schedule.stage_schedule import StageSchedule

    if isinstance(stages, bool) or stages not in (2, 3):
        raise ValueError(f"The number of stages must be 2 or 3, not {stages!r}.")
    fraction = _keep_last_step(fraction)
    if stages == 2:
        return StageSchedule(scale_factor, fraction, 1.0, 0.0)
    middle = (scale_factor + 1.0) / 2
    return StageSchedule(scale_factor, fraction / 2, middle, fraction / 2)


def get_bottleneck_sampling_schedule(*, scale_factor: float, fraction: float) -> Any:
    """Full resolution at the start and at the end, `scale_factor` in between.

    The share `fraction` of the steps forms the bottleneck; the full-resolution steps are split in
    whole steps, evenly before and after it (the later part gets the odd step, and at least the last
    step).
    """
    from veltix.algorithms.resampling.schedule.bottleneck_stages import BottleneckStageSchedule

    fraction = _keep_last_step(fraction)
    lead = (1.0 - fraction) / 2 if isinstance(fraction, Real) else 0.0  # a bad fraction is refused there
    return BottleneckStageSchedule(1.0, lead, scale_factor, fraction)
