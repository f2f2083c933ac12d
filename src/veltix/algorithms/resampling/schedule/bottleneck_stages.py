"""The stage schedule of bottleneck sampling (a sibling-module stand-in beside the stage schedule).

A leading share of (1 - fraction) / 2 would lose whole steps to rounding (0.8 over 10 steps gives
floor(0.99...) = 0 leading steps), so the full-resolution steps are split in whole steps per run.
"""

from __future__ import annotations

import math

from veltix.algorithms.resampling.schedule.stage_schedule import StageSchedule


class BottleneckStageSchedule(StageSchedule):
    """Stage 1 and stage 3 at full resolution around the bottleneck (stage 2): the full-resolution
    steps of a run are split as evenly as whole steps allow, the odd one after the bottleneck."""

    def reset(self, num_steps: int) -> None:
        StageSchedule.reset(self, num_steps)  # checks the step count and sets `num_steps`
        bottleneck = math.floor(num_steps * self.stage_2_fraction)
        full = num_steps - bottleneck
        lead = full // 2
        self.schedule = [1.0] * lead + [self.stage_2_scale_factor] * bottleneck + [1.0] * (full - lead)
