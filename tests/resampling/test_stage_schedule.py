"""StageSchedule and the two resampling schedule factories."""
import math

import pytest
from fixtures.isolation import outcome

from veltix.algorithms.resampling.schedule import (
    get_bottleneck_sampling_schedule,
    get_progressive_resolution_schedule,
)
from veltix.algorithms.resampling.schedule.stage_schedule import StageSchedule


def built(n, *params):
    schedule = StageSchedule(*params)
    schedule.reset(n)
    return schedule


def changes(schedule):
    return [i for i in range(schedule.num_steps) if schedule.is_stage_change(i)]


@pytest.mark.parametrize(
    "params, n, expected, expected_changes",
    [
        ((0.5, 0.4, 0.75, 0.2), 50, [0.5] * 20 + [0.75] * 10 + [1.0] * 20, [19, 29]),
        ((0.5, 0.29, 0.75, 0.0), 100, [0.5] * 28 + [1.0] * 72, [27]),  # 100 * 0.29 < 29
        ((0.5, 0.7, 0.75, 0.0), 90, [0.5] * 62 + [1.0] * 28, [61]),
        ((0.5, 0.5, 0.75, 0.5), 10, [0.5] * 5 + [0.75] * 5, [4]),
        ((0.5, 0.5, 0.75, 0.5), 7, [0.5] * 3 + [0.75] * 3 + [1.0], [2, 5]),
        ((0.5, 0.0, 0.75, 0.0), 5, [1.0] * 5, []),
        ((0.5, 0.2, 0.75, 0.2), 3, [1.0] * 3, []),
        ((0.5, 0.3, 0.5, 0.3), 10, [0.5] * 6 + [1.0] * 4, [5]),
        ((1.0, 0.2, 0.5, 0.6), 10, [1.0] * 2 + [0.5] * 6 + [1.0] * 2, [1, 7]),
        ((0.5, 0.4, 1.0, 0.3), 10, [0.5] * 4 + [1.0] * 6, [3]),
        ((0.5, 0.4, 0.75, 0.2), 0, [], []),
    ],
)
def test_layouts_and_stage_changes(params, n, expected, expected_changes):
    schedule = built(n, *params)
    assert schedule.schedule == expected and schedule.num_steps == n
    assert all(type(entry) is float for entry in schedule.schedule)
    assert changes(schedule) == expected_changes
    if n:
        assert schedule[n - 1] == expected[-1]


def test_new_schedule_state():
    schedule = StageSchedule(1, 0, 1, 0)
    assert schedule.schedule == [] and not hasattr(schedule, "num_steps")
    assert [schedule.stage_1_scale_factor, schedule.stage_1_fraction] == [1.0, 0.0]
    assert type(schedule.stage_1_scale_factor) is float and type(schedule.stage_2_fraction) is float
    assert not hasattr(StageSchedule, "__len__")
    with pytest.raises(TypeError):
        len(schedule)
    schedule.reset(3)
    old = schedule.schedule
    schedule.reset(2)
    assert schedule.schedule is not old and schedule.num_steps == 2


def test_indexing_bounds():
    schedule = built(10, 0.5, 0.4, 0.75, 0.2)
    assert schedule[9] == 1.0 and schedule.is_stage_change(9) is False
    with pytest.raises(IndexError) as err:
        schedule[12]
    assert str(err.value) == "Index 12 out of bounds for schedule of length 10"
    with pytest.raises(IndexError, match="^Index 10 out of bounds for schedule of length 10$"):
        schedule.is_stage_change(10)
    for probe in (lambda: schedule[-1], lambda: schedule.is_stage_change(-1), lambda: StageSchedule(1, 0, 1, 0)[-3]):
        with pytest.raises(ValueError, match="^Index cannot be negative$"):
            probe()
    empty = built(0, 0.5, 0.4, 0.75, 0.2)
    for probe in (lambda: empty[0], lambda: empty.is_stage_change(0)):
        with pytest.raises(IndexError, match="^Index 0 out of bounds for schedule of length 0$"):
            probe()
    for bad in (True, 1.0, None):
        with pytest.raises(TypeError):
            schedule[bad]
        with pytest.raises(TypeError):
            schedule.reset(bad)
        with pytest.raises(TypeError):
            schedule.is_stage_change(bad)


def test_before_the_first_reset_the_schedule_is_empty():
    schedule = StageSchedule(0.5, 0.4, 0.75, 0.2)
    with pytest.raises(IndexError, match="length 0$"):
        schedule[0]


NAN, INF = math.nan, math.inf


@pytest.mark.parametrize(
    "params, message",
    [
        ((0.0, 0.1, 0.5, 0.1), "Scale factor must be greater than 0.0"),
        ((0.5, 0.1, 1.5, 0.1), "Scale factor must be less than or equal to 1.0"),
        ((0.5, -0.1, 0.5, 0.3), "Stage 1 and stage 2 fractions must be greater than 0.0"),
        ((0.5, 0.7, 0.5, 0.4), "Stage 1 and stage 2 fractions must sum to less than or equal to 1.0"),
        ((0.5, -0.5, 0.5, 1.7), "Stage 1 and stage 2 fractions must sum to less than or equal to 1.0"),
        ((2.0, 0.7, 0.0, 0.4), "Scale factor must be less than or equal to 1.0"),  # checks run in order
        # Not-a-number fails every comparison: it must not slip through.
        ((NAN, 0.1, 0.5, 0.1), "Scale factor must be greater than 0.0"),
        ((0.5, 0.1, NAN, 0.1), "Scale factor must be greater than 0.0"),
        ((0.5, NAN, 0.5, 0.1), "Stage 1 and stage 2 fractions must sum to less than or equal to 1.0"),
        ((0.5, 0.1, 0.5, NAN), "Stage 1 and stage 2 fractions must sum to less than or equal to 1.0"),
        ((INF, 0.1, 0.5, 0.1), "Scale factor must be less than or equal to 1.0"),
        ((0.5, -INF, 0.5, 0.1), "Stage 1 and stage 2 fractions must be greater than 0.0"),
        ((0.5, INF, 0.5, -INF), "Stage 1 and stage 2 fractions must sum to less than or equal to 1.0"),
    ],
)
def test_validation(params, message):
    with pytest.raises(ValueError) as err:
        StageSchedule(*params)
    assert str(err.value) == message
    schedule = StageSchedule(0.5, 0.1, 0.5, 0.1)
    with pytest.raises(ValueError, match=f"^{message}"):
        schedule.set_params(**dict(zip(["stage_1_scale_factor", "stage_1_fraction", "stage_2_scale_factor",
                                        "stage_2_fraction"], params)))
    assert (schedule.stage_1_scale_factor, schedule.stage_1_fraction) == (0.5, 0.1)


def test_non_numbers_are_refused():
    with pytest.raises(TypeError):
        StageSchedule("0.5", 0.1, 0.5, 0.1)
    with pytest.raises(TypeError):
        StageSchedule(0.5, 0.1, 0.5)
    with pytest.raises(TypeError):
        StageSchedule(0.5, 0.1, 0.5, 0.1).set_params(stage_1_fraction=None)


def test_set_params_applies_from_the_next_reset():
    schedule = built(10, 0.5, 0.4, 0.75, 0.4)
    with pytest.raises(ValueError, match="sum"):
        schedule.set_params(stage_1_fraction=0.8)
    assert schedule.stage_1_fraction == 0.4
    schedule.set_params(sampling_mode="nearest", unrelated=3)
    assert (schedule.stage_1_fraction, schedule.stage_2_fraction) == (0.4, 0.4)
    schedule.set_params(stage_1_fraction=0, stage_2_scale_factor=1)
    assert schedule.stage_1_fraction == 0.0 and type(schedule.stage_2_scale_factor) is float
    assert schedule[0] == 0.5 and schedule.num_steps == 10  # unchanged until the next reset
    schedule.reset(10)
    assert schedule.schedule == [1.0] * 10


def test_validators_are_looked_up_on_the_instance():
    class Strict(StageSchedule):
        def _validate_scale_factor(self, scale_factor):
            if scale_factor < 0.5:
                raise ValueError("too small")
            super()._validate_scale_factor(scale_factor)

    with pytest.raises(ValueError, match="too small"):
        Strict(0.25, 0.1, 0.5, 0.1)


@pytest.mark.parametrize(
    "n, fraction_1, fraction_2, expected",
    [
        (10, math.nan, 0.0, "ValueError: cannot convert float NaN to integer"),
        (10, math.inf, 0.0, "OverflowError: cannot convert float infinity to integer"),
        (10, 0.0, -math.inf, "OverflowError: cannot convert float infinity to integer"),
        (0, math.inf, 0.0, "ValueError: cannot convert float NaN to integer"),  # 0 * inf
        (10, 1e300, 0.0, "MemoryError: "),  # more entries than any list holds
        (10, -1e300, 0.0, "MemoryError: "),  # the remaining steps, 10 + 1e300
        (-(2**63), 0.6, 0.6, "[]"),  # the stage lengths' sum is below -2**63
    ],
)
def test_fractions_set_out_of_range_count_as_python_does(n, fraction_1, fraction_2, expected):
    """The fractions are plain attributes: whatever is stored there, a reset never overflows."""
    schedule = built(4, 0.5, 0.25, 0.75, 0.25)
    schedule.stage_1_fraction, schedule.stage_2_fraction = fraction_1, fraction_2

    def reset():
        schedule.reset(n)
        return schedule.schedule

    assert outcome(reset) == expected
    if expected != "[]":  # a refused reset keeps the last schedule
        assert schedule.num_steps == 4 and schedule.schedule == [0.5, 0.75, 1.0, 1.0]


# ---------------------------------------------------------------------------------------------
# Factories


@pytest.mark.parametrize(
    "make, n, expected",
    [
        (lambda: get_progressive_resolution_schedule(scale_factor=0.5, fraction=0.4, stages=2), 10,
         [0.5] * 4 + [1.0] * 6),
        (lambda: get_progressive_resolution_schedule(scale_factor=0.5, fraction=0.4, stages=3), 10,
         [0.5] * 2 + [0.75] * 2 + [1.0] * 6),
        (lambda: get_bottleneck_sampling_schedule(scale_factor=0.4, fraction=0.5), 10,
         [1.0] * 2 + [0.4] * 5 + [1.0] * 3),
        (lambda: get_bottleneck_sampling_schedule(scale_factor=0.4, fraction=0.0), 6, [1.0] * 6),
        (lambda: get_progressive_resolution_schedule(scale_factor=1.0, fraction=1.0, stages=3), 4, [1.0] * 4),
    ],
)
def test_factory_layouts(make, n, expected):
    schedule = make()
    assert isinstance(schedule, StageSchedule)
    schedule.reset(n)
    assert schedule.schedule == expected


@pytest.mark.parametrize(
    "make",
    [
        lambda f: get_progressive_resolution_schedule(scale_factor=0.5, fraction=f, stages=2),
        lambda f: get_progressive_resolution_schedule(scale_factor=0.5, fraction=f, stages=3),
        lambda f: get_bottleneck_sampling_schedule(scale_factor=0.5, fraction=f),
    ],
)
def test_factories_always_end_at_full_resolution(make):
    # The whole run at reduced resolution would make the pipeline decode a reduced latent.
    for fraction in (1.0, 1, 1.0 - 1e-12, 0.9999, 0.999):
        schedule = make(fraction)
        for n in (1, 2, 3, 7, 10, 28, 50, 100, 1000):
            schedule.reset(n)
            assert schedule[n - 1] == 1.0, (fraction, n)


def test_factories_refuse_what_the_schedule_refuses():
    for bad in (math.nan, 1.5, -0.2):
        with pytest.raises(ValueError):
            get_progressive_resolution_schedule(scale_factor=0.5, fraction=bad, stages=2)
        with pytest.raises(ValueError):
            get_bottleneck_sampling_schedule(scale_factor=0.5, fraction=bad)
    with pytest.raises(ValueError):
        get_progressive_resolution_schedule(scale_factor=math.nan, fraction=0.4, stages=3)
    for stages in (1, 4, True, "2"):
        with pytest.raises(ValueError, match="stages"):
            get_progressive_resolution_schedule(scale_factor=0.5, fraction=0.4, stages=stages)
    with pytest.raises(TypeError):
        get_bottleneck_sampling_schedule(0.5, 0.5)  # keywords only


@pytest.mark.parametrize(
    "fraction, steps, layout",
    [
        (0.8, 10, [1] + [8] + [1]),
        (0.6, 4, [1, 2, 1]),
        (0.7, 4, [1, 2, 1]),
        (0.5, 10, [2, 5, 3]),
        (0.5, 7, [2, 3, 2]),
        (1.0, 5, [0, 4, 1]),
        (0.0, 5, [2, 0, 3]),
    ],
)
def test_bottleneck_splits_full_resolution_steps_in_whole_steps(fraction, steps, layout):
    from veltix.algorithms.resampling.schedule import get_bottleneck_sampling_schedule

    schedule = get_bottleneck_sampling_schedule(scale_factor=0.5, fraction=fraction)
    schedule.reset(steps)
    before, bottleneck, after = layout
    assert schedule.schedule == [1.0] * before + [0.5] * bottleneck + [1.0] * after
    assert schedule[steps - 1] == 1.0
