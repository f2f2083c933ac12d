"""Name dispatch of the cache-mode, schedule and driver factories, with stand-in classes."""

import sys
import types

import pytest

from veltix.algorithms.caching.helper.factory import create_step_driver
from veltix.algorithms.caching.mode.factory import create_cache
from veltix.algorithms.caching.schedule.factory import create_schedule

PACKAGE = "veltix.algorithms.caching"


class Recorded:
    """Remembers the arguments it was built with."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs


@pytest.fixture
def fake_modules(monkeypatch):
    """Install fake deliverable modules: fake_modules("mode.midpoint", MidpointCache=cls)."""

    def install(name, **members):
        module = types.ModuleType(f"{PACKAGE}.{name}")
        module.__dict__.update(members)
        monkeypatch.setitem(sys.modules, module.__name__, module)

    return install


@pytest.fixture
def fake_modes(fake_modules):
    classes = {
        name: type(name, (Recorded,), {})
        for name in ("ReuseMode", "TaylorMode", "LinearMultistepMode", "MidpointCache")
    }
    fake_modules("mode.reuse_mode", ReuseMode=classes["ReuseMode"])
    fake_modules("mode.taylor_mode", TaylorMode=classes["TaylorMode"])
    fake_modules("mode.linear_multistep_mode", LinearMultistepMode=classes["LinearMultistepMode"])
    fake_modules("mode.midpoint", MidpointCache=classes["MidpointCache"])
    return classes


@pytest.mark.parametrize(
    "name, class_name, kwargs",
    [
        ("default", "ReuseMode", {}),
        ("taylor", "TaylorMode", {}),
        ("ab", "LinearMultistepMode", {"method_type": "ab"}),
        ("bdf", "LinearMultistepMode", {"method_type": "bdf"}),
        ("midpoint", "MidpointCache", {}),
    ],
)
def test_create_cache_builds_a_new_mode_per_call(fake_modes, name, class_name, kwargs):
    first, second = create_cache(name), create_cache(name)
    assert type(first) is fake_modes[class_name] and first is not second
    assert first.args == () and first.kwargs == kwargs


@pytest.mark.parametrize("name", ["midpoints", "", None, "Default"])
def test_create_cache_refuses_unknown_names(name):
    with pytest.raises(ValueError, match="Unknown cache mode"):
        create_cache(name)


class FakeInterval(Recorded):
    def __init__(self, start_step=2, cache_interval=2):
        super().__init__(start_step=start_step, cache_interval=cache_interval)


class FakeThreshold(Recorded):
    def __init__(self, threshold=0.01, *, max_skip_steps=4):
        super().__init__(threshold=threshold, max_skip_steps=max_skip_steps)


class FakeSpeedTarget(Recorded):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)


@pytest.fixture
def fake_schedules(fake_modules):
    fake_modules("schedule.interval_schedule", IntervalSchedule=FakeInterval)
    fake_modules("schedule.threshold_schedule", ThresholdSchedule=FakeThreshold)
    fake_modules("schedule.speed_target_schedule", SpeedTargetSchedule=FakeSpeedTarget)


@pytest.mark.parametrize(
    "args, kwargs, cls, built_with",
    [
        (("periodic",), {}, FakeInterval, {"start_step": 2, "cache_interval": 2}),
        # undeclared keywords (another schedule's, or a driver's settings) are left out
        (
            (),
            {"schedule_name": "periodic", "cache_interval": 3, "start_step": 0, "threshold": 0.1},
            FakeInterval,
            {"start_step": 0, "cache_interval": 3},
        ),
        (
            (),
            {"schedule_name": "adaptive", "threshold": 0.05, "max_skip_steps": 2, "start_step": 1},
            FakeThreshold,
            {"threshold": 0.05, "max_skip_steps": 2},
        ),
        # a constructor taking arbitrary keywords receives them all
        (
            ("auto",),
            {"model_name": "FluxPipeline", "speed_factor": 0.4},
            FakeSpeedTarget,
            {"model_name": "FluxPipeline", "speed_factor": 0.4},
        ),
    ],
)
def test_create_schedule_passes_the_declared_keywords(
    fake_schedules, args, kwargs, cls, built_with
):
    schedule = create_schedule(*args, **kwargs)
    assert type(schedule) is cls and schedule.kwargs == built_with


def test_create_schedule_refuses_unknown_names_and_passes_errors_out(fake_modules):
    with pytest.raises(ValueError, match="Unknown schedule"):
        create_schedule("interval")

    class Failing:
        def __init__(self, start_step=2):
            raise ValueError("The parameter `start_step` must be non-negative.")

    fake_modules("schedule.interval_schedule", IntervalSchedule=Failing)
    with pytest.raises(ValueError, match="must be non-negative"):
        create_schedule("periodic", start_step=-1)


@pytest.fixture
def fake_drivers(fake_modules, fake_modes):
    drivers = {
        name: type(name, (Recorded,), {})
        for name in ("CustomDriver", "MidpointDriver", "DiffusersDriver")
    }
    fake_modules("helper.custom_driver", CustomDriver=drivers["CustomDriver"])
    fake_modules("helper.midpoint_driver", MidpointDriver=drivers["MidpointDriver"])
    fake_modules("helper.diffusers_driver", DiffusersDriver=drivers["DiffusersDriver"])
    return drivers


def test_create_step_driver_dispatch(fake_drivers, fake_modes, flux_pipe, sd_pipe):
    schedule = object()
    reuse, midpoint = fake_modes["ReuseMode"](), fake_modes["MidpointCache"]()

    driver = create_step_driver(flux_pipe, schedule, reuse, False)
    assert type(driver) is fake_drivers["DiffusersDriver"]
    assert driver.args == (schedule, reuse, flux_pipe, flux_pipe.transformer)

    driver = create_step_driver(sd_pipe, schedule, midpoint, False)
    assert type(driver) is fake_drivers["MidpointDriver"]
    assert driver.args == (schedule, midpoint, sd_pipe, sd_pipe.unet)

    # a custom model needs no denoiser: its caller configures the driver by hand
    driver = create_step_driver(object(), schedule, midpoint, True)
    assert type(driver) is fake_drivers["CustomDriver"] and driver.args == (schedule, midpoint)

    with pytest.raises(ValueError, match="denoiser"):
        create_step_driver(object(), schedule, reuse, False)
