"""Schedules and cache modes behave as Python classes would: ints of any size get the same checks and
texts as any other value (and never overflow), and an operation that uses another reaches it through
the instance, so subclasses and per-instance replacements are honoured."""
import sys

import pytest
import torch

from veltix.algorithms.caching.mode.linear_multistep_mode import LinearMultistepMode
from veltix.algorithms.caching.mode.taylor_mode import TaylorMode
from veltix.algorithms.caching.schedule.interval_schedule import IntervalSchedule
from veltix.algorithms.caching.schedule.speed_target_schedule import SpeedTargetSchedule
from veltix.algorithms.caching.schedule.threshold_schedule import ThresholdSchedule
from veltix.algorithms.resampling.schedule.stage_schedule import StageSchedule

HUGE = 10**20


@pytest.mark.parametrize(
    "build",
    [
        lambda: IntervalSchedule(1, sys.maxsize),
        lambda: IntervalSchedule(3, sys.maxsize),
        lambda: IntervalSchedule(5, 2**62 + 1),
        lambda: IntervalSchedule(2, 10**30),
        lambda: IntervalSchedule(HUGE, 1),
    ],
)
def test_interval_rebuilds_with_huge_settings_do_not_overflow(build):
    schedule = build()
    schedule.reset(10)
    s, k = schedule.start_step, schedule.cache_interval  # the rule in Python ints
    assert schedule.schedule == [int(i < s or (i - s) % k == 0 or i == 9) for i in range(10)]
    schedule.rescale(10, cache_interval=sys.maxsize, start_step=3)
    assert schedule.schedule == [1, 1, 1, 1, 0, 0, 0, 0, 0, 1]
    schedule.set_params(cache_interval=HUGE)
    assert schedule.cache_interval == HUGE  # stored as given, not clipped


def test_huge_values_get_the_parts_own_checks_and_texts():
    schedule = IntervalSchedule(2, 10**30)
    assert schedule.cache_interval == 10**30
    schedule.reset(4)
    with pytest.raises(IndexError, match=f"^Index {HUGE} out of bounds for schedule of length 4$"):
        schedule[HUGE]
    with pytest.raises(ValueError, match="^Index cannot be negative$"):
        schedule[-HUGE]
    with pytest.raises(ValueError, match="start_step"):
        IntervalSchedule(-HUGE, 2)
    with pytest.raises(ValueError, match="max_order"):
        TaylorMode(HUGE)
    with pytest.raises(ValueError, match="order"):
        LinearMultistepMode("ab", HUGE)
    with pytest.raises(ValueError, match=f"not available for order {HUGE}."):
        LinearMultistepMode("ab")._get_coefficients_for_order("ab", HUGE)
    with pytest.raises(MemoryError):
        IntervalSchedule().reset(HUGE)
    stages = StageSchedule(0.5, 0.4, 1.0, 0.0)
    stages.reset(10)
    with pytest.raises(IndexError, match=f"^Index {HUGE} out of bounds for schedule of length 10$"):
        stages.is_stage_change(HUGE)


def test_threshold_schedule_accepts_huge_settings_and_steps():
    schedule = ThresholdSchedule(max_skip_steps=HUGE)
    assert schedule.max_skip_steps == HUGE
    schedule.reset(20)
    latent = torch.zeros(2)
    for step in range(8):  # warm-up and decisions with the window spanning the whole mask
        schedule.adapt_before_step(step=step, latent=latent + step)
    schedule.reset_caches()
    schedule.adapt_before_step(step=HUGE, latent=latent)  # warm-up does not index the schedule


def test_operations_reach_overrides_through_the_instance():
    calls = []

    class Logged(IntervalSchedule):
        def get_iter(self, idx):
            calls.append(("get_iter", idx))
            return super().get_iter(idx)

        @property
        def num_steps(self):
            calls.append("num_steps")
            return len(self.schedule)

    schedule = Logged()
    schedule.reset(7)
    assert schedule[3] == 0 and len(schedule) == 7 and str(schedule).startswith("StepSchedule(steps=7")
    assert calls == [("get_iter", 3), "num_steps", "num_steps"]

    coefficient_calls = []

    class Counted(LinearMultistepMode):
        def _compute_coefficients(self):
            coefficient_calls.append(self.order)
            super()._compute_coefficients()

    mode = Counted("bdf", 3)
    mode.reset()
    mode.set_params(order=2)
    assert coefficient_calls == [3, 3, 2]

    class Doubled(StageSchedule):
        def __getitem__(self, idx):
            return 2 * super().__getitem__(idx)

    stages = Doubled(0.5, 0.5, 1.0, 0.0)
    stages.reset(4)
    reads = []
    stages.__class__ = type("Spy", (Doubled,), {"__getitem__": lambda s, i: reads.append(i) or Doubled.__getitem__(s, i)})
    assert stages.is_stage_change(1) and reads == [1, 2]


def test_speed_target_rebuilds_for_a_huge_step_count_refuse_cleanly():
    schedule = SpeedTargetSchedule("FluxPipeline", "FlowMatchEulerDiscreteScheduler")
    with pytest.raises(MemoryError):
        schedule.reset(HUGE)
