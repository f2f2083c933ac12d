"""MidpointCache: interpolation up to the newer step, damped extrapolation beyond it."""
import copy

import pytest
import torch

from veltix.algorithms.caching.mode.cache import Cache
from veltix.algorithms.caching.mode.factory import create_cache
from veltix.algorithms.caching.mode.midpoint import MidpointCache


def filled(*pairs):
    mode = MidpointCache()
    for step, value in pairs:
        mode.put(torch.tensor([float(value)]), step=step, latent=None)
    return mode


@pytest.mark.parametrize(
    "target, length, expected",
    [
        (1, 10, 2.0),  # between the stored steps
        (2, 10, 3.0),  # at the newer step: still the line
        (4, 10, 4.0),  # first half: slope damped by 0.5
        (5, 10, 4.5),  # the half itself belongs to the first half
        (6, 10, 6.0),  # second half: 0.75
        (-1, 10, 0.0),  # before the older step: undamped
        (5, 9, 5.25),  # half of 9 is 4.5
        (4, 9, 4.0),
        (2.5, 10, 3.25),  # fractional targets
    ],
)
def test_worked_values(target, length, expected):
    mode = filled((0, 1), (2, 3))
    result = mode.get(step=target, schedule=[1] * length, latent=torch.zeros(1))
    assert result.item() == expected
    assert result is not mode.cache and mode.cache.item() == 3.0


def test_fractional_stored_steps():
    mode = filled((1.5, 1), (2.5, 2))
    assert mode.get(step=2, schedule=[1] * 10).item() == 1.5
    assert mode.get(step=3, schedule=[1] * 10).item() == 2.25


def test_one_stored_prediction_is_served_itself_and_held_by_reference():
    mode, pred = MidpointCache(), torch.ones(2)
    assert isinstance(mode, Cache) and type(create_cache("midpoint")) is MidpointCache
    mode.put(pred, step=0)
    assert mode.get(step=7, schedule=[1, 0]) is pred
    pred.add_(1)  # the mode keeps the caller's object
    later = torch.full((2,), 4.0)
    mode.put(noise_pred=later, step=1)
    assert mode.cache_prev is pred and mode.get(step=2, schedule=[0] * 2)[0] == 5.5  # 4 + 2 * 0.75


def test_lookup_errors_in_order():
    mode = MidpointCache()
    with pytest.raises(ValueError, match="^Cache for current noise prediction is empty$"):
        mode.get()  # emptiness comes before the keywords
    mode.put(torch.ones(1), step=0)
    with pytest.raises(ValueError, match="^Step is required to retrieve a noise prediction$"):
        mode.get(schedule=[1])
    with pytest.raises(ValueError, match="^Schedule is required to retrieve a noise prediction$"):
        mode.get(step=1)
    with pytest.raises(TypeError):
        mode.get(step=1, schedule=None)  # no length
    with pytest.raises(TypeError):
        mode.get(1)


def test_put_without_step_shifts_first():
    mode = filled((0, 1), (2, 3))
    newer = mode.cache
    with pytest.raises(ValueError, match="^Step is required to store a noise prediction$"):
        mode.put(torch.zeros(1))
    assert (mode.step_prev, mode.step) == (2, 2) and mode.cache_prev is newer and mode.cache is newer


def test_none_step_empties_then_next_put_serves_itself():
    mode = filled((0, 1))
    mode.put(torch.ones(1), step=None)
    with pytest.raises(ValueError, match="^Cache for current noise prediction is empty$"):
        mode.get(step=0, schedule=[1])
    pred = torch.zeros(1)
    mode.put(pred, step=3)
    assert mode.step_prev is None and mode.get(step=5, schedule=[1]) is pred


def test_equal_steps_refuse_to_divide_by_zero():
    mode = filled((2, 1), (2.0, 3))
    with pytest.raises(ValueError, match="same step"):
        mode.get(step=3, schedule=[1] * 10)


def test_reset_and_deep_copy():
    mode = filled((0, 1), (2, 3))
    clone = copy.deepcopy(mode)
    assert clone.cache is not mode.cache
    clone.cache.add_(10)
    assert mode.get(step=2, schedule=[1] * 4).item() == 3.0
    mode.reset()
    assert (mode.step_prev, mode.cache_prev, mode.step, mode.cache) == (None,) * 4
    assert clone.get(step=2, schedule=[1] * 4).item() == 13.0
    mode.set_params(cache_interval=3)  # the base accepts and ignores settings
