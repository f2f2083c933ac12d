"""MidpointDriver: compute steps at the midpoint latent and timestep, the recorded scheduler inputs and
the 8-step worked run on a flow-matching loop."""
import logging
import math
from types import SimpleNamespace

import pytest
import torch
from fixtures.isolation import outcome, outcome_in_child
from fixtures.pipelines import flux_call_kwargs, sd_call_kwargs, tiny_flux_pipeline, tiny_sd_pipeline, toy_pipeline

from drivers.doubles import FixedSchedule, RecordingMode
from veltix.algorithms.caching.helper.factory import create_step_driver
from veltix.algorithms.caching.helper.midpoint_driver import MidpointDriver, get_last_cache_step
from veltix.algorithms.caching.mode.midpoint import MidpointCache
from veltix.algorithms.caching.schedule.interval_schedule import IntervalSchedule

WARNING = (
    "The `midpoint` cache_mode was designed for the `FlowMatchEulerDiscreteScheduler`.It might not work as "
    "expected with other schedulers."
)
WORKED = [1, 0, 1, 0, 0, 1, 1, 0]


def midpoint(pipe, schedule=None):
    driver = create_step_driver(pipe, FixedSchedule(WORKED) if schedule is None else schedule, MidpointCache(), False)
    assert type(driver) is MidpointDriver
    driver.enable()
    return driver


def record_scheduler_inputs(driver):
    recorded = []
    put = driver.scheduler_cache.put
    driver.scheduler_cache.put = lambda noise_pred, **kw: recorded.append(kw["step"]) or put(noise_pred, **kw)
    return recorded


def test_the_worked_run_reproduces():
    pipe = toy_pipeline()
    driver = midpoint(pipe)
    recorded = record_scheduler_inputs(driver)
    out = pipe.__call__(generator=torch.Generator().manual_seed(0))
    assert recorded == [-1, 3, 5, 7] and driver.current_compute_step == 8

    # The same run spelled out: backbone at steps 0, 2 (midpoint 3.0), 5 (5.0) and 6 (6.5).
    ref = toy_pipeline()
    scheduler, backbone = ref.scheduler, ref.transformer
    scheduler.set_timesteps(8)
    tau, sigma = scheduler.timesteps, scheduler.sigmas
    latent = torch.randn((1, 4, 8, 8), generator=torch.Generator().manual_seed(0))
    condition = torch.ones(1, 1, 1)
    slot, inputs = MidpointCache(), MidpointCache()
    midpoints = {2: 3.0, 5: 5.0, 6: 6.5}
    recorded_under = {0: -1, 3: 3, 5: 5, 7: 7}
    for i, t in enumerate(tau):
        timestep = t.expand(1) / 1000
        if i == 0:
            pred = backbone(hidden_states=latent, timestep=timestep, encoder_hidden_states=condition)[0]
            slot.put(pred, step=0)
        elif i in midpoints:
            m = midpoints[i]
            hi, lo = math.ceil(m), math.floor(m)
            mean = (inputs.get(step=i, schedule=WORKED) + inputs.get(step=m, schedule=WORKED)) / 2
            middle_latent = latent + mean * ((sigma[hi] + sigma[lo]) / 2 - sigma[i])
            middle_t = ((tau[hi] + tau[lo]) / 2).expand(1).to(timestep.dtype) / 1000.0
            slot.put(backbone(hidden_states=middle_latent, timestep=middle_t, encoder_hidden_states=condition)[0], step=m)
            pred = slot.get(step=i, schedule=WORKED)
        else:
            pred = slot.get(step=i, schedule=WORKED)
        if i in recorded_under:
            inputs.put(pred, step=recorded_under[i], schedule=WORKED)
        latent = scheduler.step(pred, t, latent, return_dict=False)[0]
    assert pipe.transformer.timesteps == backbone.timesteps and len(backbone.timesteps) == 4
    assert torch.equal(out, latent)


def test_construction_warns_once_for_other_schedulers(caplog):
    with caplog.at_level(logging.WARNING, logger="velto"):
        flux = tiny_flux_pipeline()
        driver = MidpointDriver(IntervalSchedule(), MidpointCache(), flux, flux.transformer)
        assert caplog.messages == []
        sd = tiny_sd_pipeline()
        MidpointDriver(IntervalSchedule(), MidpointCache(), sd, sd.unet)
        assert caplog.messages == [WARNING]
    assert driver.scheduler is flux.scheduler and driver.scheduler_call == flux.scheduler.step
    assert driver.current_compute_step == 0 and driver.scheduler_cache.cache is None


def test_enable_and_disable_wrap_the_scheduler():
    pipe = toy_pipeline()
    step = pipe.scheduler.step
    driver = MidpointDriver(FixedSchedule(WORKED), MidpointCache(), pipe, pipe.transformer)
    driver.enable()
    driver.enable()
    assert pipe.scheduler.step == driver._wrapped_scheduler_call and pipe.__call__ == driver._wrapped_pipe_call
    pipe.__call__()
    driver.disable()
    assert pipe.scheduler.step == step and pipe.transformer.forward.__func__ is type(pipe.transformer).forward
    assert driver.schedule.num_steps == 42 and driver.current_compute_step == 0 and driver.scheduler_cache.cache is None


def test_the_pipe_call_reset_leaves_the_scheduler_inputs():
    pipe = toy_pipeline()
    driver = midpoint(pipe)
    driver.scheduler_cache.put(torch.ones(1), step=-1)
    driver.current_compute_step = 3
    driver.pipe_call = lambda: None
    pipe.__call__()
    assert driver.schedule.num_steps == 1 and driver.scheduler_cache.cache is not None
    assert driver.current_compute_step == 3


def test_scheduler_wrapper_finds_the_prediction():
    pipe = toy_pipeline()
    driver = midpoint(pipe)
    pipe.scheduler.set_timesteps(8)
    sample = torch.zeros(1, 4, 8, 8)
    pred = torch.ones(1, 4, 8, 8)
    pipe.scheduler.step(model_output=pred, timestep=pipe.scheduler.timesteps[0], sample=sample)
    assert driver.scheduler_cache.cache is pred and driver.scheduler_cache.step == -1
    with pytest.raises(ValueError, match=r"^Model does not support midpoint caching\.$"):
        pipe.scheduler.step(timestep=pipe.scheduler.timesteps[1], sample=sample)


@pytest.mark.parametrize(
    "entries, step, expected",
    [([1, 0, 0, 1, 0], 0, 2), ([1, 0, 0, 1, 0], 3, 4), ([1, 0, 0, 1, 0], 4, 4), ([1, 1, 0], 0, 0)],
)
def test_last_cache_step(entries, step, expected):
    schedule = FixedSchedule(entries)
    schedule.reset(len(entries))
    assert get_last_cache_step(schedule, step) == expected
    with pytest.raises(TypeError):
        get_last_cache_step(schedule, True)


@pytest.mark.parametrize(
    "schedule, step, expected",
    [
        (FixedSchedule([1, 0, 0, 1, 0]), 2**63 - 1, 4),
        (FixedSchedule([1, 0, 0, 1, 0]), 10**30, 4),
        (SimpleNamespace(num_steps=-(2**63)), 0, -(2**63) - 1),
        (SimpleNamespace(num_steps=10**30), 10**30, 10**30 - 1),
    ],
)
def test_last_cache_step_counts_in_python_ints(schedule, step, expected):
    if isinstance(schedule, FixedSchedule):
        schedule.reset(5)
    assert get_last_cache_step(schedule, step) == expected


def built_driver():
    """A driver over a toy pipeline, and the pipeline: a driver refers to its pipeline weakly, so whoever uses
    the driver keeps the pipeline alive."""
    pipe = toy_pipeline()
    pipe.scheduler.set_timesteps(8)
    return MidpointDriver(FixedSchedule(WORKED), MidpointCache(), pipe, pipe.transformer), pipe


@pytest.fixture
def driver():
    driver, _pipe = built_driver()
    yield driver


@pytest.mark.parametrize(
    "timestep, divided",
    [
        (torch.tensor(1.0), True),  # a scalar up to 1 is normalized
        (torch.tensor([1.0]), False),  # a 1-d timestep only below 1
        (torch.tensor(0.5), True),
        (torch.tensor([0.5, 0.5]), True),
        (torch.tensor(500.0), False),
        (torch.tensor(0.5, dtype=torch.float16), True),
    ],
)
def test_change_timestep_normalization(driver, timestep, divided):
    tau = driver.scheduler.timesteps
    args, kwargs = driver._change_timestep(2.5, "latent", timestep, "more", flag=1)
    expected = ((tau[3] + tau[2]) / 2).expand(timestep.shape).to(timestep.dtype)
    expected = expected / 1000 if divided else expected
    assert args[0] == "latent" and args[2] == "more" and kwargs == {"flag": 1}
    assert args[1].dtype == timestep.dtype and args[1].shape == timestep.shape and torch.equal(args[1], expected)


def test_change_timestep_argument_places(driver):
    kwargs = {"timestep": torch.tensor(500.0)}
    args, new_kwargs = driver._change_timestep(3, "x", torch.tensor(7.0), **kwargs)
    assert args[1] == 7.0 and new_kwargs["timestep"] == driver.scheduler.timesteps[3]  # the keyword wins
    assert kwargs["timestep"] == 500.0  # the caller's dict is not changed
    with pytest.raises(ValueError, match=r"^Timestep must be provided\.$"):
        driver._change_timestep(3, "x")
    with pytest.raises(ValueError, match=r"^Timestep that is passed to the backbone must be a scalar or a 1D tensor\.$"):
        driver._change_timestep(3, "x", torch.ones(1, 1))


def test_change_latent(driver):
    new = torch.ones(1)
    assert driver._change_latent(new, "old", 2, hidden_states="kw") == ((("old", 2), {"hidden_states": new}))
    assert driver._change_latent(new, "old", 2, t=1) == ((new, 2), {"t": 1})
    assert driver._change_latent(new) == ((new,), {})


def test_reset_and_settings(driver):
    driver.scheduler_cache.put(torch.ones(1), step=-1)
    driver.current_compute_step = 4
    driver._reset(3)
    assert driver.schedule.num_steps == 3 and driver.current_compute_step == 0 and driver.scheduler_cache.cache is None
    with pytest.raises(TypeError):
        driver._reset(True)
    modes = driver.cache_list
    recording = driver.cache_list[0] = RecordingMode()
    driver.set_params(cache_mode="taylor", start_step=1)  # forwarded, not acted upon
    assert driver.cache_list is modes and recording.calls == [("set_params", {"cache_mode": "taylor", "start_step": 1})]


def test_two_call_slots_build_the_same_middle_inputs():
    pipe = toy_pipeline()
    midpoint(pipe)
    pipe.__call__(guidance_scale=2.0)
    t = pipe.transformer.timesteps
    assert len(t) == 8 and all(t[i] == t[i + 1] for i in range(0, 8, 2))


@pytest.mark.parametrize("entry", ["pipe.__call__", "pipe(...)"])
def test_batched_guidance_extrapolates_with_the_scheduler_input_repeated(entry):
    """Stable Diffusion's backbone sees 2B rows under guidance, its scheduler B rows."""
    pipe = tiny_sd_pipeline()
    driver = midpoint(pipe, IntervalSchedule())
    call = pipe.__call__ if entry == "pipe.__call__" else pipe
    out = call(**sd_call_kwargs(10, batch_size=2)).images
    assert out.shape[0] == 2 and out.isfinite().all() and driver.current_compute_step == 10

    latent = torch.randn(4, 4, 16, 16)
    driver.step = 1
    driver.scheduler_cache.reset()
    driver.scheduler_cache.put(torch.ones(2, 4, 16, 16), step=-1)
    moved = driver._extrapolate_middle_latent(latent, 2)
    sigma = driver.scheduler.sigmas
    assert torch.equal(moved, latent + torch.ones(4, 4, 16, 16) * ((sigma[2] + sigma[2]) / 2 - sigma[1]))


def test_true_guidance_on_flux():
    pipe = tiny_flux_pipeline()
    driver = midpoint(pipe, IntervalSchedule())
    for call in (pipe.__call__, pipe):
        out = call(**flux_call_kwargs(10, true_cfg=True, batch_size=2)).images
        assert out.isfinite().all() and driver.num_backbone_calls_per_step == 2


@pytest.mark.parametrize("middle_step", [math.nan, math.inf, -math.inf, 1e300, -1e300, 2.0**63])
def test_fractional_steps_out_of_range_raise_what_python_raises(driver, middle_step):
    sigmas, timesteps = driver.scheduler.sigmas, driver.scheduler.timesteps
    moved = outcome(lambda: driver._extrapolate_middle_latent(torch.zeros(1), middle_step))
    assert moved == outcome(lambda: sigmas[math.ceil(middle_step)])
    retimed = outcome(lambda: driver._change_timestep(middle_step, "x", torch.tensor(1.0)))
    assert retimed == outcome(lambda: timesteps[math.ceil(middle_step)])


class AnyIndex:
    """`sigmas` or `timesteps` that answer any index, so that counters far beyond a run reach the arithmetic."""

    def __getitem__(self, index):
        return torch.tensor(float(index))


@pytest.mark.parametrize("step", [2**63 - 1, 2**64, 10**30])
def test_compute_steps_of_any_size_take_the_exact_midpoint(driver, step):
    driver.scheduler.sigmas = driver.scheduler.timesteps = AnyIndex()
    driver.backbone_call = lambda *args, **kwargs: (torch.zeros(1),)
    driver.schedule.reset(8)
    driver.scheduler_cache.put(torch.ones(1), step=-1)
    driver.step = step
    driver._compute_step(torch.zeros(1), timestep=torch.tensor(500.0))
    middle = (7 + step) / 2  # the run's last step is 7
    assert driver.cache_list[0].step == middle and driver.current_compute_step == math.ceil(middle) + 1


class Rows:
    """Stands for a tensor by its rows alone: arithmetic keeps it, `repeat` is recorded."""

    def __init__(self, rows):
        self.shape, self.repeats = (rows, 4), None

    def __add__(self, other):
        return self

    __mul__ = __truediv__ = __add__

    def repeat(self, *repeats):
        self.repeats = repeats
        return self


def repeats_for(rows, pred_rows):
    """How `_extrapolate_middle_latent` repeats a recorded scheduler input of `pred_rows` rows to line it up
    with a latent of `rows` rows (None: it is used as it is), or the error (text)."""
    (driver, _pipe), prediction = built_driver(), Rows(pred_rows)
    driver.scheduler_cache = SimpleNamespace(get=lambda **kwargs: prediction)
    return outcome(lambda: driver._extrapolate_middle_latent(Rows(rows), 2) and prediction.repeats)


@pytest.mark.parametrize(
    "rows, pred_rows, isolated",
    [(4, 2, False), (3, 2, False), (2, 2, False), (4, 0, False), (-4, 2, False), (2**64, 2, False),
     (-(2**63), -1, True)],  # C++'s LLONG_MIN % -1 traps
)
def test_batch_matching_takes_python_arithmetic_on_the_row_counts(rows, pred_rows, isolated):
    def python():
        if rows == pred_rows or pred_rows == 0 or rows % pred_rows:
            return None
        return rows // pred_rows, 1

    got = outcome_in_child("drivers.test_midpoint_driver", "repeats_for", rows, pred_rows) if isolated \
        else repeats_for(rows, pred_rows)
    assert got == outcome(python)
