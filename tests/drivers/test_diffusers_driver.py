"""DiffusersDriver end to end on the tiny FLUX and Stable Diffusion pipelines, entered through
`pipe.__call__` (as the host does) and as `pipe(...)`, which bypasses the instance's `__call__`."""
import gc
import weakref

import pytest
import torch
from fixtures.pipelines import flux_call_kwargs, sd_call_kwargs, tiny_flux_pipeline, tiny_sd_pipeline

from drivers.doubles import count_backbone
from veltix.algorithms.caching.helper.diffusers_driver import DiffusersDriver
from veltix.algorithms.caching.helper.factory import create_step_driver
from veltix.algorithms.caching.helper.step_driver import StepDriver
from veltix.algorithms.caching.mode.factory import create_cache
from veltix.algorithms.caching.mode.reuse_mode import ReuseMode
from veltix.algorithms.caching.schedule.interval_schedule import IntervalSchedule

PERIODIC_10 = [1, 1, 1, 0, 1, 0, 1, 0, 1, 1]


def flux_kwargs(steps, cfg=False, **kw):
    return flux_call_kwargs(steps, true_cfg=cfg, **kw)


def sd_kwargs(steps, cfg=False, **kw):
    return sd_call_kwargs(steps, guidance_scale=5.0 if cfg else 1.0, **kw)


# name -> (builder, call arguments, backbone attribute, backbone calls per step with guidance)
PIPELINES = {
    "flux": (tiny_flux_pipeline, flux_kwargs, "transformer", 2),  # true CFG: two calls
    "sd": (tiny_sd_pipeline, sd_kwargs, "unet", 1),  # batched CFG: one call with 2B rows
}
ENTRIES = {
    "pipe.__call__": lambda pipe, kwargs: pipe.__call__(**kwargs).images,
    "pipe(...)": lambda pipe, kwargs: pipe(**kwargs).images,
}


@pytest.fixture(params=list(PIPELINES))
def setup(request):
    build, kwargs, attribute, calls_with_cfg = PIPELINES[request.param]
    pipe = build()
    return pipe, getattr(pipe, attribute), kwargs, calls_with_cfg


@pytest.fixture
def build(setup):
    return tiny_flux_pipeline if hasattr(setup[0], "transformer") else tiny_sd_pipeline


@pytest.fixture(params=list(ENTRIES))
def run(request):
    return ENTRIES[request.param]


def cache(pipe, schedule=None):
    driver = create_step_driver(pipe, IntervalSchedule() if schedule is None else schedule, ReuseMode(), False)
    assert type(driver) is DiffusersDriver
    pipe.step_driver = driver
    driver.enable()
    return driver


@pytest.mark.parametrize("cfg", [False, True])
def test_periodic_defaults_compute_seven_of_ten_steps_per_slot(setup, run, cfg):
    pipe, backbone, kwargs, calls_with_cfg = setup
    slots = calls_with_cfg if cfg else 1
    counted = count_backbone(backbone)
    received = []
    backbone.register_forward_hook(lambda module, args, output: received.append(output[0]))
    driver = cache(pipe)
    for runs in (1, 2):  # the second run starts afresh
        out = run(pipe, kwargs(10, cfg))
        assert counted.calls == 7 * slots * runs and driver.schedule.schedule == PERIODIC_10
        assert out.isfinite().all()
    # Each slot serves its own last computed prediction (true CFG: conditional and unconditional apart).
    computed = [s for s, entry in enumerate(PERIODIC_10) if entry]
    for step in (3, 5, 7):
        last = computed.index(max(c for c in computed if c < step))
        for slot in range(slots):
            assert received[10 * slots + step * slots + slot] is counted.outputs[7 * slots + last * slots + slot]
    if slots == 2:
        assert not torch.equal(counted.outputs[0], counted.outputs[1])


def test_all_ones_schedule_is_bit_identical_to_uncached(setup, run):
    pipe, _, kwargs, _ = setup
    reference = run(pipe, kwargs(6, cfg=True))
    cache(pipe, IntervalSchedule(start_step=0, cache_interval=1))
    assert torch.equal(run(pipe, kwargs(6, cfg=True)), reference)


def test_runs_of_different_lengths_get_their_own_schedules(setup, build, run):
    pipe, _, kwargs, _ = setup
    driver = cache(pipe)
    outputs = {}
    for steps in (10, 4, 10):
        outputs.setdefault(steps, []).append(run(pipe, kwargs(steps)))
        expected = IntervalSchedule()
        expected.reset(steps)
        assert driver.schedule.schedule == expected.schedule
    # Nothing of an earlier run reaches a later one: each equals a run on a fresh pipeline.
    fresh = build()
    cache(fresh)
    assert torch.equal(run(fresh, kwargs(4)), outputs[4][0])
    assert torch.equal(outputs[10][0], outputs[10][1])


def test_disable_restores_the_very_originals(setup, run):
    pipe, backbone, kwargs, _ = setup
    reference = run(pipe, kwargs(10))
    driver = cache(pipe)
    assert pipe.__call__ == driver._wrapped_pipe_call and backbone.forward == driver._wrapped_backbone_call
    cached = run(pipe, kwargs(10))
    driver.disable()
    driver.disable()
    assert pipe.__call__.__func__ is type(pipe).__call__ and pipe.__call__.__self__ is pipe
    assert backbone.forward.__func__ is type(backbone).forward and backbone.forward.__self__ is backbone
    assert not torch.equal(cached, reference)
    assert torch.equal(run(pipe, kwargs(10)), reference)


def test_new_driver_and_switching():
    pipe = tiny_flux_pipeline()
    call, forward = pipe.__call__, pipe.transformer.forward
    driver = DiffusersDriver(IntervalSchedule(), ReuseMode(), pipe, pipe.transformer)
    assert driver.return_tuple is True and driver.pipe_call == call and driver.call_method == "forward"
    assert "__call__" not in vars(pipe) and "forward" not in vars(pipe.transformer)
    driver.enable()
    driver.enable()
    assert pipe.__call__ == driver._wrapped_pipe_call
    driver.disable()
    assert pipe.__call__ == call and pipe.transformer.forward == forward
    with pytest.raises(TypeError):
        DiffusersDriver(IntervalSchedule(), ReuseMode(), pipe)


def test_pipe_call_wrapper_resets_then_runs_the_saved_call():
    pipe = tiny_flux_pipeline()
    driver = cache(pipe)
    driver.schedule.reset(10)
    driver.step, driver.cache_index = 4, 1
    seen = []

    def saved(*args, **kwargs):
        seen.append((args, kwargs, driver.schedule.num_steps, driver.step, driver.cache_index))
        return "result"

    driver.pipe_call = saved
    assert pipe.__call__("a prompt", num_inference_steps=28) == "result"
    assert seen == [(("a prompt",), {"num_inference_steps": 28}, 1, 0, 0)]


@pytest.mark.parametrize(
    "output, packed_as_tuple",
    [((torch.ones(1),), True), ((torch.ones(1), torch.zeros(1)), True), (torch.ones(1), False)],
)
def test_output_forms(output, packed_as_tuple):
    pipe = tiny_flux_pipeline()
    driver = DiffusersDriver(IntervalSchedule(), ReuseMode(), pipe, pipe.transformer)
    prediction = driver._unpack_noise_pred(output)
    assert prediction is (output[0] if packed_as_tuple else output) and driver.return_tuple is packed_as_tuple
    packed = driver._pack_noise_pred(prediction)
    assert packed == (prediction,) if packed_as_tuple else packed is prediction
    with pytest.raises(IndexError):
        driver._unpack_noise_pred(())


def test_step_count_comes_from_the_scheduler():
    pipe = tiny_flux_pipeline()
    driver = DiffusersDriver(IntervalSchedule(), ReuseMode(), pipe, pipe.transformer)
    pipe.scheduler.set_timesteps(28)
    assert driver._get_num_steps(1, x=2) == 28


class ToyPipe:
    """A scheduler with five timesteps and a backbone that doubles its latent."""

    def __init__(self):
        self.transformer = torch.nn.Identity()
        self.transformer.forward = lambda hidden_states, **kwargs: (hidden_states * 2,)
        self.scheduler = type("Scheduler", (), {"timesteps": torch.arange(5)})()

    def __call__(self):
        raise NotImplementedError


@pytest.mark.parametrize("where", ["instance", "subclass", "patched base algorithm"])
def test_per_call_overrides_are_called(where, monkeypatch):
    # The driver runs the base's per-call algorithm and its own step count without a call through Python
    # only while nothing overrides them.
    seen = []
    pipe, driver_class = ToyPipe(), DiffusersDriver
    if where == "subclass":
        driver_class = type("Overriding", (DiffusersDriver,), {"_get_num_steps": lambda self, *a, **k: seen.append(1) or 3})
    if where == "patched base algorithm":
        original = StepDriver._wrapped_backbone_call
        monkeypatch.setattr(StepDriver, "_wrapped_backbone_call", lambda self, *a, **k: seen.append(1) or original(self, *a, **k))
    driver = driver_class(IntervalSchedule(start_step=0, cache_interval=1), ReuseMode(), pipe, pipe.transformer)
    if where == "instance":
        driver._get_num_steps = lambda *a, **k: seen.append(1) or 3
    driver.enable()
    for value in range(3):
        assert torch.equal(pipe.transformer(hidden_states=torch.full((2,), float(value)))[0], torch.full((2,), 2.0 * value))
    # Three backbone calls; a step count override is also asked by the first call's run-start reset.
    patched = where == "patched base algorithm"
    assert len(seen) == (3 if patched else 4) and driver.schedule.num_steps == (5 if patched else 3)


@pytest.mark.parametrize("where", ["instance", "subclass", "class"])
@pytest.mark.parametrize("name", ["_unpack_noise_pred", "_pack_noise_pred"])
def test_output_handling_overrides_are_called(name, where, monkeypatch):
    # The base's algorithm runs this class's own output handling directly only while nothing overrides it.
    original, seen = getattr(DiffusersDriver, name), []

    def recording(self, noise_pred):
        seen.append(noise_pred)
        return original(self, noise_pred)

    pipe, driver_class = ToyPipe(), DiffusersDriver
    if where == "subclass":
        driver_class = type("Overriding", (DiffusersDriver,), {name: recording})
    elif where == "class":
        monkeypatch.setattr(DiffusersDriver, name, recording)
    driver = driver_class(IntervalSchedule(start_step=0, cache_interval=1), ReuseMode(), pipe, pipe.transformer)
    if where == "instance":
        setattr(driver, name, lambda noise_pred: recording(driver, noise_pred))
    driver.enable()
    for value in range(3):
        assert torch.equal(pipe.transformer(hidden_states=torch.full((2,), float(value)))[0], torch.full((2,), 2.0 * value))
    assert len(seen) == 3


# ---------------------------------------------------------------------------------------------
# Runs entered as pipe(...): no call wrapper, so the start of a run is found at the backbone.


@pytest.mark.parametrize("cfg", [False, True])
def test_one_step_runs_in_a_row(cfg):
    pipe = tiny_flux_pipeline()
    seeds = (0, 1, 2)
    references = [pipe(**flux_kwargs(1, cfg, seed=seed)).images for seed in seeds]
    driver = cache(pipe)
    for seed, reference in zip(seeds, references):
        assert torch.equal(pipe(**flux_kwargs(1, cfg, seed=seed)).images, reference)
        assert (driver.step, driver.num_backbone_calls_per_step) == (0, 2 if cfg else 1)


class Interrupt(Exception):
    pass


def stop_at(step):
    def callback(pipe, i, t, callback_kwargs):
        if i == step:
            raise Interrupt
        return callback_kwargs

    return callback


@pytest.mark.parametrize("entry", list(ENTRIES))
def test_a_run_after_an_interrupted_run_starts_afresh(entry):
    pipe = tiny_flux_pipeline()
    cache(pipe)
    expected = ENTRIES[entry](pipe, flux_kwargs(10))
    with pytest.raises(Interrupt):
        ENTRIES[entry](pipe, dict(flux_kwargs(10, seed=1), callback_on_step_end=stop_at(4)))
    assert torch.equal(ENTRIES[entry](pipe, flux_kwargs(10)), expected)


def test_a_scheduler_that_keeps_its_timesteps_object():
    """Without new timesteps the one-step run's successor is found by its new latent."""

    class StillScheduler:
        timesteps = torch.tensor([1.0])

    class OneStepPipe:
        def __init__(self):
            self.transformer = torch.nn.Linear(2, 2)
            self.scheduler = StillScheduler()

        def __call__(self, latent):
            return self.transformer(latent)

    pipe = OneStepPipe()
    cache(pipe)
    weight, bias = pipe.transformer.weight, pipe.transformer.bias
    for value in (1.0, 2.0, 3.0):
        latent = torch.full((1, 2), value)
        assert torch.equal(pipe(latent), torch.nn.functional.linear(latent, weight, bias))


def test_new_timesteps_inside_a_wrapped_run_do_not_restart_it():
    """A component that re-times the scheduler during a run (the resampler does) must not reset the
    driver in runs entered through the call wrapper."""
    pipe = tiny_flux_pipeline()
    step = pipe.scheduler.step

    def retiming_step(*args, **kwargs):
        out = step(*args, **kwargs)
        pipe.scheduler.timesteps = pipe.scheduler.timesteps.clone()
        return out

    pipe.scheduler.step = retiming_step
    driver = cache(pipe)
    counted_calls = []
    driver.backbone_call = lambda *a, _f=driver.backbone_call, **k: counted_calls.append(1) or _f(*a, **k)
    pipe.__call__(**flux_kwargs(10))
    assert len(counted_calls) == 7 and driver.step == 10


@pytest.mark.parametrize("cache_mode", ["default", "midpoint"])
def test_a_dropped_pipeline_with_an_enabled_driver_is_freed(cache_mode):
    pipe = tiny_flux_pipeline()
    pipe.step_driver = create_step_driver(pipe, IntervalSchedule(), create_cache(cache_mode), False)
    pipe.step_driver.enable()
    pipe(**flux_kwargs(2))
    pipe.__call__(**flux_kwargs(2))
    ref = weakref.ref(pipe)
    del pipe
    gc.collect()
    assert ref() is None
