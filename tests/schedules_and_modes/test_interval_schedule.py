"""StepSchedule base and the periodic IntervalSchedule."""
import inspect

import pytest
import torch

from veltix.algorithms.caching.schedule.interval_schedule import IntervalSchedule
from veltix.algorithms.caching.schedule.step_schedule import StepSchedule


def built(n, **params):
    schedule = IntervalSchedule(**params)
    schedule.reset(n)
    return schedule


@pytest.mark.parametrize(
    "n, params, expected",
    [
        (10, {}, [1, 1, 1, 0, 1, 0, 1, 0, 1, 1]),
        (7, {}, [1, 1, 1, 0, 1, 0, 1]),
        (6, {}, [1, 1, 1, 0, 1, 0]),  # the last step is forced only from 7 steps on
        (1, {}, [1]),
        (0, {}, []),
        (3, {"start_step": 5}, [1, 1, 1]),
        (8, {"start_step": 0, "cache_interval": 3}, [1, 0, 0, 1, 0, 0, 1, 1]),
        (12, {"start_step": 4, "cache_interval": 3}, [1, 1, 1, 1, 1, 0, 0, 1, 0, 0, 1, 1]),
        (5, {"start_step": 0, "cache_interval": 1}, [1, 1, 1, 1, 1]),
    ],
)
def test_rebuild_patterns(n, params, expected):
    schedule = built(n, **params)
    assert schedule.schedule == expected and schedule.num_steps == n == len(schedule)
    assert all(type(entry) is int for entry in schedule.schedule)


def test_new_schedule_and_text():
    schedule = IntervalSchedule()
    assert (schedule.start_step, schedule.cache_interval, schedule.num_steps, len(schedule)) == (2, 2, 0, 0)
    assert schedule.copy == [] and str(schedule) == "StepSchedule(steps=0, schedule=[])"
    assert str(built(3)) == "StepSchedule(steps=3, schedule=[1, 1, 1])"


def test_base_is_abstract_and_python_subclasses_must_rescale():
    with pytest.raises(TypeError):
        StepSchedule()

    class NoRescale(StepSchedule):
        pass

    with pytest.raises(TypeError):
        NoRescale()

    class AllOnes(StepSchedule):
        def rescale(self, num_steps, **kwargs):
            self.schedule = [1] * num_steps

    schedule = AllOnes()
    schedule.reset(3)
    assert schedule[2] == 1 and schedule.num_steps == 3


def test_indexing_is_strict():
    schedule = built(10)
    assert schedule[9] == 1 and schedule.get_iter(3) == 0
    with pytest.raises(ValueError, match="^Index cannot be negative$"):
        schedule[-1]
    with pytest.raises(IndexError) as err:
        schedule[10]
    assert str(err.value) == "Index 10 out of bounds for schedule of length 10"
    for bad in (True, 1.0, None, slice(0, 2)):
        with pytest.raises(TypeError):
            schedule[bad]
    schedule.schedule[0] = True  # an entry must read back as an exact int
    with pytest.raises(TypeError):
        schedule[0]
    schedule.schedule[0] = None
    assert schedule[0] is None


def test_copy_is_fresh_and_outside_writes_last_until_the_rebuild():
    schedule = built(4)
    first, second = schedule.copy, schedule.copy
    assert first == second == schedule.schedule and first is not second and first is not schedule.schedule
    first[0] = 0
    assert schedule[0] == 1
    schedule.schedule[3] = 1
    assert schedule[3] == 1 and schedule.copy[3] == 1 and "1, 1, 1, 1" in str(schedule)
    schedule.reset(4)
    assert schedule.schedule == [1, 1, 1, 0]


def test_keyword_overrides_apply_to_one_rebuild():
    schedule = IntervalSchedule()
    schedule.rescale(10, start_step=0)
    assert schedule.schedule == [1, 0, 1, 0, 1, 0, 1, 0, 1, 1] and schedule.start_step == 2
    schedule.reset(10)
    assert schedule.schedule == [1, 1, 1, 0, 1, 0, 1, 0, 1, 1]


def test_set_params_validates_both_before_storing():
    schedule = built(10)
    schedule.set_params(start_step=5)
    assert schedule.schedule == [1, 1, 1, 0, 1, 0, 1, 0, 1, 1] and schedule.start_step == 5
    with pytest.raises(ValueError) as err:
        schedule.set_params(start_step=-1, cache_interval=0)
    assert str(err.value) == "The parameter `start_step` must be non-negative."
    assert (schedule.start_step, schedule.cache_interval) == (5, 2)
    with pytest.raises(ValueError, match="^The parameter `cache_interval` must be at least 1.$"):
        schedule.set_params(cache_interval=0)
    for bad in ({"start_step": None}, {"cache_interval": True}, {"start_step": 2.0}):
        with pytest.raises(TypeError):
            schedule.set_params(**bad)
    schedule.set_params(threshold=0.3, max_order=2)  # other components' keys
    assert (schedule.start_step, schedule.cache_interval) == (5, 2)


@pytest.mark.parametrize(
    "params, error",
    [
        ({"start_step": -1, "cache_interval": 0}, ValueError),
        ({"cache_interval": 0}, ValueError),
        ({"start_step": True}, TypeError),
        ({"start_step": 1.0}, TypeError),
        ({"cache_interval": None}, TypeError),
        ({"interval": 1}, TypeError),
    ],
)
def test_constructor_refuses_bad_parameters(params, error):
    with pytest.raises(error):
        IntervalSchedule(**params)


def test_reset_goes_through_the_instance_rescale():
    schedule, other = IntervalSchedule(), IntervalSchedule()
    original = schedule.rescale
    calls = []

    def forcing(num_steps, **kwargs):
        calls.append((num_steps, kwargs))
        original(num_steps, **kwargs)
        schedule.schedule[-1] = 0

    schedule.rescale = forcing
    schedule.reset(10)
    other.reset(10)
    assert calls == [(10, {})] and schedule.schedule[-1] == 0 and other.schedule[-1] == 1
    for bad in (10.0, True, None):
        with pytest.raises(TypeError):
            schedule.reset(bad)


def test_hooks_do_nothing():
    schedule = built(5)
    assert schedule.adapt_before_step(step=3, latent=None) is None
    assert schedule.adapt_after_step(step=3, noise_pred=torch.ones(2), latent=None, extra=1) is None
    assert schedule.schedule == [1, 1, 1, 0, 1]
    with pytest.raises(TypeError):
        schedule.adapt_before_step(step=True)


def test_signatures():
    assert str(inspect.signature(IntervalSchedule)) == "(start_step: int = 2, cache_interval: int = 2)"
    assert str(inspect.signature(IntervalSchedule.rescale)) == "(self, num_steps: int, **kwargs)"
    assert str(inspect.signature(StepSchedule.adapt_after_step)) == (
        "(self, step: int, noise_pred, latent=None, **kwargs)"
    )
