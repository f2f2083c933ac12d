"""The deprecated Taylor cachers: the warning and where it points, the schedule builder and driver
they hand on, and the cache-order lookup by pipeline and scheduler class names."""

import functools
import sys
import types
import warnings

import pytest

import veltix.algorithms.caching.taylor_interval_caching as taylor_interval
import veltix.algorithms.caching.taylor_speed_caching as taylor_speed

INTERVAL_WARNING = (
    "`taylor_interval_caching` is deprecated and will be removed in future versions.Please use the "
    "`periodic` cacher with cache_mode='taylor' instead."
)
SPEED_WARNING = (
    "`taylor_speed_caching` is deprecated and will be removed in future versions.Please use the "
    "`auto` cacher with cache_mode='taylor' instead."
)


class View(dict):
    def __init__(self, log, **values):
        super().__init__(values)
        self.log = log

    def __getitem__(self, key):
        self.log.append(key)
        return super().__getitem__(key)


class Recorded:
    """Stands in for `TaylorStepDriver`: remembers its arguments and its `enable` calls."""

    def __init__(self, *args):
        self.args, self.enabled = args, 0

    def enable(self):
        self.enabled += 1


def pipeline(pipe_name, scheduler_name):
    """An object of class `pipe_name` whose `scheduler` is of class `scheduler_name`."""
    pipe = type(pipe_name, (), {})()
    pipe.scheduler = type(scheduler_name, (), {})()
    pipe.transformer = "backbone"
    return pipe


def test_deprecation_warning_points_at_the_caller_before_anything_else():
    for module, message in [(taylor_interval, INTERVAL_WARNING), (taylor_speed, SPEED_WARNING)]:
        cacher = getattr(module, "TaylorCacher", None) or module.TaylorAutoCacher
        model = object()  # no backbone: the application fails after warning
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            line = sys._getframe().f_lineno + 2
            with pytest.raises(ValueError, match="Cannot find the denoiser"):
                cacher()._apply(model, {})
        assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, message)]
        assert (caught[0].filename, caught[0].lineno) == (__file__, line)


def test_taylor_binds_the_interval_builder_and_attaches_the_driver(monkeypatch):
    monkeypatch.setattr(taylor_interval, "TaylorStepDriver", Recorded)
    log, model = [], pipeline("FluxPipeline", "FlowMatchEulerDiscreteScheduler")
    view = View(log, cache_interval=3, start_step=0, max_order=4)
    with pytest.warns(DeprecationWarning):
        assert taylor_interval.TaylorCacher()._apply(model, view) is model

    driver = model.step_driver
    assert isinstance(driver, Recorded) and driver.enabled == 1
    assert log == ["cache_interval", "start_step", "max_order"]
    pipe, backbone, builder, max_order = driver.args
    assert (pipe, backbone, max_order) == (model, "backbone", 4)
    assert isinstance(builder, functools.partial) and builder.args == ()
    assert builder.func is taylor_interval.create_interval_schedule
    assert builder.keywords == {"cache_interval": 3, "start_step": 0}
    assert builder(10) == [1, 0, 0, 1, 0, 0, 1, 0, 0, 1]


def test_taylor_auto_hands_on_the_very_table_entry(monkeypatch):
    monkeypatch.setattr(taylor_speed, "TaylorStepDriver", Recorded)
    orders = {4: [2, 1, 3]}
    cacher = taylor_speed.TaylorAutoCacher()
    looked_up = []
    cacher.get_cache_orders = lambda model: looked_up.append(model) or orders
    log, model = [], pipeline("FluxPipeline", "FlowMatchEulerDiscreteScheduler")
    with pytest.warns(DeprecationWarning):
        assert cacher._apply(model, View(log, speed_factor=0.5, max_order=1)) is model

    pipe, backbone, builder, max_order = model.step_driver.args
    assert looked_up == [model] and log == ["speed_factor", "max_order"]
    assert builder.func is taylor_speed.create_speed_target_schedule
    assert builder.keywords["speed_factor"] == 0.5 and builder.keywords["cache_orders"] is orders
    assert builder(4) == [1, 0, 0, 1]


# A set of fidelity tables for the lookups: pipeline -> scheduler -> step count -> order.
A, B, C = {28: [1]}, {50: [2]}, {25: [3]}
TABLES = {
    "FIDELITY_CACHE_ORDERS": {
        "FluxPipeline": {"FlowMatchEulerDiscreteScheduler": A},
        "StableDiffusionXLPipeline": {"EulerDiscreteScheduler": B, "DDIMScheduler": C},
    },
    "FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL": {
        "FluxPipeline": "FlowMatchEulerDiscreteScheduler",
        "StableDiffusionXLPipeline": "EulerDiscreteScheduler",
    },
    "FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER": {
        "FlowMatchEulerDiscreteScheduler": "FluxPipeline",
        "EulerDiscreteScheduler": "StableDiffusionXLPipeline",
        "DDIMScheduler": "StableDiffusionXLPipeline",
        "PNDMScheduler": "StableDiffusionPipeline",  # a pipeline without orders
    },
}


@pytest.mark.parametrize(
    "pipe, scheduler, expected",
    [
        ("StableDiffusionXLPipeline", "DDIMScheduler", C),  # both listed
        ("FluxPipeline", "DDIMScheduler", A),  # the pipeline's default scheduler
        ("WanPipeline", "FlowMatchEulerDiscreteScheduler", A),  # the scheduler's own pipeline
        ("WanPipeline", "DDIMScheduler", C),
        ("WanPipeline", "UniPCMultistepScheduler", B),  # the fixed Euler fallback
        ("WanPipeline", "PNDMScheduler", B),  # its own pipeline has no orders: Euler fallback
    ],
)
def test_cache_order_lookup(monkeypatch, pipe, scheduler, expected):
    for name, table in TABLES.items():
        monkeypatch.setattr(taylor_speed, name, table)
    assert taylor_speed.TaylorAutoCacher().get_cache_orders(pipeline(pipe, scheduler)) is expected


def test_cache_order_lookup_uses_the_class_own_name(monkeypatch):
    for name, table in TABLES.items():
        monkeypatch.setattr(taylor_speed, name, table)
    cacher = taylor_speed.TaylorAutoCacher()
    pipe = type("MyFlux", (type("FluxPipeline", (), {}),), {})()
    pipe.scheduler = type("DDIMScheduler", (), {})()
    assert cacher.get_cache_orders(pipe) is C  # as "FluxPipeline" it would get A
    with pytest.raises(AttributeError):  # no scheduler: fails before any table is read
        cacher.get_cache_orders(object())


def test_model_check_accepts_unet_or_transformer_pipelines_only(monkeypatch, sd_pipe, flux_pipe):
    comfy = types.ModuleType("comfy.model_base")
    comfy.Model = type("Model", (), {"__module__": "comfy.model_base"})
    for cls in (taylor_interval.TaylorCacher, taylor_speed.TaylorAutoCacher):
        assert cls().model_check_fn(sd_pipe) is True and cls().model_check_fn(flux_pipe) is True
        assert cls().model_check_fn(comfy.Model()) is False
    asked = []
    monkeypatch.setattr(taylor_interval, "is_unet_pipeline", lambda m: asked.append("unet") or 1)
    monkeypatch.setattr(taylor_interval, "is_transformer_pipeline", lambda m: asked.append("t"))
    assert taylor_interval.TaylorCacher().model_check_fn(None) is True and asked == ["unet"]
