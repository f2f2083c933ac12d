"""Every cacher through its whole life on real pipelines: smash, run, undo, run again; copies and pickles
of a smashed pipeline; a hook layered over ours; a second smash; shared components; a failed smash."""
import copy
import gc
import pickle
import weakref

import pytest
import torch
from accelerate.hooks import ModelHook, add_hook_to_module, remove_hook_from_module
from diffusers import FluxPipeline

from fixtures.pipelines import flux_call_kwargs, sd_call_kwargs, tiny_flux_pipeline, tiny_sd_pipeline
from velto.config.smash_config import SmashConfig
from veltix._native import Patch
from veltix.smash import VeltixModel, smash, unsmash

STEPS = 8
PIPELINES = {"flux": (tiny_flux_pipeline, flux_call_kwargs), "sd": (tiny_sd_pipeline, sd_call_kwargs)}
CACHERS = [
    ("periodic", {}, "flux"),
    ("periodic", {"cache_mode": "taylor"}, "flux"),
    ("periodic", {"cache_mode": "ab"}, "sd"),
    ("periodic", {"cache_mode": "bdf"}, "flux"),
    ("periodic", {"cache_mode": "midpoint"}, "flux"),
    ("adaptive", {"threshold": 0.2}, "flux"),
    ("auto", {}, "sd"),
    ("taylor", {}, "flux"),
    ("taylor_auto", {}, "sd"),
    ("block_caching", {}, "flux"),
]
IDS = [f"{name}-{family}-{settings.get('cache_mode', '')}".rstrip("-") for name, settings, family in CACHERS]

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def configured(algorithm, settings):
    config = SmashConfig()
    config["cacher"] = algorithm
    for short, value in settings.items():
        config[f"{algorithm}_{short}"] = value
    return config


def own_attributes(pipe):
    """Every instance attribute a smash could leave on the pipeline and its modules."""
    objects = {"pipe": pipe, "scheduler": pipe.scheduler}
    denoiser = getattr(pipe, "transformer", None) or pipe.unet
    objects["denoiser"] = denoiser
    for name, module in denoiser.named_modules():
        objects[f"denoiser.{name}"] = module
    return {where: set(vars(obj)) for where, obj in objects.items()}


def patches_in(pipe):
    """Where our patches sit on the pipeline, its scheduler and its denoiser's modules."""
    denoiser = getattr(pipe, "transformer", None) or pipe.unet
    objects = [("pipe", pipe), ("scheduler", pipe.scheduler)] + list(denoiser.named_modules())
    return [(where, name) for where, obj in objects for name, value in vars(obj).items() if isinstance(value, Patch)]


def run(pipe, family):
    return pipe.__call__(**PIPELINES[family][1](STEPS))[0]


@pytest.mark.parametrize("algorithm, settings, family", CACHERS, ids=IDS)
def test_smash_run_undo_run(algorithm, settings, family):
    pipe = PIPELINES[family][0]()
    plain = run(pipe, family)  # a plain run first: the pipeline keeps run state of its own
    before = own_attributes(pipe)

    smashed = smash(pipe, configured(algorithm, settings))
    run(pipe, family)
    smashed.destroy()
    assert own_attributes(pipe) == before  # nothing of ours left behind
    assert torch.equal(run(pipe, family), plain)
    with pytest.raises(RuntimeError, match="destroyed"):
        smashed(**PIPELINES[family][1](STEPS))

    # The undone pipeline is freed by reference counting alone.
    ref = weakref.ref(pipe)
    gc.collect()
    gc.disable()
    try:
        del pipe, smashed
        assert ref() is None
    finally:
        gc.enable()


@pytest.mark.parametrize("algorithm, settings, family", CACHERS, ids=IDS)
@pytest.mark.parametrize("clone", ["deepcopy", "pickle"])
def test_copies_of_a_smashed_pipeline_are_independent(algorithm, settings, family, clone):
    pipe = PIPELINES[family][0]()
    smash(pipe, configured(algorithm, settings))
    copied = copy.deepcopy(pipe) if clone == "deepcopy" else pickle.loads(pickle.dumps(pipe))
    helper_name = "flux_step_driver" if algorithm == "block_caching" else "step_driver"
    helper, copied_helper = getattr(pipe, helper_name), getattr(copied, helper_name)
    assert copied_helper is not helper and copied_helper.model is copied if hasattr(helper, "model") else True

    expected = run(pipe, family)
    assert torch.equal(run(copied, family), expected)  # the copy caches the same way, on its own objects
    installed = patches_in(pipe)
    assert patches_in(copied) == installed
    unsmash(copied)
    assert patches_in(copied) == [] and patches_in(pipe) == installed  # the original is still smashed
    assert torch.equal(run(pipe, family), expected)


@pytest.mark.parametrize("algorithm, settings, family", [CACHERS[0], CACHERS[-1]], ids=[IDS[0], IDS[-1]])
def test_a_hook_layered_over_ours_survives_the_undo(algorithm, settings, family):
    build = PIPELINES[family][0]
    plain = run(build(), family)
    pipe = build()
    smash(pipe, configured(algorithm, settings))

    class Counting(ModelHook):
        calls = 0

        def pre_forward(self, module, *args, **kwargs):
            Counting.calls += 1
            return args, kwargs

    add_hook_to_module(pipe.transformer, Counting())
    with pytest.warns(RuntimeWarning, match="wrapped again"):
        unsmash(pipe)
    assert torch.equal(run(pipe, family), plain)  # ours passes through: no caching behind the hook
    assert Counting.calls == STEPS
    remove_hook_from_module(pipe.transformer)
    assert torch.equal(run(pipe, family), plain)  # putting ours back does not switch caching on


def test_smashing_twice_is_refused_before_anything_changes():
    pipe = tiny_flux_pipeline()
    smash(pipe, configured("periodic", {}))
    run(pipe, "flux")
    state = own_attributes(pipe), pipe.transformer.forward, pipe.__call__
    for algorithm in ("periodic", "block_caching", "auto"):
        with pytest.raises(ValueError, match="already carries a veltix cache driver.*unsmash"):
            smash(pipe, configured(algorithm, {}))
        assert (own_attributes(pipe), pipe.transformer.forward, pipe.__call__) == state


def test_pipelines_sharing_components():
    p1 = tiny_flux_pipeline()
    p2 = FluxPipeline(**p1.components)
    plain = run(p2, "flux")
    smash(p1, configured("periodic", {}))
    with pytest.raises(ValueError, match="transformer already carries a veltix wrapper"):
        smash(p2, configured("periodic", {}))
    with pytest.raises(ValueError, match="transformer already carries a veltix wrapper"):
        smash(p2, configured("block_caching", {}))
    unsmash(p2)  # p2 was never smashed: nothing to undo, nothing undone
    assert isinstance(vars(p1.transformer)["forward"], Patch)
    unsmash(p1)
    assert "forward" not in vars(p1.transformer) and torch.equal(run(p2, "flux"), plain)


def test_block_caching_on_a_wrapped_transformer_changes_nothing():
    pipe = tiny_flux_pipeline()

    class Wrapped(torch.nn.Module):  # a user's wrapper: no block lists of its own
        def __init__(self, inner):
            super().__init__()
            self.inner, self.config = inner, inner.config

        def forward(self, *args, **kwargs):
            return self.inner(*args, **kwargs)

    pipe.transformer = Wrapped(pipe.transformer)
    before = own_attributes(pipe)
    config = configured("block_caching", {})
    with pytest.raises(ValueError, match="Block caching needs the FLUX transformer's `transformer_blocks`"):
        smash(pipe, config)
    assert own_attributes(pipe) == before and "flux_step_driver" not in vars(pipe)


def test_a_smashed_model_keeps_a_frozen_record_of_its_configuration():
    config = configured("periodic", {"cache_interval": 3})
    smashed = smash(tiny_flux_pipeline(), config)
    config["periodic_cache_interval"] = 4  # the user's configuration stays theirs
    assert isinstance(smashed, VeltixModel) and smashed.smash_config["periodic_cache_interval"] == 3
    with pytest.raises(TypeError, match="record of a smash"):
        smashed.smash_config["periodic_cache_interval"] = 5


def test_midpoint_caching_after_the_scheduler_was_replaced():
    pipe = tiny_flux_pipeline()
    smash(pipe, configured("periodic", {"cache_mode": "midpoint"}))
    pipe.scheduler = copy.deepcopy(pipe.scheduler)
    with pytest.raises(ValueError, match="smash the pipeline again after changing the scheduler"):
        run(pipe, "flux")
