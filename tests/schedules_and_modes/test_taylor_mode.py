"""TaylorMode: finite-difference derivatives and the truncated series around the last computed step."""
import copy
import inspect

import pytest
import torch

from veltix.algorithms.caching.mode.cache import Cache
from veltix.algorithms.caching.mode.factory import create_cache
from veltix.algorithms.caching.mode.taylor_mode import TaylorMode


def filled(max_order, *pairs):
    mode = TaylorMode(max_order)
    for step, value in pairs:
        mode.put(noise_pred=torch.tensor([float(value)]), step=step, schedule=[1, 0, 1], latent=None)
    return mode


def values(mode):
    return {order: factor.item() for order, factor in mode.cache.items()}


def test_worked_example():
    mode = filled(2, (0, 1))
    assert values(mode) == {0: 1.0}
    mode.put(torch.tensor([3.0]), step=2)
    assert values(mode) == {0: 3.0, 1: 1.0}
    mode.put(torch.tensor([7.0]), step=4)
    assert values(mode) == {0: 7.0, 1: 2.0, 2: 0.5} and mode.last_activated_step == 4
    assert mode.get(step=5).item() == 9.25 and mode.get(step=6, latent=None).item() == 12.0

    linear = filled(1, (0, 1), (2, 3), (4, 7))
    assert values(linear) == {0: 7.0, 1: 2.0} and linear.get(step=5).item() == 9.0


def test_series_terms_and_offsets():
    mode = filled(4, (0, 0), (1, 1), (2, 8), (3, 27), (4, 64))  # t**3: third differences are 6
    assert values(mode) == {0: 64.0, 1: 37.0, 2: 18.0, 3: 6.0, 4: 0.0}
    assert mode.get(step=5).item() == 64 + 37 + 18 / 2 + 6 / 6
    assert mode.get(step=3).item() == 64 - 37 + 18 / 2 - 6 / 6  # backwards, no error
    assert mode.get(step=6).item() == 64 + 37 * 2 + 18 / 2 * 4 + 6 / 6 * 8
    at_last = mode.get(step=4)
    assert at_last.item() == 64.0 and at_last is not mode.cache[0]


def test_stored_factors_are_private_copies():
    pred = torch.ones(3, requires_grad=True)
    mode = TaylorMode()
    mode.put(pred * 1, step=0)
    given = torch.full((3,), 2.0)
    mode.put(given, step=1)
    given.add_(100)
    served = mode.get(step=2)
    served.add_(100)
    assert mode.get(step=2).tolist() == [3.0] * 3
    assert not mode.cache[0].requires_grad and mode.cache[0].grad_fn is None


def test_half_precision_stays_half():
    mode = TaylorMode()
    mode.put(torch.ones(2, dtype=torch.float16), step=0)
    mode.put(torch.full((2,), 1.5, dtype=torch.float16), step=2)
    assert mode.get(step=3).dtype == torch.float16 and mode.get(step=3)[0].item() == 1.75


def test_missing_step_and_empty_store():
    mode = TaylorMode()
    for call in (lambda: mode.get(), lambda: mode.get(step=None), lambda: mode.put(torch.ones(1)),
                 lambda: mode.put(torch.ones(1), step=None)):
        with pytest.raises(ValueError, match=r"^Taylor cache mode is not available for the given model\.$"):
            call()
    assert mode.cache == {} and mode.last_activated_step == 0
    with pytest.raises(ValueError, match=r"^Taylor cache is empty\.$"):
        mode.get(step=1)


def test_equal_steps_refuse_to_divide_by_zero():
    mode = filled(2, (0, 1), (2, 3))
    before = values(mode)
    with pytest.raises(ValueError, match="same step"):
        mode.put(torch.tensor([5.0]), step=2.0)
    assert values(mode) == before and mode.last_activated_step == 2
    fresh = TaylorMode()
    fresh.put(torch.ones(1), step=0)  # the first put divides by nothing, even at step 0


@pytest.mark.parametrize(
    "max_order, error",
    [(0, ValueError), (5, ValueError), (2.0, TypeError), (True, TypeError), (None, TypeError)],
)
def test_order_validation(max_order, error):
    with pytest.raises(error) as err:
        TaylorMode(max_order=max_order)
    if error is ValueError:
        assert str(err.value) == "`max_order` must be an integer between 1 and 4."
    mode = filled(3, (0, 1))
    with pytest.raises(error):
        mode.set_params(max_order=max_order)
    assert mode.max_order == 3


def test_set_params_takes_effect_at_the_next_put():
    mode = filled(2, (0, 1), (2, 3), (4, 7))
    mode.set_params(cache_interval=3)  # re-validates the current order, changes nothing
    mode.set_params(max_order=1)
    assert mode.max_order == 1 and len(mode.cache) == 3 and mode.get(step=5).item() == 9.25
    mode.put(torch.tensor([9.0]), step=5)
    assert values(mode) == {0: 9.0, 1: 2.0}
    mode.set_params(max_order=3)
    mode.put(torch.tensor([11.0]), step=6)
    assert len(mode.cache) == 3  # the chain grows by one factor per put


def test_reset_deep_copy_and_factory():
    mode = filled(2, (0, 1), (2, 3))
    clone = copy.deepcopy(mode)
    clone.cache[0].add_(1)
    assert mode.cache[0].item() == 3.0 and clone.cache[0].item() == 4.0
    mode.reset()
    assert mode.cache == {} and mode.last_activated_step == 0 and mode.max_order == 2
    assert clone.get(step=3).item() == 5.0
    built = create_cache("taylor")
    assert type(built) is TaylorMode and isinstance(built, Cache) and built.max_order == 1
    assert str(inspect.signature(TaylorMode)) == "(max_order: int = 1)"
