"""LinearMultistepMode: Adams-Bashforth and BDF combinations of the newest stored predictions."""
import copy
from fractions import Fraction

import pytest
import torch

from veltix.algorithms.caching.mode.cache import Cache
from veltix.algorithms.caching.mode.factory import create_cache
from veltix.algorithms.caching.mode.linear_multistep_mode import LinearMultistepMode

AB = {
    1: [1], 2: [3 / 2, -1 / 2], 3: [23 / 12, -16 / 12, 5 / 12],
    4: [55 / 24, -59 / 24, 37 / 24, -9 / 24],
    5: [1901 / 720, -2774 / 720, 2616 / 720, -1274 / 720, 251 / 720],
    6: [4277 / 1440, -7923 / 1440, 9982 / 1440, -7298 / 1440, 2877 / 1440, -475 / 1440],
}
BDF = {
    1: [1], 2: [4 / 3, -1 / 3], 3: [18 / 11, -9 / 11, 2 / 11],
    4: [48 / 25, -36 / 25, 16 / 25, -3 / 25],
    5: [300 / 137, -300 / 137, 200 / 137, -75 / 137, 12 / 137],
    6: [360 / 147, -450 / 147, 400 / 147, -225 / 147, 72 / 147, -10 / 147],
}


def filled(method_type, order, *values, dtype=torch.float32):
    mode = LinearMultistepMode(method_type, order)
    for value in values:
        mode.put(torch.tensor([value], dtype=dtype), step=0, schedule=[1], latent=None)
    return mode


def combined(entries, row):
    """The served prediction in the documented order: newest first, accumulated in place."""
    result = torch.zeros_like(entries[-1])
    for entry, weight in zip(reversed(entries), row):
        result.add_(entry * weight)
    return result


@pytest.mark.parametrize("method_type, table", [("ab", AB), ("bdf", BDF)])
def test_weight_tables(method_type, table):
    mode = LinearMultistepMode(method_type)
    for order, row in table.items():
        got = mode._get_coefficients_for_order(method_type, order)
        assert got == row and all(type(w) is float for w in got)
        assert sum(Fraction(w).limit_denominator(2000) for w in got) == 1
    fresh = mode._get_coefficients_for_order(method_type, 2)
    fresh.append(0.0)  # the caller's own list
    assert mode._get_coefficients_for_order(method_type, 2) == table[2] == mode.coefficients


@pytest.mark.parametrize(
    "method_type, order, message",
    [
        ("ab", 7, "Adams-Bashforth coefficients not available for order 7."),
        ("ab", 0, "Adams-Bashforth coefficients not available for order 0."),
        ("bdf", 7, "BDF coefficients not available for order 7."),
        ("AB", 2, "Unknown method type: AB"),
    ],
)
def test_coefficient_lookup_errors(method_type, order, message):
    with pytest.raises(ValueError) as err:
        LinearMultistepMode("ab")._get_coefficients_for_order(method_type, order)
    assert str(err.value) == message


def test_filling_store_uses_the_row_of_its_length():
    mode = filled("ab", 4, 1.0, 2.0)
    assert len(mode) == 2 and mode.is_ready() and mode.get().item() == 1.5 * 2 - 0.5 * 1
    mode.put(torch.tensor([4.0]))
    assert mode.get().item() == combined([torch.tensor([v]) for v in (1.0, 2.0, 4.0)], AB[3]).item()
    for value in (8.0, 16.0):
        mode.put(torch.tensor([value]))
    entries = [torch.tensor([v]) for v in (2.0, 4.0, 8.0, 16.0)]
    assert len(mode) == 4 and torch.equal(mode.get(step=9, latent=None), combined(entries, AB[4]))


@pytest.mark.parametrize("method_type, expected", [("ab", 1.5 * 5 - 0.5 * 2), ("bdf", 4 / 3 * 5 - 1 / 3 * 2)])
def test_two_entries(method_type, expected):
    mode = filled(method_type, 2, 2.0, 5.0)
    assert mode.get().item() == pytest.approx(expected, rel=1e-6)
    assert torch.equal(mode.get(step=1), mode.get(step=7))  # served steps between puts are equal


@pytest.mark.parametrize("method_type", ["ab", "bdf"])
def test_half_precision_bit_for_bit(method_type):
    torch.manual_seed(0)
    entries = [torch.randn(64).half() for _ in range(6)]
    mode = LinearMultistepMode(method_type, 6)
    for entry in entries:
        mode.put(entry)
    result = mode.get()
    assert result.dtype == torch.float16
    assert torch.equal(result, combined(entries, (AB if method_type == "ab" else BDF)[6]))


def test_equal_entries_give_that_entry():
    for method_type in ("ab", "bdf"):
        for order in range(1, 7):
            mode = filled(method_type, order, *[3.0] * order)
            assert mode.get().item() == pytest.approx(3.0, rel=1e-6)


def test_store_is_detached_bounded_and_copied_out():
    mode = LinearMultistepMode("ab", 3)
    assert len(mode) == 0 and not mode.is_ready()
    with pytest.raises(ValueError, match="^Multistep cache is empty$"):
        mode.get()
    given = torch.ones(2, requires_grad=True) * 1
    mode.put(noise_pred=given, step=0)
    given.data.add_(5)  # a later change of the caller's tensor does not reach the store
    served = mode.get()
    assert not mode.is_ready() and served.tolist() == [1.0, 1.0] and served is not mode.cache[0]
    served.add_(1)
    assert mode.get().tolist() == [1.0, 1.0] and mode.cache[0].grad_fn is None
    for value in range(5):
        mode.put(torch.full((2,), float(value)))
    assert len(mode) == 3 and [e[0].item() for e in mode.cache] == [2.0, 3.0, 4.0]


def test_set_params():
    mode = filled("ab", 4, 1.0, 2.0, 3.0, 4.0)
    mode.set_params(cache_interval=3, method_type=None, order=None)  # nothing given
    assert (mode.method_type, mode.order, len(mode)) == ("ab", 4, 4)
    mode.set_params(order=2)
    assert [e.item() for e in mode.cache] == [3.0, 4.0] and mode.coefficients == AB[2]
    mode.set_params(order=6)
    assert len(mode) == 2 and mode.cache.maxlen == 6 and mode.coefficients == AB[6]
    mode.set_params(method_type="bdf")
    assert mode.get().item() == pytest.approx(4 / 3 * 4 - 1 / 3 * 3) and mode.coefficients == BDF[6]

    # the method type is applied before the order is checked
    for bad_order, error in ((7, ValueError), (True, TypeError), (2.0, TypeError)):
        mode.set_params(method_type="ab")
        with pytest.raises(error):
            mode.set_params(method_type="bdf", order=bad_order)
        assert mode.method_type == "bdf" and mode.order == 6 and mode.coefficients == AB[6]
    with pytest.raises(ValueError, match="^`method_type` must be either 'ab' or 'bdf'.$"):
        mode.set_params(method_type="Ab", order=2)
    with pytest.raises(TypeError):
        mode.set_params(method_type=1)
    assert mode.order == 6


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (("AB",), {}, ValueError, "`method_type` must be either 'ab' or 'bdf'."),
        (("x",), {"order": 0}, ValueError, "`method_type` must be either 'ab' or 'bdf'."),
        (("ab", 0), {}, ValueError, "`order` must be an integer between 1 and 6."),
        (("bdf", 7), {}, ValueError, "`order` must be an integer between 1 and 6."),
        (("ab",), {"order": True}, TypeError, None),
        (("ab",), {"order": 2.0}, TypeError, None),
        ((), {}, TypeError, None),
        ((None,), {}, TypeError, None),
    ],
)
def test_constructor_validation(args, kwargs, error, message):
    with pytest.raises(error) as err:
        LinearMultistepMode(*args, **kwargs)
    if message:
        assert str(err.value) == message


def test_reset_deep_copy_and_factory():
    mode = filled("bdf", 3, 1.0, 2.0)
    clone = copy.deepcopy(mode)
    clone.cache[0].add_(10)
    clone.put(torch.tensor([0.0]))
    clone.put(torch.tensor([0.0]))
    assert [e.item() for e in mode.cache] == [1.0, 2.0] and len(clone) == 3 and clone.cache.maxlen == 3
    mode.reset()
    assert len(mode) == 0 and (mode.method_type, mode.order, mode.cache.maxlen) == ("bdf", 3, 3)
    for name in ("ab", "bdf"):
        built = create_cache(name)
        assert type(built) is LinearMultistepMode and isinstance(built, Cache)
        assert (built.method_type, built.order) == (name, 2)
