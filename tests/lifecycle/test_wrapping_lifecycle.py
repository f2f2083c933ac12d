"""Every registered algorithm through its whole life on tiny real models, one table (tests/lifecycle/cases.py):
smash, run, a second smash refused, undo (exact, or a warning naming what stays changed), copies and pickles of
a smashed model independent, a failed smash changing nothing, a dropped smashed model freed at once. Then the
wrappers' own cases: a hook layered over ours, shared components, a second smash by another cacher."""
import copy
import gc
import pickle
import warnings
import weakref

import pytest
import torch
from accelerate.hooks import ModelHook, add_hook_to_module, remove_hook_from_module
from diffusers import FluxPipeline

from fixtures.pipelines import tiny_flux_pipeline
from lifecycle.cases import (
    EXCLUDED,
    PARAMS,
    CASES,
    STEPS,
    Injected,
    assert_same_state,
    configured,
    expect_pending,
    flux_run,
    same,
    snapshot,
)
from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper
from veltix._native import Patch
from veltix.algorithms import HELPER_ATTRIBUTES
from veltix.algorithms.registry import VELTIX_ALGORITHMS
from veltix.smash import VeltixModel, smash, unsmash

pytestmark = [
    pytest.mark.filterwarnings("ignore::DeprecationWarning"),
    # FP-Quant's interpreted kernels take the log of zero in masked lanes; harmless.
    pytest.mark.filterwarnings("ignore::RuntimeWarning:triton.*"),
]


def helpers_of(model):
    return {attribute: vars(model)[attribute] for attribute in HELPER_ATTRIBUTES if attribute in vars(model)}


def apply_directly(case, model, config):
    algorithm = VELTIX_ALGORITHMS[case.algorithm]()
    return algorithm._apply(model, SmashConfigPrefixWrapper(config, f"{case.algorithm}_"))


def test_the_table_covers_every_registered_algorithm():
    assert {case.algorithm for case in CASES} | set(EXCLUDED) == set(VELTIX_ALGORITHMS)


@pytest.mark.parametrize("case", PARAMS)
def test_smash_run_second_smash_and_undo(case, request):
    model = case.build()
    plain = case.run(model)  # a plain run first: a pipeline keeps run state of its own
    before = snapshot(model)

    smashed = smash(model, configured(case, model, request))
    result = case.run(model)
    state = snapshot(model)
    with pytest.raises(ValueError, match="Undo the first smash with veltix.smash.unsmash"):
        smash(model, configured(case, model, request))
    if case.in_place is None:  # the helper's own apply refuses too
        with pytest.raises(ValueError, match=r"already carries a veltix .*veltix.smash.unsmash"):
            apply_directly(case, model, configured(case, model, request))
    assert_same_state(snapshot(model), state)

    if case.in_place is None:
        with warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)
            smashed.destroy()
        assert same(case.run(model), plain)
        # callables and attributes exactly as they were (both taken after a plain run: a run leaves its state)
        assert_same_state(snapshot(model), before)
        smash(model, configured(case, model, request)).destroy()  # undone, it can be smashed again
    else:
        with pytest.warns(UserWarning, match=case.in_place) as caught:
            smashed.destroy()
        assert [w.filename for w in caught] == [__file__]  # pointing at the caller's line
        assert helpers_of(model) == {} and same(case.run(model), result)  # weights changed in place stay
        with warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)
            unsmash(model)  # warned once
    with pytest.raises(RuntimeError, match="destroyed"):
        smashed()


@pytest.mark.parametrize("case", PARAMS)
def test_copies_of_a_smashed_model_are_independent(case, request):
    model = case.build()
    smash(model, configured(case, model, request))
    copies = [copy.deepcopy(model)]
    expect_pending(case, "pickled", request)
    copies.append(pickle.loads(pickle.dumps(model)))
    expected = case.run(model)
    helpers = helpers_of(model)
    for copied in copies:
        assert same(case.run(copied), expected)  # the copy works the same way, on its own objects
        for attribute, helper in helpers.items():
            copied_helper = vars(copied)[attribute]
            assert copied_helper is not helper
            assert getattr(copied_helper, "pipe", getattr(copied_helper, "model", copied)) is copied
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # a copy of weights changed in place
            unsmash(copied)
        assert helpers_of(copied) == {}
    assert helpers_of(model) == helpers and same(case.run(model), expected)  # the original is still smashed


def smash_run_and_drop(case, request):
    """A weak reference to a smashed model that was run; its last reference goes with this call. (Apart from the
    test: training libraries read their callers' frame locals, which then hold on to what the test deletes.)"""
    model = case.build()
    smashed = smash(model, configured(case, model, request))
    case.run(model)
    gc.collect()
    gc.disable()
    del smashed
    return weakref.ref(model)


@pytest.mark.parametrize("case", PARAMS)
def test_a_dropped_smashed_model_is_freed_at_once(case, request):
    expect_pending(case, "freed", request)
    try:
        assert smash_run_and_drop(case, request)() is None  # by reference counting alone
    finally:
        gc.enable()


# The rows whose helpers wrap the pipeline's own callables for its run.
WRAPPING = {"prompt_trim", "realesrgan_upscale", "progressive_resolution", "bottleneck"}


@pytest.mark.parametrize("case", [param for param in PARAMS if param.values[0] is not None
                                  and param.values[0].algorithm in WRAPPING])
def test_a_run_whose_caller_lets_go_of_the_model_midway_ends_smashed(case, request):
    """A server drops its last reference (and the collector runs) while the model's own run is under way: the run
    ends as the smashed model's does, and the model goes once it returns."""
    model = case.build()
    smash(model, configured(case, model, request))
    expected = case.run(model)
    holder = {"model": model}
    gone = weakref.ref(model)
    denoiser = getattr(model, "transformer", None) or model.unet

    def let_go(module, args):
        holder.clear()
        gc.collect()

    hook = denoiser.register_forward_pre_hook(let_go)
    del model
    gc.collect()
    gc.disable()
    try:
        result = case.run(holder["model"])
        hook.remove()
        assert same(result, expected)
        assert gone() is None  # freed once the run returned, by reference counting
    finally:
        gc.enable()


class EnteredAsCall:
    """Stands for a model in a row's run, which calls `model.__call__(...)`: enters the run as `model(...)`, past
    the wrapper on the instance's `__call__`."""

    def __init__(self, model):
        self.model = model

    def __call__(self, *args, **kwargs):
        return self.model(*args, **kwargs)

    def __getattr__(self, name):
        return getattr(self.model, name)


@pytest.mark.parametrize("case", [param for param in PARAMS if param.values[0] is not None
                                  and param.values[0].algorithm in WRAPPING])
def test_copies_taken_during_the_models_run_start_outside_it(case, request):
    """A deep copy and a pickle taken at the denoiser's first call of the model's own run: the run goes on as
    before, and each copy's runs, entered either way, are the smashed model's."""
    model = case.build()
    smash(model, configured(case, model, request))
    expected = case.run(model)
    denoiser = getattr(model, "transformer", None) or model.unet
    taken = []

    def take(module, args):
        hook.remove()  # not carried into the copies
        taken.extend([copy.deepcopy(model), pickle.loads(pickle.dumps(model))])

    hook = denoiser.register_forward_pre_hook(take)
    assert same(case.run(model), expected)
    assert len(taken) == 2
    for copied in taken:
        assert same(case.run(EnteredAsCall(copied)), expected)
        assert same(case.run(copied), expected)


@pytest.mark.parametrize("case", PARAMS)
def test_a_failed_smash_changes_nothing(case, request, monkeypatch):
    expect_pending(case, "failed smash", request)
    model = case.build()
    case.run(model)
    before = snapshot(model)
    config = configured(case, model, request)
    case.fail(monkeypatch)  # the apply fails after it began changing the model
    with pytest.raises(Injected):
        smash(model, config)
    assert_same_state(snapshot(model), before)
    with pytest.raises(Injected):
        apply_directly(case, model, config)
    assert_same_state(snapshot(model), before)


def configured_cacher(algorithm, **settings):
    config = SmashConfig()
    config["cacher"] = algorithm
    for short, value in settings.items():
        config[f"{algorithm}_{short}"] = value
    return config


@pytest.mark.parametrize("algorithm", ["periodic", "block_caching"])
def test_a_hook_layered_over_ours_survives_the_undo(algorithm):
    plain = flux_run(tiny_flux_pipeline())
    pipe = tiny_flux_pipeline()
    smash(pipe, configured_cacher(algorithm))

    class Counting(ModelHook):
        calls = 0

        def pre_forward(self, module, *args, **kwargs):
            Counting.calls += 1
            return args, kwargs

    add_hook_to_module(pipe.transformer, Counting())
    with pytest.warns(RuntimeWarning, match="wrapped again"):
        unsmash(pipe)
    assert torch.equal(flux_run(pipe), plain)  # ours passes through: no caching behind the hook
    assert Counting.calls == STEPS
    remove_hook_from_module(pipe.transformer)
    assert torch.equal(flux_run(pipe), plain)  # putting ours back does not switch caching on


def test_another_cacher_on_a_cached_pipeline_is_refused_before_anything_changes():
    pipe = tiny_flux_pipeline()
    smash(pipe, configured_cacher("periodic"))
    flux_run(pipe)
    state = snapshot(pipe)
    view = SmashConfigPrefixWrapper(configured_cacher("block_caching"), "block_caching_")
    with pytest.raises(ValueError, match="already carries a veltix cache driver .*step_driver.*unsmash"):
        VELTIX_ALGORITHMS["block_caching"]()._apply(pipe, view)
    for algorithm in ("block_caching", "auto"):
        with pytest.raises(ValueError, match="already carries a veltix cache driver .*unsmash"):
            smash(pipe, configured_cacher(algorithm))
    assert_same_state(snapshot(pipe), state)


def test_a_smashed_model_itself_is_refused():
    smashed = smash(tiny_flux_pipeline(), configured_cacher("periodic"))
    with pytest.raises(ValueError, match="This is a smashed model.*unsmash"):
        smash(smashed, configured_cacher("periodic"))


def test_pipelines_sharing_components():
    p1 = tiny_flux_pipeline()
    p2 = FluxPipeline(**p1.components)
    plain = flux_run(p2)
    smash(p1, configured_cacher("periodic"))
    for algorithm in ("periodic", "block_caching"):
        with pytest.raises(ValueError, match="transformer already carries a veltix wrapper"):
            smash(p2, configured_cacher(algorithm))
    unsmash(p2)  # p2 was never smashed: nothing to undo, nothing undone
    assert isinstance(vars(p1.transformer)["forward"], Patch)
    unsmash(p1)
    assert "forward" not in vars(p1.transformer) and torch.equal(flux_run(p2), plain)


def test_block_caching_on_a_wrapped_transformer_changes_nothing():
    pipe = tiny_flux_pipeline()

    class Wrapped(torch.nn.Module):  # a user's wrapper: no block lists of its own
        def __init__(self, inner):
            super().__init__()
            self.inner, self.config = inner, inner.config

        def forward(self, *args, **kwargs):
            return self.inner(*args, **kwargs)

    pipe.transformer = Wrapped(pipe.transformer)
    before = snapshot(pipe)
    with pytest.raises(ValueError, match="Block caching needs the FLUX transformer's `transformer_blocks`"):
        smash(pipe, configured_cacher("block_caching"))
    assert_same_state(snapshot(pipe), before)


def test_a_smashed_model_keeps_a_frozen_record_of_its_configuration():
    config = configured_cacher("periodic", cache_interval=3)
    smashed = smash(tiny_flux_pipeline(), config)
    config["periodic_cache_interval"] = 4  # the user's configuration stays theirs
    assert isinstance(smashed, VeltixModel) and smashed.smash_config["periodic_cache_interval"] == 3
    with pytest.raises(TypeError, match="record of a smash"):
        smashed.smash_config["periodic_cache_interval"] = 5


def test_midpoint_caching_after_the_scheduler_was_replaced():
    pipe = tiny_flux_pipeline()
    smash(pipe, configured_cacher("periodic", cache_mode="midpoint"))
    pipe.scheduler = copy.deepcopy(pipe.scheduler)
    with pytest.raises(ValueError, match="smash the pipeline again after changing the scheduler"):
        flux_run(pipe)


def flip_checkpointing(pipe):
    pipe.transformer.gradient_checkpointing = not pipe.transformer.gradient_checkpointing


def bump_buffer(pipe):
    pipe.vae.probe.add_(1)


def retime_scheduler(pipe):
    pipe.scheduler.timesteps = pipe.scheduler.timesteps.flip(0)


def shift_weight(pipe):
    with torch.no_grad():
        next(pipe.transformer.parameters()).add_(1e-3)


@pytest.mark.parametrize("change", [flip_checkpointing, bump_buffer, retime_scheduler, shift_weight])
def test_the_snapshot_sees_what_a_failed_smash_could_leave(change):
    """What the table's `failed smash changes nothing` compares by: values, buffers included, not presence."""
    pipe = tiny_flux_pipeline()
    pipe.vae.register_buffer("probe", torch.zeros(2))
    flux_run(pipe)
    before = snapshot(pipe)
    change(pipe)
    with pytest.raises(AssertionError):
        assert_same_state(snapshot(pipe), before)
