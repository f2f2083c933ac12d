"""ReuseMode: the last computed prediction, by reference."""
import copy

import pytest
import torch

from veltix.algorithms.caching.mode.cache import Cache
from veltix.algorithms.caching.mode.reuse_mode import ReuseMode


def test_serves_the_last_prediction_itself():
    mode = ReuseMode()
    assert isinstance(mode, Cache) and mode.cache is None
    with pytest.raises(ValueError, match="^Cache is empty$"):
        mode.get()
    a, b = torch.zeros(2), torch.ones(2)
    mode.put(a)
    mode.put(noise_pred=b, step=3, schedule=[1, 0], latent=a)
    assert mode.get() is b and mode.get(step=4, latent=a, schedule=[1, 0]) is b
    mode.get().add_(1)  # held by reference: the change is seen by the next get
    assert mode.get()[0] == 2


@pytest.mark.parametrize("emptying", [lambda m: m.reset(), lambda m: m.put(None)])
def test_reset_and_none_empty_the_mode(emptying):
    mode = ReuseMode()
    mode.put(torch.ones(1))
    emptying(mode)
    with pytest.raises(ValueError, match="^Cache is empty$"):
        mode.get()


def test_misuse_and_settings():
    mode = ReuseMode()
    for call in (lambda: mode.get(5), lambda: mode.reset(5), lambda: ReuseMode(5), lambda: mode.put(),
                 lambda: mode.put(1, 2)):
        with pytest.raises(TypeError):
            call()
    mode.put(torch.ones(1))
    mode.set_params(cache_interval=3, cache_mode="taylor")
    assert mode.get()[0] == 1


def test_deep_copy_is_independent():
    mode = ReuseMode()
    mode.put(torch.ones(2))
    clone = copy.deepcopy(mode)
    clone.get().add_(1)
    assert mode.get()[0] == 1 and clone.get()[0] == 2
