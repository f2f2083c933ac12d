"""StepDriver: step and call-slot counting, compute or serve, switching on and off, reconfiguration."""
import pytest
import torch

from drivers.doubles import FixedSchedule, RecordingMode
from veltix.algorithms.caching.helper.step_driver import StepDriver
from veltix.algorithms.caching.mode.reuse_mode import ReuseMode
from veltix.algorithms.caching.mode.taylor_mode import TaylorMode
from veltix.algorithms.caching.schedule.interval_schedule import IntervalSchedule
from veltix.algorithms.caching.schedule.step_schedule import StepSchedule

MODES = "['default', 'taylor', 'ab', 'bdf']"


class Backbone:
    """Doubles its latent (first positional argument, else `hidden_states`); counts its calls."""

    def __init__(self):
        self.calls = 0

    def forward(self, *args, hidden_states=None, **kwargs):
        self.calls += 1
        return (args[0] if args else hidden_states) * 2


class Driver(StepDriver):
    """The smallest concrete driver: the test sets the step count."""

    num_steps = 3

    def _get_num_steps(self, *args, **kwargs):
        return self.num_steps


def latent(value):
    return torch.full((2,), float(value))


@pytest.fixture
def backbone():
    return Backbone()


def make(backbone, schedule=None, cache=None):
    schedule = FixedSchedule() if schedule is None else schedule
    driver = Driver(schedule, ReuseMode() if cache is None else cache, backbone, "forward")
    driver.enable()
    return driver


def state(driver):
    return driver.step, driver.cache_index, driver.num_backbone_calls_per_step, driver.is_first_step


def test_new_driver():
    backbone, cache = Backbone(), ReuseMode()
    driver = Driver(IntervalSchedule(), cache, backbone, "forward")
    assert state(driver) == (0, 0, 1, False) and driver.previous_latent is None and not driver.enabled
    assert driver.backbone_call == backbone.forward and driver.call_method == "forward"
    assert "forward" not in vars(backbone)
    modes = driver.cache_list
    assert len(modes) == 100 and len({id(m) for m in modes}) == 100 and cache not in modes
    modes[0].put(torch.ones(1))
    assert modes[1].cache is None and cache.cache is None
    with pytest.raises(TypeError):
        StepDriver(IntervalSchedule(), cache, backbone, "forward")  # abstract
    with pytest.raises(TypeError, match="call_method"):
        Driver(IntervalSchedule(), cache, backbone, b"forward")
    with pytest.raises(AttributeError):
        Driver(IntervalSchedule(), cache, backbone, "run")


def test_two_calls_per_step_trace(backbone):
    schedule = FixedSchedule()
    driver = make(backbone, schedule)
    expected = [  # after each call: step, cache_index, calls per step, is_first_step
        (0, 1, 1, True), (0, 2, 2, True), (1, 1, 2, False), (2, 2, 2, False), (2, 1, 2, False), (3, 2, 2, False),
        (0, 1, 1, True),  # the next run: `step` reached the schedule's length, so the driver resets
    ]
    for call, value in enumerate([0, 0, 1, 1, 2, 2, 5]):
        backbone.forward(latent(value))
        assert state(driver) == expected[call], call
    before = [h["step"] for kind, h in schedule.hooks if kind == "before"]
    assert before == [0, 1, 2, 0]  # once per step, at its first call


def test_one_call_per_step_uses_slot_zero(backbone):
    cache = RecordingMode()
    driver = make(backbone, FixedSchedule([1, 1, 1]), cache)
    for value in range(3):
        backbone.forward(latent(value))
    puts = [(kw["step"], driver.cache_list.index(m)) for m in driver.cache_list for name, kw in m.calls if name == "put"]
    assert puts == [(0, 0), (1, 0), (2, 0)] and driver.step == 3


def test_compute_and_served_calls_hand_on_exact_keywords(backbone):
    schedule = FixedSchedule([1, 0, 1])
    driver = make(backbone, schedule, RecordingMode())
    a, b = latent(1), latent(2)
    computed = backbone.forward(a)
    served = backbone.forward(b)
    assert backbone.calls == 1 and torch.equal(computed, a * 2) and served is computed
    calls = [c for c in driver.cache_list[0].calls if c[0] != "reset"]
    assert [name for name, _ in calls] == ["put", "get"]
    (_, put), (_, get) = calls
    assert set(put) == {"noise_pred", "step", "schedule", "latent"} and set(get) == {"step", "latent", "schedule"}
    assert put["latent"] is a and get["latent"] is b and (put["step"], get["step"]) == (0, 1)
    assert put["schedule"] == get["schedule"] == [1, 0, 1]
    assert put["schedule"] is not schedule.schedule and get["schedule"] is not put["schedule"]
    after = [h for kind, h in schedule.hooks if kind == "after"]
    assert after[0]["noise_pred"] is computed and after[1]["noise_pred"] is served


def test_a_hook_that_clears_the_entry_serves_that_call(backbone):
    class Clearing(FixedSchedule):
        def adapt_before_step(self, step, latent=None, **kwargs):
            if step == 1:
                self.schedule[step] = 0

    make(backbone, Clearing([1, 1, 1]))
    backbone.forward(latent(0))
    assert torch.equal(backbone.forward(latent(1)), latent(0) * 2) and backbone.calls == 1


def test_latent_lookup(backbone):
    driver = make(backbone)
    seen = []
    driver._is_first_backbone_call_in_step = lambda lat: seen.append(lat) or True
    a, b = latent(1), latent(2)
    backbone.forward(a, hidden_states=b)  # the first positional argument wins
    backbone.forward(hidden_states=b)
    assert seen == [a, b]
    counters = state(driver)
    with pytest.raises(ValueError, match=r"^Model does not support caching\.$"):
        backbone.forward(other=a)
    assert backbone.calls == 2 and state(driver) == counters


# The operations each backbone call looks up on the driver, with how often the run below calls them.
PER_CALL = {
    "_extract_latent": 7,
    "_is_first_backbone_call_in_step": 7,
    "_update_state": 7,
    "_compute_step": 5,
    "_unpack_noise_pred": 5,
    "_pack_noise_pred": 7,
}


def traced_run(driver_class, backbone):
    """Two calls per step over [compute, serve, compute], then the next run's first call."""
    driver = driver_class(FixedSchedule([1, 0, 1]), ReuseMode(), backbone, "forward")
    driver.enable()
    return driver, [(backbone.forward(latent(v)).tolist(), state(driver)) for v in [0, 0, 1, 1, 2, 2, 5]]


@pytest.mark.parametrize("where", ["instance", "subclass", "base class"])
@pytest.mark.parametrize("name", list(PER_CALL))
def test_per_call_operations_reach_every_override(name, where, monkeypatch):
    _, expected = traced_run(Driver, Backbone())
    original = getattr(Driver, name)
    seen = []

    def recording(self, *args, **kwargs):
        seen.append(args)
        return original(self, *args, **kwargs)

    driver_class = Driver
    if where == "subclass":
        driver_class = type("Overriding", (Driver,), {name: recording})
    elif where == "base class":
        monkeypatch.setattr(StepDriver, name, recording)
    if where == "instance":
        driver = Driver(FixedSchedule([1, 0, 1]), ReuseMode(), backbone := Backbone(), "forward")
        setattr(driver, name, lambda *args, **kwargs: recording(driver, *args, **kwargs))
        driver.enable()
        got = [(backbone.forward(latent(v)).tolist(), state(driver)) for v in [0, 0, 1, 1, 2, 2, 5]]
    else:
        _, got = traced_run(driver_class, Backbone())
    assert got == expected and len(seen) == PER_CALL[name]


class PlainSchedule(StepSchedule):
    """Entries [1, 0, 1]; every other operation is the base class's own."""

    def rescale(self, num_steps, **kwargs):
        self.schedule = ([1, 0, 1] + [1] * num_steps)[:num_steps]


# What the run of `traced_run` asks of its schedule and of its cache modes, with how often: the driver runs
# these classes' own code directly, so every override must still be reached. (class, name, kind, calls)
SCHEDULE_AND_MODE_CALLS = [
    (StepSchedule, "num_steps", "property", 7),
    (StepSchedule, "copy", "property", 7),  # one per put and get, also where the reuse mode would not read it
    (StepSchedule, "__getitem__", "operator", 7),
    (StepSchedule, "get_iter", "method", 7),
    (StepSchedule, "adapt_before_step", "method", 4),
    (StepSchedule, "adapt_after_step", "method", 4),
    (ReuseMode, "put", "method", 5),
    (ReuseMode, "get", "method", 2),
]


@pytest.mark.parametrize(
    "cls, name, kind, calls, where",
    [
        pytest.param(*case, where, id=f"{case[1]}-{where}")
        for case in SCHEDULE_AND_MODE_CALLS
        for where in ["instance", "subclass", "base class"]
        if where != "instance" or case[2] == "method"  # Python reads properties and operators on the class
    ],
)
def test_schedule_and_mode_operations_reach_every_override(cls, name, kind, calls, where, monkeypatch):
    def run(schedule, mode):
        backbone = Backbone()
        driver = Driver(schedule, mode, backbone, "forward")
        driver.enable()
        return [(backbone.forward(latent(v)).tolist(), state(driver)) for v in [0, 0, 1, 1, 2, 2, 5]]

    expected = run(PlainSchedule(), ReuseMode())
    original = cls.__dict__[name]
    seen = []
    if kind == "property":
        override = property(lambda self: seen.append(name) or original.__get__(self))
    else:
        def override(self, *args, **kwargs):
            seen.append(args or kwargs)
            return original(self, *args, **kwargs)

    schedule_class, mode_class = PlainSchedule, ReuseMode
    if where == "subclass":
        subclass = type("Overriding", (PlainSchedule if cls is StepSchedule else ReuseMode,), {name: override})
        schedule_class, mode_class = (subclass, mode_class) if cls is StepSchedule else (schedule_class, subclass)
    elif where == "base class":
        monkeypatch.setattr(cls, name, override)
    schedule, mode = schedule_class(), mode_class()
    if where == "instance":
        target = schedule if cls is StepSchedule else mode
        if cls is ReuseMode:  # the driver's modes are deep copies of the one it is given
            monkeypatch.setattr("veltix.algorithms.caching.helper.step_driver.deepcopy", lambda m: m)
        setattr(target, name, lambda *args, **kwargs: override(target, *args, **kwargs))
    assert run(schedule, mode) == expected and len(seen) == calls


def test_own_schedule_operations_keep_their_checks_and_errors(backbone):
    driver = make(backbone, PlainSchedule())
    backbone.forward(latent(0))
    driver.step = True  # a bool is no step for the schedule's hooks and indexing
    with pytest.raises(TypeError):
        backbone.forward(latent(1))
    driver.step = 1
    entries = driver.schedule.schedule = (1, 0, 1)  # any sequence is copied to a list
    recorded = driver.cache_list[1] = RecordingMode()
    backbone.forward(latent(1))
    backbone.forward(latent(1))
    assert recorded.calls[-1][1]["schedule"] == [1, 0, 1] and driver.schedule.schedule is entries
    del driver.schedule.schedule
    with pytest.raises(AttributeError, match="schedule"):
        backbone.forward(latent(2))


def test_non_tensor_output_is_refused(backbone):
    driver = make(backbone)
    with pytest.raises(ValueError, match=r"^Noise prediction is not a tensor\.$"):
        backbone.forward([1.0])
    assert driver.cache_list[0].cache is None and driver.cache_index == 0


def test_step_count_change_mid_run_resets(backbone):
    driver = make(backbone, cache=RecordingMode())
    backbone.forward(latent(0))
    backbone.forward(latent(1))
    driver.num_steps = 5
    backbone.forward(latent(2))
    assert driver.schedule.num_steps == 5 and driver.step == 0 and driver.is_first_step


def test_more_than_one_hundred_calls_in_a_step(backbone):
    driver = make(backbone)
    for _ in range(100):
        backbone.forward(latent(0))
    with pytest.raises(IndexError):
        backbone.forward(latent(0))
    assert driver.cache_index == 100 and backbone.calls == 101  # compute step: the backbone ran first


def test_enable_and_disable(backbone):
    original = backbone.forward
    driver = Driver(FixedSchedule(), ReuseMode(), backbone, "forward")
    driver.disable()  # never enabled: no reset either
    assert driver.schedule.num_steps == 0
    driver.enable()
    driver.enable()
    assert backbone.forward == driver._wrapped_backbone_call and driver.enabled
    backbone.forward(latent(0))
    driver.disable()
    assert backbone.forward == original and not driver.enabled
    assert state(driver) == (0, 0, 1, False) and driver.schedule.num_steps == 42
    assert driver.cache_list[0].cache is None
    # After disable and enable the saved callable still runs, whatever was installed in between.
    backbone.forward = lambda *a, **k: pytest.fail("not the saved callable")
    driver.enable()
    assert torch.equal(backbone.forward(latent(3)), latent(6))


def test_set_params_refuses_unknown_modes_before_changing_anything(backbone):
    driver = make(backbone)
    modes, schedule = driver.cache_list, driver.schedule
    with pytest.raises(ValueError) as refused:
        driver.set_params(cache_mode="midpoint", schedule="periodic")
    assert str(refused.value) == f"Switching to the cache mode midpoint is not supported. Use one of the following cache modes: {MODES}."
    with pytest.raises(TypeError, match="cache_mode"):
        driver.set_params(cache_mode=None)
    assert driver.cache_list is modes and driver.schedule is schedule


def test_set_params_switches_and_forwards(backbone):
    driver = make(backbone, cache=RecordingMode())
    driver.set_params(start_step=3)
    assert all(m.calls == [("set_params", {"start_step": 3})] for m in driver.cache_list)

    backbone.forward(latent(0))
    driver.set_params(cache_mode="taylor", schedule="periodic", start_step=1, max_order=1)
    modes = driver.cache_list
    assert len({id(m) for m in modes}) == 100 and all(isinstance(m, TaylorMode) for m in modes)
    assert modes[0].max_order == 1
    assert isinstance(driver.schedule, IntervalSchedule) and driver.schedule.start_step == 1
    assert driver.schedule.num_steps == 0 and driver.cache_index == 1  # nothing reset yet
    backbone.forward(latent(1))  # the empty schedule makes this call reset the driver
    assert driver.schedule.num_steps == 3 and driver.step == 0


def test_reset_requires_an_int(backbone):
    driver = make(backbone)
    for bad in (None, True, 3.0):
        with pytest.raises(TypeError):
            driver._reset(bad)
