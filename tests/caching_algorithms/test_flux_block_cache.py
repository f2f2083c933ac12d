"""FLUX block caching: the block-level driver on a small FLUX-shaped pipeline with exact call
counts, its run boundaries and refusals, and the algorithm class that attaches it."""

import functools
import gc
import sys
import warnings
import weakref

import pytest
import torch

import veltix.algorithms.caching.block_caching as block_caching
from veltix.algorithms.caching.block_caching import BlockCachingCacher, FluxStepDriver
from veltix.algorithms.caching.utils import create_interval_schedule

BLOCK_WARNING = (
    "`block_caching` is deprecated and will be removed in future versions.Please use the "
    "`periodic` cacher instead."
)


class Block:
    """Adds its offset to the hidden states; counts its runs."""

    def __init__(self, offset):
        self.offset, self.calls = offset, 0

    def forward(self, hidden_states, **kwargs):
        """Run the block."""
        self.calls += 1
        return hidden_states + self.offset


class Transformer:
    def __init__(self, n_double=2, n_single=1):
        self.transformer_blocks = [Block(i + 1) for i in range(n_double)]
        self.single_transformer_blocks = [Block(10 * (i + 1)) for i in range(n_single)]
        self.calls = 0

    def forward(self, hidden_states, timestep=None):
        """Run the transformer."""
        self.calls += 1
        for block in self.transformer_blocks + self.single_transformer_blocks:
            hidden_states = block.forward(hidden_states=hidden_states)
        return hidden_states

    def block_calls(self):
        return [block.calls for block in self.transformer_blocks + self.single_transformer_blocks]


class Scheduler:
    """Keeps the run's timesteps and, like diffusers' schedulers, a step index that moves on once per step."""

    timesteps = None
    step_index = None


class Pipe:
    """A FLUX-shaped pipeline: one transformer call per step (two with `cfg`), new timesteps per run."""

    def __init__(self, **blocks):
        self.transformer = Transformer(**blocks)
        self.scheduler = Scheduler()

    def run(self, n, seed=0, stop_after=None, cfg=False, still=False):
        self.scheduler.timesteps = torch.arange(n, 0, -1)
        self.scheduler.step_index = None
        latent, outputs = torch.full((2,), float(seed)), []
        for step in range(n):
            if step == stop_after:
                raise RuntimeError("stopped")
            outputs.append(self.transformer.forward(hidden_states=latent))
            if cfg:
                self.transformer.forward(hidden_states=latent)
            latent = latent if still else latent - 0.1
            self.scheduler.step_index = step + 1
        return outputs


@pytest.fixture
def built():
    """A builder that logs its step counts; `make(**settings)` gives (pipe, driver, log)."""

    def make(cache_interval=3, start_step=0, **blocks):
        log = []

        def interval(num_steps, **settings):
            log.append(num_steps)
            return create_interval_schedule(num_steps, **settings)

        builder = functools.partial(interval, cache_interval=cache_interval, start_step=start_step)
        pipe = Pipe(**blocks)
        return pipe, FluxStepDriver(model=pipe, scheduler=builder), log

    return make


def test_new_and_enabled_driver(built):
    pipe, driver, log = built()
    assert (driver.model, driver.num_steps, driver.cur_timestep) == (pipe, 50, 0)
    assert driver.schedule == create_interval_schedule(50, cache_interval=3, start_step=0)
    assert driver.original_transformer_forward is None and log == [50]
    assert driver.original_transformer_blocks_forward == driver.original_single_blocks_forward == []
    assert driver.cache_transformer == driver.cache_single == {}

    driver.enable()
    assert log == [50, 50]
    forward, block = pipe.transformer.forward, pipe.transformer.transformer_blocks[1]
    assert forward.__wrapped__ is driver.original_transformer_forward
    assert (forward.__name__, forward.__doc__) == ("forward", "Run the transformer.")
    assert (block.forward.__name__, block.forward.__doc__) == ("forward", "Run the block.")
    assert block.forward.__wrapped__ is driver.original_transformer_blocks_forward[1]
    assert len(driver.original_single_blocks_forward) == 1


def test_blocks_run_on_compute_steps_and_hand_back_their_stored_outputs(built):
    pipe, driver, log = built(cache_interval=3, start_step=0)  # 4 steps: compute, reuse, reuse, compute
    driver.enable()
    outputs = pipe.run(4)
    assert log == [50, 50, 4] and driver.num_steps == 4 and driver.cur_timestep == 4
    assert pipe.transformer.calls == 4 and pipe.transformer.block_calls() == [2, 2, 2]
    assert outputs[1] is outputs[0] and outputs[2] is outputs[0]  # the stored objects, not copies
    assert driver.cache_single[0] is outputs[3]

    pipe.run(4)  # the next run starts at position 0 again
    assert pipe.transformer.block_calls() == [4, 4, 4] and log == [50, 50, 4]


def test_a_run_stopped_by_an_error_leaves_nothing_to_the_next_run(built):
    pipe, driver, _ = built(cache_interval=3, start_step=0)
    driver.enable()
    with pytest.raises(RuntimeError):
        pipe.run(4, seed=5, stop_after=2)
    assert driver.cur_timestep == 2

    outputs = pipe.run(4, seed=0)  # starts at position 0 with empty stores
    fresh_pipe, fresh_driver, _ = built(cache_interval=3, start_step=0)
    fresh_driver.enable()
    expected = fresh_pipe.run(4, seed=0)
    assert [o.tolist() for o in outputs] == [o.tolist() for o in expected]
    assert pipe.transformer.block_calls() == [1 + 2, 1 + 2, 1 + 2]


def test_two_transformer_calls_per_step_are_refused(built):
    pipe, driver, _ = built()
    driver.enable()
    with pytest.raises(ValueError, match="one transformer call per denoising step"):
        pipe.run(4, cfg=True)
    assert pipe.transformer.calls == 1  # the second call never ran
    assert len(pipe.run(4)) == 4 and pipe.transformer.calls == 5  # a plain run goes on normally


def test_one_call_per_step_with_an_unchanged_latent_is_not_refused(built):
    pipe, driver, _ = built()
    driver.enable()
    assert len(pipe.run(4, still=True)) == 4 and pipe.transformer.calls == 4


def test_a_reuse_step_with_nothing_stored_runs_the_block(built):
    pipe, driver, _ = built()
    driver.enable()
    driver.scheduler = lambda n: [0] * n  # nothing is ever computed by the schedule
    outputs = pipe.run(2)
    assert pipe.transformer.block_calls() == [1, 1, 1]  # first step ran them, second reused
    assert outputs[1] is outputs[0]


@pytest.mark.parametrize(
    "kwargs, error, settings",
    [
        ({}, "Either cache_interval or start_step must be provided.", (3, 0)),
        ({"cache_interval": 0}, "cache_interval must be at least 1.", (3, 0)),
        ({"start_step": -1}, "start_step must be non-negative.", (3, 0)),
        ({"cache_interval": 2, "start_step": -1}, "start_step must be non-negative.", (2, 0)),
        ({"start_step": 3}, None, (3, 3)),
        ({"cache_interval": 1, "start_step": None}, None, (1, 0)),
    ],
)
def test_set_params(built, kwargs, error, settings):
    pipe, driver, log = built(cache_interval=3, start_step=0)
    driver.enable()
    pipe.run(5)
    schedule, position = driver.schedule, driver.cur_timestep
    stored = dict(driver.cache_transformer)
    if error:
        with pytest.raises(ValueError) as raised:
            driver.set_params(**kwargs)
        assert str(raised.value) == error and driver.schedule is schedule
    else:
        driver.set_params(**kwargs)
        assert log[-1] == 5 and driver.schedule == create_interval_schedule(
            5, cache_interval=settings[0], start_step=settings[1]
        )
    keywords = driver.scheduler.keywords
    assert (keywords["cache_interval"], keywords["start_step"]) == settings
    assert driver.cur_timestep == position and driver.cache_transformer == stored


@pytest.mark.parametrize("value", [True, 2.0, "2"])
def test_settings_and_layer_indices_must_be_ints(built, value):
    _, driver, _ = built()
    for call in (
        lambda: driver.set_params(cache_interval=value),
        lambda: driver.set_params(start_step=value),
        lambda: driver.retrieve_cache_single(value),
        lambda: driver.save_cache_transformer(value, 1, 2),
    ):
        with pytest.raises(TypeError):
            call()


def test_store_accessors(built):
    _, driver, _ = built()
    assert driver.retrieve_cache_single(0) is None and driver.retrieve_cache_transformer(3) is None
    driver.save_cache_transformer(3, "img", "txt")
    driver.save_cache_single(1, "out")
    assert driver.retrieve_cache_transformer(3) == ("img", "txt")
    assert driver.retrieve_cache_single(1) == "out" and driver.cache_single == {1: "out"}
    driver.cache_transformer[4] = "not a pair"
    with pytest.raises(TypeError):
        driver.retrieve_cache_transformer(4)


def test_disable_and_enable_again(built):
    pipe, driver, _ = built(n_double=2)
    driver.disable()  # never enabled: nothing installed, state reset
    assert "forward" not in vars(pipe.transformer) and driver.num_steps == 50

    driver.enable()
    driver.enable()  # a second enable does not wrap the wrappers
    pipe.run(4)
    assert pipe.transformer.calls == 4 and driver.cur_timestep == 4
    driver.disable()  # exactly as before: no instance attribute left behind
    assert "forward" not in vars(pipe.transformer)
    assert not any("forward" in vars(b) for b in pipe.transformer.transformer_blocks)
    assert (driver.cur_timestep, driver.cache_transformer) == (0, {})
    assert driver.original_transformer_blocks_forward == []

    # A wrapper put on a block while the driver is off is what the block runs once it is on again.
    block = pipe.transformer.transformer_blocks[0]
    seen = []
    block.forward = lambda *a, _f=block.forward, **k: seen.append(1) or _f(*a, **k)
    user_wrapper = block.forward
    driver.enable()
    assert len(driver.original_transformer_blocks_forward) == 2
    pipe.run(4)
    assert pipe.transformer.block_calls() == [4, 4, 4] and len(seen) == 2
    driver.disable()
    assert block.forward is user_wrapper


def test_unwrap_leaves_blocks_without_a_kept_callable_alone(built):
    pipe, driver, _ = built(n_double=2)
    driver.enable()
    pipe.transformer.transformer_blocks.append(Block(7))
    extra = pipe.transformer.transformer_blocks[-1].forward = object()
    driver.unwrap_modules()
    assert pipe.transformer.transformer_blocks[-1].forward is extra


def test_a_dropped_pipeline_with_an_enabled_driver_is_freed(built):
    pipe, driver, _ = built()
    driver.enable()
    pipe.flux_step_driver = driver
    pipe.run(3)
    ref = weakref.ref(pipe)
    del pipe, driver
    gc.collect()
    assert ref() is None


def test_block_caching_apply(monkeypatch, built):
    made = []

    def recording_driver(**kwargs):
        made.append(kwargs)
        return FluxStepDriver(**kwargs)

    monkeypatch.setattr(block_caching, "FluxStepDriver", recording_driver)
    pipe, _, _ = built()

    class View(dict):
        def __getitem__(self, key):
            assert caught, "the warning comes before the view is read"
            return super().__getitem__(key)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = sys._getframe().f_lineno + 1
        result = BlockCachingCacher()._apply(pipe, View(cache_interval=2.0, start_step=1.9))
    assert result is pipe and not hasattr(pipe, "step_driver")
    assert [(w.category, str(w.message), w.filename, w.lineno) for w in caught] == [
        (DeprecationWarning, BLOCK_WARNING, __file__, line)
    ]
    (kwargs,) = made
    assert kwargs["model"] is pipe and pipe.flux_step_driver.scheduler is kwargs["scheduler"]
    assert kwargs["scheduler"].func is block_caching.create_interval_schedule
    keywords = kwargs["scheduler"].keywords
    assert keywords == {"cache_interval": 2, "start_step": 1} and type(keywords["cache_interval"]) is int
    assert "forward" in vars(pipe.transformer)  # enabled

    bare = Pipe()
    with pytest.warns(DeprecationWarning), pytest.raises(KeyError):  # a name the view lacks
        BlockCachingCacher()._apply(bare, {"cache_interval": 2})
    assert not hasattr(bare, "flux_step_driver")


@pytest.mark.parametrize("values", [{"cache_interval": True, "start_step": 1}, {"cache_interval": 2, "start_step": True}])
def test_block_caching_refuses_a_bool_for_a_step_count(values):
    pipe = Pipe()
    name = next(key for key, value in values.items() if value is True)
    with pytest.warns(DeprecationWarning), pytest.raises(TypeError, match=f"argument '{name}' must be int, not bool"):
        BlockCachingCacher()._apply(pipe, values)
    assert not hasattr(pipe, "flux_step_driver") and "forward" not in vars(pipe.transformer)


def test_block_caching_model_check_is_the_host_check(monkeypatch, flux_pipe, sd_pipe):
    assert BlockCachingCacher().model_check_fn(flux_pipe) is True
    assert BlockCachingCacher().model_check_fn(sd_pipe) is False
    monkeypatch.setattr(block_caching, "is_flux_pipeline", lambda model: 0)
    assert BlockCachingCacher().model_check_fn(flux_pipe) == 0
