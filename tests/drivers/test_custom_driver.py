"""CustomDriver: a pipeline that is not a diffusers pipeline, named by hand through `configure`."""
import functools

import pytest
import torch
from fixtures.isolation import outcome, outcome_in_child

from drivers.doubles import FixedSchedule, RecordingMode
from veltix.algorithms.caching.helper.custom_driver import CustomDriver
from veltix.algorithms.caching.helper.factory import create_step_driver
from veltix.algorithms.caching.mode.reuse_mode import ReuseMode
from veltix.algorithms.caching.schedule.interval_schedule import IntervalSchedule
from veltix.algorithms.caching.schedule.threshold_schedule import ThresholdSchedule


class Denoiser:
    """Returns its latent (or a counter when it has none) plus the call count, as a 1-tuple or bare."""

    def __init__(self, as_tuple=True):
        self.calls = 0
        self.as_tuple = as_tuple

    def denoise(self, *args, **kwargs):
        self.calls += 1
        base = args[0] if args else kwargs.get("hidden_states", torch.zeros(1))
        out = base + self.calls
        return (out,) if self.as_tuple else out


class Pipeline:
    """Calls the denoiser `calls` times per step, with the step's latent when `with_latent`."""

    def __init__(self, denoiser, calls=1, with_latent=True):
        self.denoiser, self.calls, self.with_latent = denoiser, calls, with_latent

    def generate(self, prompt=None, steps=4):
        outputs = []
        for step in range(steps):
            for _ in range(self.calls):
                args = (torch.full((1,), float(step)),) if self.with_latent else ()
                outputs.append(self.denoiser.denoise(*args))
        return outputs


def configured(schedule=None, cache=None, calls=1, **pipeline):
    denoiser = Denoiser()
    pipe = Pipeline(denoiser, calls, **pipeline)
    driver = CustomDriver(FixedSchedule() if schedule is None else schedule, cache or ReuseMode())
    driver.configure(denoiser, "denoise", pipe, "generate", "steps", calls)
    return driver, pipe, denoiser


def test_unconfigured_driver_does_nothing():
    pipe = Pipeline(Denoiser())
    driver = create_step_driver(pipe, IntervalSchedule(), ReuseMode(), True)
    assert type(driver) is CustomDriver
    assert (driver.configured, driver.enabled, driver.pipe_num_steps) == (False, False, 1)
    driver.enable()
    driver.disable()
    assert "generate" not in vars(pipe) and "denoise" not in vars(pipe.denoiser)


@pytest.mark.parametrize(
    "arguments, name",
    [
        (("denoise", "generate", "steps", True), "num_backbone_calls_per_step"),
        ((None, "generate", "steps", 1), "backbone_call_method"),
        (("denoise", b"generate", "steps", 1), "pipe_call_method"),
        (("denoise", "generate", 3, 1), "step_argument"),
    ],
)
def test_configure_checks_its_argument_types(arguments, name):
    denoiser = Denoiser()
    driver = CustomDriver(IntervalSchedule(), ReuseMode())
    method, pipe_method, step_argument, calls = arguments
    with pytest.raises(TypeError, match=name):
        driver.configure(denoiser, method, Pipeline(denoiser), pipe_method, step_argument, calls)
    assert not hasattr(driver, "pipe") and not driver.configured


def test_configure_enables_and_disable_restores():
    driver, pipe, denoiser = configured()
    generate, denoise = driver.pipe_call, driver.backbone_call
    assert driver.configured and driver.enabled and driver.num_backbone_calls == 1
    assert pipe.generate == driver._wrapped_pipe_call and denoiser.denoise == driver._wrapped_backbone_call
    driver.disable()
    assert pipe.generate == generate and denoiser.denoise == denoise and driver.schedule.num_steps == 42
    driver.enable()
    assert pipe.generate == driver._wrapped_pipe_call


def test_a_layer_removed_from_under_the_wrapper_leaves_the_driver_whole():
    """A hooking library's layer on the backbone before the driver, removed after it by assigning back what it
    wrapped (as accelerate's hook removal does): the driver's wrapper goes back over what is there now."""
    denoiser = Denoiser()
    own = denoiser.denoise
    denoiser.denoise = functools.wraps(own)(lambda *args, **kwargs: own(*args, **kwargs))
    pipe = Pipeline(denoiser)
    driver = CustomDriver(FixedSchedule([1, 0, 1, 0]), ReuseMode())
    driver.configure(denoiser, "denoise", pipe, "generate", "steps", 1)
    denoiser.denoise = own
    outputs = pipe.generate(steps=4)
    assert denoiser.calls == 2 and outputs[1] == outputs[0]
    driver.disable()
    assert vars(denoiser)["denoise"] is own


def test_two_calls_per_step_take_alternating_slots():
    schedule = FixedSchedule([1, 0, 1, 0])
    driver, pipe, denoiser = configured(schedule, RecordingMode(), calls=2)
    outputs = pipe.generate(steps=4)
    assert denoiser.calls == 4 and (driver.step, driver.cache_index) == (4, 0)
    for slot in (0, 1):
        puts = [(kw["step"], kw["noise_pred"]) for name, kw in driver.cache_list[slot].calls if name == "put"]
        gets = [kw["step"] for name, kw in driver.cache_list[slot].calls if name == "get"]
        assert [step for step, _ in puts] == [0, 2] and gets == [1, 3]
        assert outputs[2 + slot][0] is puts[0][1]  # step 1 serves the slot's own prediction
    assert [h["step"] for kind, h in schedule.hooks if kind == "before"] == [0, 1, 2, 3]
    # A backbone call after the run's last step, without a new pipeline call, starts again.
    denoiser.denoise(torch.zeros(1))
    assert (driver.step, driver.cache_index) == (0, 1)


def test_runs_take_their_step_count_from_the_keyword():
    driver, pipe, _ = configured(IntervalSchedule())
    pipe.generate(steps=28)
    assert driver.pipe_num_steps == 28 and driver.schedule.num_steps == 28
    pipe.generate(steps=50)
    assert driver.schedule.num_steps == 50
    with pytest.raises(ValueError, match=r"^The argument steps was not found in the kwargs of the pipe call\.$"):
        pipe.generate(None, 10)
    assert driver.schedule.num_steps == 1  # reset before the refusal
    for bad in (28.0, True):
        with pytest.raises(TypeError):
            pipe.generate(steps=bad)


def test_output_form_follows_the_last_computed_call():
    for as_tuple in (True, False):
        driver, pipe, denoiser = configured(FixedSchedule([1, 0]))
        denoiser.as_tuple = as_tuple
        computed, served = pipe.generate(steps=2)
        assert isinstance(served, tuple) is as_tuple and isinstance(computed, tuple) is as_tuple
        assert (served[0] if as_tuple else served) is driver.cache_list[0].cache


def test_latent_lookup():
    driver = CustomDriver(IntervalSchedule(), ReuseMode())
    a = torch.ones(1)
    assert driver._extract_latent("not a tensor", hidden_states=a) == "not a tensor"
    assert driver._extract_latent(hidden_states=a) is a
    empty = driver._extract_latent(other=a)
    assert isinstance(empty, torch.Tensor) and empty.numel() == 0


def test_a_call_without_latent_is_refused_by_the_adaptive_schedule():
    # The schedule must see no latent, not an empty tensor whose change measures are NaN.
    driver, pipe, denoiser = configured(ThresholdSchedule(), with_latent=False)
    with pytest.raises(ValueError, match="^Model does not support adaptive caching$"):
        pipe.generate(steps=8)
    assert denoiser.calls == 0 and driver.schedule.prev_latents == []


def test_a_call_without_latent_runs_under_a_fixed_schedule():
    schedule = FixedSchedule([1, 0, 1])
    driver, pipe, denoiser = configured(schedule, with_latent=False)
    outputs = pipe.generate(steps=3)
    assert denoiser.calls == 2 and outputs[1] == outputs[0]
    assert all(h["latent"] is None for _, h in schedule.hooks)


class EverySlot:
    """A `cache_list` that answers any slot, so that slots far beyond 100 reach the counters' arithmetic."""

    def __init__(self):
        self.mode = ReuseMode()

    def __getitem__(self, index):
        return self.mode


def advance_once(cache_index, calls):
    """One backbone call from the slot `cache_index` with `calls` calls per step: the slot, step and calls per
    step afterwards, or the error (text)."""
    driver, _, denoiser = configured(FixedSchedule([1]), calls=calls)
    driver._reset(1)
    driver.cache_list, driver.cache_index = EverySlot(), cache_index
    return outcome(lambda: denoiser.denoise(torch.zeros(1)) and (driver.cache_index, driver.step,
                                                                  driver.num_backbone_calls))


@pytest.mark.parametrize(
    "cache_index, calls, isolated",
    [
        (0, 0, True),  # ZeroDivisionError, never SIGFPE
        (2**63 - 1, -1, True),  # 2**63 % -1: C++'s LLONG_MIN % -1 traps
        (2**63 - 1, 3, False),
        (2**62 + 1, 2**62 + 2, False),
        (10**30, 7, False),
        (3, -2, False),
        (0, -(2**63), False),
        (5, 10**30, False),
    ],
)
def test_slot_counters_of_any_size_advance_as_python_computes(cache_index, calls, isolated):
    def python(index=cache_index):
        index = (index + 1) % calls
        return index, int(index == 0), calls

    got = outcome_in_child("drivers.test_custom_driver", "advance_once", cache_index, calls) if isolated \
        else advance_once(cache_index, calls)
    assert got == outcome(python)
