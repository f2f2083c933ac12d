"""Resampling on top of step caching: the cache driver is attached and enabled first, so the
resampler's wrappers run outside the driver's."""
import pytest
import torch
from fixtures.pipelines import toy_pipeline
from resampling_toy import ToyAdapter

from veltix.algorithms.caching.helper.factory import create_step_driver
from veltix.algorithms.caching.mode.factory import create_cache
from veltix.algorithms.caching.schedule.factory import create_schedule
from veltix.algorithms.resampling.resampler import Resampler
from veltix.algorithms.resampling.schedule.stage_schedule import StageSchedule


def cached(pipe, cache_mode="default", **schedule):
    driver = create_step_driver(pipe, create_schedule("periodic", **schedule), create_cache(cache_mode), False)
    pipe.step_driver = driver
    driver.enable()
    return driver


def resampled(pipe, *stage):
    resampler = Resampler(pipe, StageSchedule(*stage), ToyAdapter(pipe))
    resampler.enable()
    return resampler


def run(pipe, steps=10):
    return pipe.__call__(num_inference_steps=steps, generator=torch.Generator().manual_seed(0))


def count_resets(driver):
    counts = [0] * len(driver.cache_list)
    for i, mode in enumerate(driver.cache_list):
        def counted(reset=mode.reset, i=i):
            counts[i] += 1
            reset()

        mode.reset = counted
    return counts


def test_a_compute_step_follows_every_stage_change():
    pipe = toy_pipeline()
    driver = cached(pipe, start_step=1, cache_interval=4)  # computes steps 1, 5, 9 after step 0
    resampled(pipe, 0.5, 0.2, 0.75, 0.3)  # stage changes after steps 1 and 4
    out = run(pipe)
    assert out.shape == (1, 4, 8, 8)
    assert driver.schedule.schedule == [1, 1, 1, 0, 0, 1, 0, 0, 0, 1]
    assert pipe.transformer.num_calls == 5  # steps 0, 1, 2 (forced), 5 and 9
    assert torch.equal(run(pipe), out)


def test_every_cache_mode_is_reset_at_each_stage_change():
    def resets_per_mode(*stage):
        pipe = toy_pipeline()
        driver = cached(pipe, start_step=1, cache_interval=4)
        resampled(pipe, *stage)
        counts = count_resets(driver)
        run(pipe)
        assert len(set(counts)) == 1  # all 100 modes alike
        return counts[0]

    # Two stage changes add two resets to those the driver makes itself.
    assert resets_per_mode(0.5, 0.2, 0.75, 0.3) == resets_per_mode(1.0, 0.0, 1.0, 0.0) + 2


def test_caching_that_computes_every_step_changes_nothing():
    plain = toy_pipeline()
    resampled(plain, 0.5, 0.3, 0.75, 0.3)
    pipe = toy_pipeline()
    cached(pipe, start_step=100)
    resampled(pipe, 0.5, 0.3, 0.75, 0.3)
    assert torch.equal(run(pipe), run(plain))
    assert pipe.transformer.num_calls == plain.transformer.num_calls == 10


def test_disabling_in_reverse_order_restores_every_original():
    pipe = toy_pipeline()
    originals = (pipe.__call__, pipe.transformer.forward, pipe.scheduler.step)
    driver = create_step_driver(pipe, create_schedule("periodic"), create_cache("default"), False)
    pipe.step_driver = driver
    rescale = driver.schedule.rescale
    driver.enable()
    resampler = resampled(pipe, 0.5, 0.5, 1.0, 0.0)
    assert (resampler.pipe_call, resampler.backbone_call) == (driver._wrapped_pipe_call, driver._wrapped_backbone_call)
    run(pipe, steps=4)
    resampler.disable()
    assert (pipe.__call__, pipe.transformer.forward) == (driver._wrapped_pipe_call, driver._wrapped_backbone_call)
    assert driver.schedule.rescale == rescale
    driver.disable()  # its reset to 42 steps no longer passes through the resampler
    assert (pipe.__call__, pipe.transformer.forward, pipe.scheduler.step) == originals
    assert driver.schedule.num_steps == 42


def test_disabling_the_driver_first_does_not_trip_the_resampler():
    pipe = toy_pipeline()
    driver = cached(pipe)
    resampled(pipe, 0.5, 0.5, 1.0, 0.0)
    run(pipe, steps=4)
    driver.disable()  # resets the driver's schedule to 42 steps through the resampler's rescale
    assert driver.schedule.num_steps == 42 and driver.schedule[2] == 1


def test_the_midpoint_driver_is_refused():
    pipe = toy_pipeline()
    driver = create_step_driver(pipe, create_schedule("periodic"), create_cache("midpoint"), False)
    pipe.step_driver = driver
    driver.enable()
    with pytest.raises(ValueError, match="midpoint cache mode"):
        Resampler(pipe, StageSchedule(0.5, 0.5, 1.0, 0.0), ToyAdapter(pipe))
    assert pipe.transformer.forward == driver._wrapped_backbone_call
