"""Resampler on the toy pipeline: what the denoiser and the scheduler receive, run starts, switching
on and off, and the work it does on a cache driver's schedule and cache modes."""
import gc
import inspect
import weakref
from types import SimpleNamespace

import pytest
import torch
import torch.nn.functional as F
from fixtures.isolation import outcome
from fixtures.pipelines import toy_pipeline
from resampling_toy import ToyAdapter, record_pipeline, toy_timesteps

from veltix.algorithms.caching.schedule.interval_schedule import IntervalSchedule
from veltix.algorithms.resampling.resampler import Resampler
from veltix.algorithms.resampling.schedule.stage_schedule import StageSchedule


def resampled(pipe, *stage, enable=True):
    resampler = Resampler(pipe, StageSchedule(*stage), ToyAdapter(pipe))
    if enable:
        resampler.enable()
    return resampler


def run(pipe, steps=4, seed=0, **kwargs):
    return pipe.__call__(num_inference_steps=steps, generator=torch.Generator().manual_seed(seed), **kwargs)


def renoised(sample, noise_pred, t, next_timesteps, step, size):
    """The sample a stage change hands on: the clean estimate, resized, re-noised to the next level."""
    x0 = F.interpolate(sample - noise_pred * t / 1000, size=size, mode="bilinear")
    noise = torch.randn(x0.shape, generator=torch.Generator().manual_seed(0), dtype=x0.dtype)
    sigma = next_timesteps[step + 1] / 1000 if step + 1 < len(next_timesteps) else next_timesteps[step] * 0.0
    return x0 * (1 - sigma) + noise * sigma


def test_a_run_moves_from_the_stage_size_to_the_full_size():
    pipe = toy_pipeline()
    backbone, step = record_pipeline(pipe)
    resampler = resampled(pipe, 0.5, 0.5, 1.0, 0.0)  # 4 steps: 0.5, 0.5, 1.0, 1.0
    adapter = resampler.pipeline_adapter
    out = run(pipe)

    assert out.shape == (1, 4, 8, 8)  # the requested 64 x 64 pixels
    hidden = [kwargs["hidden_states"] for _, kwargs in backbone.calls]
    assert [tuple(h.shape[-2:]) for h in hidden] == [(4, 4), (4, 4), (8, 8), (8, 8)]
    assert hidden[0] is adapter.latent

    low, full = toy_timesteps(4, 0.5), toy_timesteps(4, 1.0)
    passed_t = [kwargs["timestep"] for _, kwargs in backbone.calls]
    assert torch.equal(torch.stack(passed_t).flatten(), torch.cat([low[:2], full[2:]]) / 1000)

    # The scheduler always gets its own current timestep, never the one from the pipeline's loop.
    assert [len(args) for args, _ in step.calls] == [3] * 4
    assert all(kwargs == {"return_dict": False} for _, kwargs in step.calls)
    assert torch.equal(torch.stack([args[1] for args, _ in step.calls]), torch.cat([low[:1], full[1:]]))

    # Step 0: the denoiser's output on the adapter's first latent.
    noise_pred_0 = backbone.results[0][0]
    assert step.calls[0][0][0] is noise_pred_0 and step.calls[0][0][2] is adapter.latent
    # Step 1 ends stage 1: a zero model output and the re-noised clean estimate at full size.
    zeros, _, sample = step.calls[1][0]
    expected = renoised(hidden[1], backbone.results[1][0], low[1], full, 1, (8, 8))
    assert torch.equal(zeros, torch.zeros(1, 4, 8, 8)) and torch.equal(sample, expected)
    assert torch.equal(hidden[2], expected)  # a zero output leaves the sample as it is
    # Steps 2 and 3 pass the pipeline's values through.
    assert step.calls[2][0][0] is backbone.results[2][0] and step.calls[2][0][2] is hidden[2]
    assert resampler.step == 4


def test_a_one_step_first_stage_changes_resolution_at_step_0():
    pipe = toy_pipeline()
    backbone, step = record_pipeline(pipe)
    resampler = resampled(pipe, 0.5, 0.25, 1.0, 0.0)  # 4 steps: 0.5, 1.0, 1.0, 1.0
    out = run(pipe)

    assert out.shape == (1, 4, 8, 8)
    assert [tuple(kw["hidden_states"].shape[-2:]) for _, kw in backbone.calls] == [(4, 4)] + [(8, 8)] * 3
    zeros, t, sample = step.calls[0][0]
    full = toy_timesteps(4, 1.0)
    expected = renoised(resampler.pipeline_adapter.latent, backbone.results[0][0], toy_timesteps(4, 0.5)[0], full, 0,
                        (8, 8))
    assert not zeros.any() and t == full[0] and torch.equal(sample, expected)


def test_a_change_at_the_last_timestep_hands_on_the_clean_estimate():
    pipe = toy_pipeline()
    _, step = record_pipeline(pipe)
    resampler = resampled(pipe, 0.5, 0.5, 1.0, 0.0)
    real_change = resampler.pipeline_adapter.change_scheduler_timesteps
    # A re-timing that leaves no timestep after the current one: sigma_next is zero.
    resampler.pipeline_adapter.change_scheduler_timesteps = lambda sf: real_change(sf) if sf < 1 else (
        pipe.scheduler.set_timesteps(sigmas=[0.9, 0.8]))
    with pytest.raises(IndexError):
        run(pipe)  # the 4-step loop outruns the 2 timesteps after the change
    args = step.calls[1][0]
    assert args[1] == 800 and not args[0].any() and args[2].shape == (1, 4, 8, 8)


def test_runs_are_deterministic_and_each_starts_afresh():
    pipe = toy_pipeline()
    resampler = resampled(pipe, 0.5, 0.3, 0.75, 0.3)
    first = run(pipe, steps=10, seed=3)
    first_latent = resampler.pipeline_adapter.latent
    second = run(pipe, steps=10, seed=3)
    assert torch.equal(first, second) and resampler.pipeline_adapter.latent is not first_latent
    assert not torch.equal(first, run(pipe, steps=10, seed=4))
    again = toy_pipeline()
    resampled(again, 0.5, 0.3, 0.75, 0.3)
    assert torch.equal(run(again, steps=10, seed=3), first)
    assert run(pipe, steps=6, height=128, width=96).shape == (1, 4, 16, 12)


def test_a_direct_call_whose_start_is_not_seen_is_refused():
    # The toy pipeline has no `prepare_latents`: a run entered as pipe(...) shows the resampler nothing
    # of its start, neither before any run, nor after a whole one, nor after one cut short.
    pipe = toy_pipeline()
    resampler = resampled(pipe, 0.5, 0.5, 1.0, 0.0)  # stage change after step 1 of 4
    unseen = "^Resampling could not see where this run started: "
    with pytest.raises(ValueError, match=unseen):
        pipe(num_inference_steps=4)
    reference = run(pipe)
    with pytest.raises(ValueError, match=unseen):
        pipe(num_inference_steps=4)
    resampler.pipeline_adapter.scale = lambda *args: 1 / 0  # cut the next run short at the stage change
    with pytest.raises(ZeroDivisionError):
        run(pipe)
    del resampler.pipeline_adapter.scale
    assert resampler.step == 1
    with pytest.raises(ValueError, match=unseen):
        pipe(num_inference_steps=4)
    assert torch.equal(run(pipe), reference)


def test_arguments_given_by_position_are_seen():
    pipe = toy_pipeline()
    resampler = resampled(pipe, 0.5, 0.5, 1.0, 0.0)
    by_keyword = run(pipe, steps=4)
    generator = torch.Generator().manual_seed(0)
    by_position = pipe.__call__(64, 64, 4, generator)
    assert resampler.stage_schedule.num_steps == 4 and resampler.generator is generator
    assert resampler.pipeline_adapter.num_steps == 4 and torch.equal(by_position, by_keyword)


class Stub:
    """A pipeline whose call method declares the given parameters; its call returns the arguments."""

    def __init__(self):
        self.transformer = SimpleNamespace(forward=lambda **kw: kw)
        self.scheduler = SimpleNamespace(step=lambda *a: a, timesteps=[])
        self.vae_scale_factor = 8


def stub(source):
    namespace = {}
    exec(f"def __call__(self, {source}):\n    return args_seen(self)", {"args_seen": lambda self: "ran"}, namespace)
    return type("StubPipeline", (Stub,), namespace)()


@pytest.mark.parametrize(
    "parameters, defaults",
    [
        ("prompt=None", (1024, 1024, 50, None)),
        ("height=None, width=0, num_inference_steps=None, num_frames=None", (1024, 1024, 50, None)),
        ("prompt, height=512, width=768, num_inference_steps=28, num_frames=81", (512, 768, 28, 81)),
        ("height, *args, num_frames=0, **kwargs", (1024, 1024, 50, 0)),
    ],
)
def test_call_defaults_come_from_the_class_signature(parameters, defaults):
    pipe = stub(parameters)
    pipe.__call__ = lambda *a, **k: "someone else's wrapper"  # not where the defaults come from
    resampler = resampled(pipe, 0.5, 0.5, 1.0, 0.0)
    names = ("default_height", "default_width", "default_num_inference_steps", "default_num_frames")
    assert tuple(getattr(resampler, name) for name in names) == defaults
    assert pipe.__call__() == "someone else's wrapper"
    adapter = resampler.pipeline_adapter
    assert (adapter.h, adapter.w, adapter.num_steps, adapter.f) == defaults
    assert resampler.stage_schedule.num_steps == defaults[2]
    pipe.__call__(height=None, num_inference_steps=3)
    assert (adapter.h, adapter.num_steps, resampler.stage_schedule.num_steps) == (None, 3, 3)


def test_enable_and_disable_move_the_originals():
    pipe = toy_pipeline()
    originals = (pipe.__call__, pipe.transformer.forward, pipe.scheduler.step)
    resampler = resampled(pipe, 0.5, 0.5, 1.0, 0.0, enable=False)
    resampler.disable()
    assert "__call__" not in vars(pipe) and resampler.enabled is False
    assert (resampler.pipe_call, resampler.backbone_call, resampler.scheduler_step) == originals
    assert resampler.backbone is pipe.transformer and resampler.scheduler is pipe.scheduler
    assert resampler.use_caching is False and not hasattr(resampler, "rescale")
    resampler.enable()
    installed = (pipe.__call__, pipe.transformer.forward, pipe.scheduler.step)
    assert installed == (resampler._wrapped_pipe_call, resampler._wrapped_backbone_call,
                         resampler._wrapped_scheduler_step)
    resampler.enable()
    assert (pipe.__call__, pipe.transformer.forward, pipe.scheduler.step) == installed
    resampler.disable()
    resampler.disable()
    assert (pipe.__call__, pipe.transformer.forward, pipe.scheduler.step) == originals
    assert run(pipe).shape == (1, 4, 8, 8) and resampler.step == 0  # the resampler no longer acts


def test_signatures_and_properties():
    pipe = toy_pipeline()
    resampler = resampled(pipe, 0.5, 0.5, 0.75, 0.25)
    assert str(inspect.signature(Resampler.__init__)) == "(self, pipe, stage_schedule, pipeline_adapter)"
    assert str(inspect.signature(Resampler._wrapped_rescale)) == "(self, num_steps: int, **kwargs)"
    resampler.stage_schedule.reset(4)  # 0.5, 0.5, 0.75, 1.0
    pipe.scheduler.set_timesteps(4)
    expected = [(0.5, 0.5, False), (0.5, 0.75, True), (0.75, 1.0, True), (1.0, 1.0, False)]
    for step, (scale, scale_next, change) in enumerate(expected):
        resampler.step = step
        assert (resampler.scale_factor, resampler.scale_factor_next, resampler.change_resolution) == (
            scale, scale_next, change)
        assert resampler.t == pipe.scheduler.timesteps[step]
    with pytest.raises(IndexError):
        resampler.t_next  # past the timesteps
    resampler.step = 4
    with pytest.raises(IndexError, match="Index 4 out of bounds"):
        resampler.scale_factor


def test_set_params_reaches_the_schedule_then_the_adapter():
    pipe = toy_pipeline()
    resampler = resampled(pipe, 0.5, 0.5, 1.0, 0.0)
    resampler.set_params(stage_1_fraction=0.25, sampling_mode="nearest", unrelated=1)
    assert resampler.stage_schedule.stage_1_fraction == 0.25 and resampler.pipeline_adapter.sampling_mode == "nearest"
    with pytest.raises(ValueError, match="sum"):
        resampler.set_params(stage_2_fraction=0.9, sampling_mode="bilinear")
    assert resampler.pipeline_adapter.sampling_mode == "nearest"
    with pytest.raises(ValueError, match="Invalid sampling mode"):
        resampler.set_params(sampling_mode="area")


def test_errors_pass_and_leave_the_step():
    pipe = toy_pipeline()
    resampler = resampled(pipe, 0.5, 0.5, 1.0, 0.0)
    resampler.stage_schedule.reset(4)
    pipe.scheduler.set_timesteps(4)
    latent = torch.zeros(1, 4, 4, 4)
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        pipe.scheduler.step(latent, latent)
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
        pipe.scheduler.step(latent, 1, latent, 4)
    resampler.pipeline_adapter.latent = latent
    resampler.pipeline_adapter.overwrite_kwargs = lambda step, scale_factor, kwargs: [("timestep", 1)]
    with pytest.raises(TypeError, match="must be a mapping, not list"):
        pipe.transformer(hidden_states=latent, timestep=torch.ones(1))
    assert resampler.step == 0


def test_a_dropped_pipeline_is_freed():
    pipe = toy_pipeline()
    pipe.step_driver = SimpleNamespace(schedule=IntervalSchedule(), cache_list=[])
    pipe.resampling_helper = resampled(pipe, 0.5, 0.5, 1.0, 0.0)
    run(pipe, steps=2)
    ref = weakref.ref(pipe)
    del pipe
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------------------------------------
# On top of step caching: a stand-in driver with the parts the resampler uses


class CountingMode:
    def __init__(self):
        self.resets = 0

    def reset(self):
        self.resets += 1


def with_driver(pipe, start_step=0, cache_interval=100, **driver_attributes):
    """Attaches a stand-in cache driver whose schedule computes only the first and the last step."""
    schedule = IntervalSchedule(start_step=start_step, cache_interval=cache_interval)
    pipe.step_driver = SimpleNamespace(schedule=schedule, cache_list=[CountingMode() for _ in range(3)],
                                       **driver_attributes)
    return pipe.step_driver


def test_the_step_after_every_stage_change_is_computed():
    pipe = toy_pipeline()
    driver = with_driver(pipe)
    original_rescale = driver.schedule.rescale
    resampler = resampled(pipe, 0.5, 0.2, 0.75, 0.3)  # changes after steps 1 and 4 of 10
    assert resampler.use_caching is True and resampler.rescale == original_rescale
    assert driver.schedule.rescale == resampler._wrapped_rescale

    driver.schedule.reset(10)  # before any run: the stage schedule has no steps yet
    assert driver.schedule.schedule == [1] + [0] * 8 + [1]
    resampler.stage_schedule.reset(10)
    driver.schedule.reset(10)
    assert driver.schedule.schedule == [1, 0, 1, 0, 0, 1, 0, 0, 0, 1]
    driver.schedule.reset(42)  # as a driver's disable() does: only the steps both lists have
    assert [i for i, entry in enumerate(driver.schedule.schedule) if entry] == [0, 2, 5, 41]
    driver.schedule.reset(2)  # a change reported at the driver list's last index
    assert driver.schedule.schedule == [1, 0]
    with pytest.raises(TypeError):
        driver.schedule.rescale(True)

    resampler.disable()
    assert driver.schedule.rescale == original_rescale
    driver.schedule.reset(10)
    assert driver.schedule.schedule == [1] + [0] * 8 + [1]


@pytest.mark.parametrize(
    "num_steps, expected",
    [(3, "[0, 0, 1]"), (-(2**63), "[0, 0, 0]"), (10**30, "IndexError: list assignment index out of range")],
)
def test_the_driver_schedules_step_count_is_counted_without_overflow(num_steps, expected):
    """Only the steps both schedules have get their compute step, whatever the driver's schedule says it has."""
    pipe = toy_pipeline()
    with_driver(pipe)
    resampler = resampled(pipe, 0.5, 0.2, 0.75, 0.3)  # changes after steps 1 and 4 of 10
    resampler.stage_schedule.reset(10)
    resampler.rescale = lambda num_steps, **kwargs: None
    pipe.step_driver.schedule = SimpleNamespace(num_steps=num_steps, schedule=[0, 0, 0])

    def rescale():
        resampler._wrapped_rescale(3)
        return pipe.step_driver.schedule.schedule

    assert outcome(rescale) == expected


def test_every_cache_mode_is_reset_after_each_stage_change():
    pipe = toy_pipeline()
    driver = with_driver(pipe)
    _, step = record_pipeline(pipe)
    resets_seen = []
    step.target = lambda *a, **k: (resets_seen.append(driver.cache_list[0].resets), pipe.scheduler.__class__.step(
        pipe.scheduler, *a, **k))[1]
    resampled(pipe, 0.5, 0.2, 0.75, 0.3)
    run(pipe, steps=10)
    assert [mode.resets for mode in driver.cache_list] == [2, 2, 2]
    assert resets_seen == [0, 0, 1, 1, 1, 2, 2, 2, 2, 2]  # after the original step of steps 1 and 4
    run(pipe, steps=10)
    assert [mode.resets for mode in driver.cache_list] == [4, 4, 4]


def test_a_driver_attached_later_is_not_seen():
    pipe = toy_pipeline()
    resampler = resampled(pipe, 0.5, 0.5, 1.0, 0.0)
    driver = with_driver(pipe)
    run(pipe)
    assert resampler.use_caching is False and all(mode.resets == 0 for mode in driver.cache_list)
    assert "rescale" not in vars(driver.schedule)


def test_the_midpoint_driver_is_refused():
    pipe = toy_pipeline()
    with_driver(pipe, scheduler_cache=object())
    forward = pipe.transformer.forward
    with pytest.raises(ValueError, match="midpoint cache mode"):
        Resampler(pipe, StageSchedule(0.5, 0.5, 1.0, 0.0), ToyAdapter(pipe))
    assert pipe.transformer.forward == forward and "rescale" not in vars(pipe.step_driver.schedule)
