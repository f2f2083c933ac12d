"""How the periodic, adaptive and auto cachers read their configuration and drive the factories:
call order, keywords, the attached driver, the model check. The factories are faked."""

import pytest

import veltix.algorithms.caching.interval_caching as interval_caching
import veltix.algorithms.caching.speed_caching as speed_caching
import veltix.algorithms.caching.threshold_caching as threshold_caching


class View(dict):
    """A configuration view that logs every read."""

    def __init__(self, log, **values):
        super().__init__(values)
        self.log = log

    def __getitem__(self, key):
        self.log.append(("read", key))
        return super().__getitem__(key)


class Driver:
    def __init__(self, log):
        self.log = log

    def enable(self):
        self.log.append("enable")


class Scheduler:
    pass


class Pipe:
    def __init__(self):
        self.scheduler = Scheduler()


@pytest.fixture
def log():
    return []


@pytest.fixture
def fake_factories(monkeypatch, log):
    """Replace the factories a cacher module reads at call time; returns the fake driver."""
    driver = Driver(log)

    def install(module):
        def create_schedule(**kwargs):
            log.append(("schedule", list(kwargs.items())))
            return "schedule"

        monkeypatch.setattr(module, "create_schedule", create_schedule)
        monkeypatch.setattr(module, "create_cache", lambda name: log.append(("cache", name)) or "cache")
        monkeypatch.setattr(
            module,
            "create_step_driver",
            lambda *args: log.append(("driver", args[1:])) or driver,
        )
        return driver

    return install


@pytest.mark.parametrize(
    "module, cls, name, first, second",
    [
        (interval_caching, interval_caching.PeriodicCacher, "periodic",
         ("cache_interval", 3), ("start_step", 0)),
        (threshold_caching, threshold_caching.AdaptiveCacher, "adaptive",
         ("threshold", 0.05), ("max_skip_steps", 2)),
    ],
)
def test_schedule_first_then_cache_mode_then_driver(
    fake_factories, log, module, cls, name, first, second
):
    driver = fake_factories(module)
    view = View(log, **dict([first, second]), cache_mode="ab", custom_model=True)
    model = Pipe()

    assert cls()._apply(model, view) is model
    assert model.step_driver is driver
    assert log == [
        ("read", first[0]),
        ("read", second[0]),
        ("schedule", [("schedule_name", name), first, second]),
        ("read", "cache_mode"),
        ("cache", "ab"),
        ("read", "custom_model"),
        ("driver", ("schedule", "cache", True)),
        "enable",
    ]


@pytest.mark.parametrize("diffusers", [True, False])
def test_auto_builds_the_cache_mode_first_and_names_diffusers_pipelines(
    fake_factories, log, monkeypatch, diffusers
):
    driver = fake_factories(speed_caching)
    monkeypatch.setattr(speed_caching, "is_diffusers_model", lambda model: diffusers)
    view = View(
        log, speed_factor=0.25, cache_mode="midpoint", objective="quality", custom_model=False
    )
    model = Pipe()

    assert speed_caching.AutoCacher()._apply(model, view) is model
    assert model.step_driver is driver
    names = [("model_name", "Pipe"), ("scheduler_name", "Scheduler")] if diffusers else []
    assert log == [
        ("read", "cache_mode"),
        ("cache", "midpoint"),
        ("read", "speed_factor"),
        ("read", "objective"),
        ("read", "cache_mode"),
        ("schedule", [("schedule_name", "auto"), *names, ("speed_factor", 0.25),
                      ("objective", "quality"), ("cache_mode", "midpoint")]),
        ("read", "custom_model"),
        ("driver", ("schedule", "cache", False)),
        "enable",
    ]


def test_a_failing_step_attaches_no_driver(fake_factories, log):
    fake_factories(interval_caching)
    model = Pipe()
    with pytest.raises(KeyError):
        interval_caching.PeriodicCacher()._apply(model, View(log, cache_interval=2, start_step=2))
    assert ("schedule", [("schedule_name", "periodic"), ("cache_interval", 2), ("start_step", 2)]) in log
    assert not hasattr(model, "step_driver")


def test_auto_speed_factor_zero_fails_before_a_driver_is_attached(log):
    """The real schedule refuses 0.0 (which is why the declared range starts above it)."""
    view = View(log, speed_factor=0.0, cache_mode="default", objective="fidelity", custom_model=False)
    model = Pipe()
    with pytest.raises(ValueError, match="must be between 0.0 and 1.0"):
        speed_caching.AutoCacher()._apply(model, view)
    assert not hasattr(model, "step_driver")


@pytest.mark.parametrize(
    "module, cls",
    [
        (interval_caching, interval_caching.PeriodicCacher),
        (threshold_caching, threshold_caching.AdaptiveCacher),
        (speed_caching, speed_caching.AutoCacher),
    ],
)
@pytest.mark.parametrize(
    "answers, asked, expected",
    [
        ((True, True, True), ["is_unet_pipeline"], True),
        ((False, 1, True), ["is_unet_pipeline", "is_transformer_pipeline"], True),
        ((0, None, "comfy"), ["is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"], True),
        ((False, False, []), ["is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"], False),
    ],
)
def test_model_check_asks_in_order_until_one_holds(monkeypatch, module, cls, answers, asked, expected):
    calls = []
    model = object()
    for name, answer in zip(["is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"], answers):
        monkeypatch.setattr(
            module, name, lambda m, name=name, answer=answer: calls.append((name, m)) or answer
        )
    assert cls().model_check_fn(model) is expected
    assert calls == [(name, model) for name in asked]
