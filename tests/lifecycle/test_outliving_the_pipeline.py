"""What a smashed pipeline leaves when it goes, and what it does when its parts change. Pipelines sharing its
modules (built from its `components`, or with `from_pipe`) and copies of its parts run as they did before the
smash once it is gone, and can be smashed themselves; a scheduler or transformer put in after the smash is
refused where a run starts, naming the part, never a silent difference or an error on a missing object."""
import copy
import gc
import pickle
import sys
import threading
import warnings
import weakref

import pytest
import torch
from accelerate.hooks import CpuOffload, ModelHook, add_hook_to_module, remove_hook_from_module
from diffusers import FlowMatchEulerDiscreteScheduler, FluxPipeline

from fixtures.freeing import freed_when_dropped
from fixtures.pipelines import flux_call_kwargs, sd_call_kwargs, tiny_flux_pipeline, tiny_sd_pipeline
from lifecycle.cases import STEPS, flux_run, same
from velto.config.smash_config import SmashConfig
from veltix._native import Patch
from veltix.algorithms import HELPER_ATTRIBUTES
from veltix.algorithms.resampling.pipeline_adapter import get_pipeline_adapter
from veltix.smash import smash, unsmash

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

CACHERS = [
    {"cacher": "periodic"},
    {"cacher": "periodic", "periodic_cache_mode": "midpoint"},
    {"cacher": "adaptive", "adaptive_threshold": 0.2},
    {"cacher": "auto"},
    {"cacher": "taylor"},
    {"cacher": "taylor_auto"},
    {"cacher": "block_caching"},
]
RESAMPLERS = [{"resampler": "progressive_resolution"}, {"resampler": "bottleneck"}]
CHOICES = CACHERS + RESAMPLERS + [{"cacher": "periodic", "resampler": "bottleneck"}]


def name(chosen):
    return "-".join(str(value) for value in chosen.values())


def configured(chosen):
    config = SmashConfig()
    for key, value in chosen.items():
        config[key] = value
    return config


def smashed_twin_run(chosen, **parts):
    """A run of a fresh pipeline (with `parts` put in before the smash) smashed with `chosen`."""
    pipe = tiny_flux_pipeline()
    for attribute, part in parts.items():
        setattr(pipe, attribute, part)
    smash(pipe, configured(chosen))
    return flux_run(pipe)


def patches_in(*objects):
    """Every veltix patch that the objects and their submodules hold as attributes of their own."""
    found = []
    for obj in objects:
        for inner in obj.modules() if isinstance(obj, torch.nn.Module) else [obj]:
            found += [f"{type(inner).__name__}.{key}" for key, value in vars(inner).items() if isinstance(value, Patch)]
    return found


def smashed_and_dropped(chosen, make_sibling, then=lambda pipe: None):
    """A sibling of a pipeline that was smashed, run (after `then`) and dropped (with this call's frame), and weak
    references to that pipeline and its helpers. The garbage collector is off when it returns: turn it back on."""
    pipe = tiny_flux_pipeline()
    sibling = make_sibling(pipe)
    smash(pipe, configured(chosen))
    then(pipe)
    flux_run(pipe)  # the helpers hold a run's state
    gone = [weakref.ref(pipe)] + [weakref.ref(vars(pipe)[a]) for a in HELPER_ATTRIBUTES if a in vars(pipe)]
    gc.collect()
    gc.disable()
    return sibling, gone


def from_components(pipe):
    sibling = FluxPipeline(**pipe.components)
    sibling.set_progress_bar_config(disable=True)
    return sibling


def from_pipe(pipe):
    sibling = FluxPipeline.from_pipe(pipe)
    sibling.set_progress_bar_config(disable=True)
    return sibling


@pytest.mark.parametrize("make_sibling", [from_components, from_pipe])
@pytest.mark.parametrize("chosen", CHOICES, ids=name)
def test_a_sibling_runs_plain_once_the_smashed_pipeline_is_gone(chosen, make_sibling):
    plain = flux_run(tiny_flux_pipeline())
    try:
        sibling, gone = smashed_and_dropped(chosen, make_sibling)
        assert [ref() for ref in gone] == [None] * len(gone)  # the pipeline and its helpers, at once
    finally:
        gc.enable()

    assert patches_in(sibling.transformer, sibling.scheduler) == []
    assert same(flux_run(sibling), plain)  # bit for bit as a never-smashed twin
    unsmash(sibling)  # never smashed itself: nothing to undo
    smash(sibling, configured(chosen))  # nothing of the first smash is in the way
    assert same(flux_run(sibling), smashed_twin_run(chosen))


def test_a_sibling_of_a_resampled_pipeline_is_told_what_is_shared():
    pipe = tiny_flux_pipeline()
    sibling = from_components(pipe)
    smash(pipe, configured({"resampler": "bottleneck"}))
    with pytest.raises(ValueError, match="carries the resampling wrappers of a smashed pipeline.*sharing the "
                                         "transformer.*unsmash"):
        flux_run(sibling)


def deep_copied(part):
    return copy.deepcopy(part)


def pickled(part):
    return pickle.loads(pickle.dumps(part))


@pytest.mark.parametrize("copy_part", [deep_copied, pickled])
@pytest.mark.parametrize("chosen", [{"cacher": "periodic"}, {"cacher": "block_caching"},
                                    {"resampler": "progressive_resolution"},
                                    {"cacher": "periodic", "resampler": "bottleneck"}], ids=name)
def test_a_copied_part_runs_plain(chosen, copy_part):
    plain = flux_run(tiny_flux_pipeline())
    pipe = tiny_flux_pipeline()
    smash(pipe, configured(chosen))
    smashed_result = flux_run(pipe)
    transformer, scheduler = copy_part(pipe.transformer), copy_part(pipe.scheduler)

    assert patches_in(transformer, scheduler) == []  # the copy carries nothing of the smash
    other = tiny_flux_pipeline()
    other.transformer, other.scheduler = transformer, scheduler
    assert same(flux_run(other), plain)
    unsmash(other)
    smash(other, configured(chosen))
    assert same(flux_run(other), smashed_result)
    assert same(flux_run(pipe), smashed_result)  # the original is still smashed


def test_a_copy_of_a_hooked_part_keeps_its_own_forward():
    """Where the part had a value of its own under the patch, its copy gets a copy of that value."""
    pipe = tiny_flux_pipeline()
    plain = flux_run(tiny_flux_pipeline())
    own = pipe.transformer.forward  # e.g. what a hooking library leaves: an instance attribute of its own
    pipe.transformer.forward = own
    smash(pipe, configured({"cacher": "periodic"}))
    transformer = copy.deepcopy(pipe.transformer)
    assert patches_in(transformer) == [] and vars(transformer)["forward"].__self__ is transformer
    other = tiny_flux_pipeline()
    other.transformer = transformer
    assert same(flux_run(other), plain)


def other_scheduler(pipe):
    return FlowMatchEulerDiscreteScheduler.from_config(pipe.scheduler.config, shift=2.0)


@pytest.mark.parametrize("keep_old", [False, True], ids=["old-dropped", "old-kept"])
@pytest.mark.parametrize("chosen", RESAMPLERS, ids=name)
def test_resampling_refuses_a_replaced_scheduler_before_anything_is_drawn(chosen, keep_old):
    pipe = tiny_flux_pipeline()
    smash(pipe, configured(chosen))
    old = pipe.scheduler
    pipe.scheduler = other_scheduler(pipe)
    if not keep_old:
        del old
    state = torch.random.get_rng_state()
    kwargs = flux_call_kwargs(STEPS)
    generator = kwargs.pop("generator")
    drawn = generator.get_state()
    for call in (pipe.__call__, lambda **kw: pipe(**kw)):  # the call entry, and the class's call
        with pytest.raises(ValueError, match="pipeline's `scheduler` was replaced after the pipeline was smashed "
                                             "with resampling.*unsmash"):
            call(generator=generator, **kwargs)
    assert torch.equal(torch.random.get_rng_state(), state) and torch.equal(generator.get_state(), drawn)
    unsmash(pipe)
    smash(pipe, configured(chosen))  # smashed again, it resamples on the new scheduler
    assert same(flux_run(pipe), smashed_twin_run(chosen, scheduler=other_scheduler(pipe)))


@pytest.mark.parametrize("chosen", CACHERS[:1] + CACHERS[2:], ids=name)
def test_caching_follows_a_replaced_scheduler(chosen):
    pipe = tiny_flux_pipeline()
    smash(pipe, configured(chosen))
    flux_run(pipe)
    pipe.scheduler = other_scheduler(pipe)
    assert same(flux_run(pipe), smashed_twin_run(chosen, scheduler=other_scheduler(pipe)))


@pytest.mark.parametrize("keep_old", [False, True], ids=["old-dropped", "old-kept"])
@pytest.mark.parametrize("chosen", CACHERS + RESAMPLERS, ids=name)
def test_a_replaced_transformer_is_refused_where_a_run_starts(chosen, keep_old):
    pipe = tiny_flux_pipeline()
    smash(pipe, configured(chosen))
    old = pipe.transformer
    new = tiny_flux_pipeline(seed=1).transformer
    pipe.transformer = new
    if not keep_old:
        del old
    for call in (pipe.__call__, lambda **kw: pipe(**kw)):
        with pytest.raises(ValueError, match="pipeline's `transformer` was replaced after the pipeline was "
                                             "smashed.*unsmash"):
            call(**flux_call_kwargs(STEPS))
    unsmash(pipe)
    smash(pipe, configured(chosen))  # smashed again, the new transformer is the one that is wrapped
    assert same(flux_run(pipe), smashed_twin_run(chosen, transformer=tiny_flux_pipeline(seed=1).transformer))


def test_an_adapter_whose_pipeline_is_gone_says_so():
    adapter = get_pipeline_adapter(tiny_flux_pipeline())
    for call in (lambda: adapter.change_scheduler_timesteps(0.5), lambda: adapter.pipe):
        with pytest.raises(ReferenceError, match=r"This FluxHelper's `(pipe|scheduler)` \(a (FluxPipeline|FlowMatch"
                                                 r"EulerDiscreteScheduler)\) no longer exists.*pipeline.*is gone. Keep "
                                                 r"the pipeline in a variable"):
            call()


@pytest.mark.parametrize("chosen", RESAMPLERS, ids=name)
@pytest.mark.parametrize("batch", [{"num_images_per_prompt": 2}, {"batch_size": 2}], ids=["images", "prompts"])
def test_a_call_for_several_images_is_refused_before_anything_is_drawn(chosen, batch):
    pipe = tiny_flux_pipeline()
    smash(pipe, configured(chosen))
    kwargs = flux_call_kwargs(STEPS, batch_size=batch.get("batch_size", 1))
    kwargs.update({key: value for key, value in batch.items() if key != "batch_size"})
    for generator in (kwargs.pop("generator"), None):
        state = torch.random.get_rng_state()
        drawn = None if generator is None else generator.get_state()
        for call in (pipe.__call__, lambda **kw: pipe(**kw)):
            with pytest.raises(ValueError, match="^Resampling makes one image per pipeline call; this call makes 2."):
                call(generator=generator, **kwargs)
        assert torch.equal(torch.random.get_rng_state(), state)
        assert generator is None or torch.equal(generator.get_state(), drawn)


def test_a_call_through_a_temporary_says_what_happened():
    pipe = tiny_flux_pipeline()
    smash(pipe, configured({"cacher": "periodic"}))
    expected = flux_run(pipe)
    with pytest.raises(ReferenceError, match="FluxPipeline whose `__call__` was called no longer exists.*Keep the "
                                             "FluxPipeline in a variable"):
        copy.deepcopy(pipe).__call__(**flux_call_kwargs(STEPS))
    assert same(copy.deepcopy(pipe)(**flux_call_kwargs(STEPS))[0], expected)  # the class's call keeps it alive
    copied = copy.deepcopy(pipe)
    assert same(flux_run(copied), expected)


def test_a_replaced_unet_is_refused_too():
    pipe = tiny_sd_pipeline()
    smash(pipe, configured({"cacher": "periodic"}))
    pipe.unet = tiny_sd_pipeline(seed=1).unet
    with pytest.raises(ValueError, match="pipeline's `unet` was replaced after the pipeline was smashed with step "
                                         "caching"):
        pipe(**sd_call_kwargs(STEPS))


def test_under_a_hook_on_the_shared_transformer_ours_passes_through_quietly_then_goes():
    plain = flux_run(tiny_flux_pipeline())
    calls = []

    class Counting(ModelHook):
        def pre_forward(self, module, *args, **kwargs):
            calls.append(1)
            return args, kwargs

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nobody is undoing anything: no warning when the pipeline goes
        try:
            sibling, gone = smashed_and_dropped({"cacher": "periodic"}, from_components,
                                                then=lambda pipe: add_hook_to_module(pipe.transformer, Counting()))
            assert [ref() for ref in gone] == [None] * len(gone)
        finally:
            gc.enable()
    calls.clear()
    assert same(flux_run(sibling), plain) and len(calls) == STEPS  # the hook stays; ours passes through
    remove_hook_from_module(sibling.transformer)
    assert same(flux_run(sibling), plain)
    assert patches_in(sibling.transformer) == []  # what passed through took itself out at its next call
    smash(sibling, configured({"cacher": "periodic"}))
    assert same(flux_run(sibling), smashed_twin_run({"cacher": "periodic"}))


# ------------------------------------------------------------------------------------------------
# The smashed pipeline dropped while a sibling's run is inside its wrappers


def dropping_hook(sibling, chosen, drop):
    """Registers on the sibling a forward pre-hook that calls `drop` once: at the third call of the first
    transformer block (inside our transformer wrapper) for a cacher; for a resampler, which refuses a
    sibling's run at its first denoiser call, on the transformer itself at its first call (its wrapper already
    fetched, not yet called)."""
    module, at = (sibling.transformer, 1) if "resampler" in chosen else (sibling.transformer.transformer_blocks[0], 3)
    calls = []

    def hook(_module, _args):
        calls.append(1)
        if len(calls) == at:
            drop()

    return module.register_forward_pre_hook(hook)


@pytest.mark.parametrize("collector", [False, True], ids=["dropped", "cycle-collected"])
@pytest.mark.parametrize("chosen", CHOICES, ids=name)
def test_a_smashed_pipeline_dropped_during_a_siblings_run(chosen, collector):
    plain = flux_run(tiny_flux_pipeline())
    pipe = tiny_flux_pipeline()
    sibling = from_components(pipe)
    smash(pipe, configured(chosen))
    flux_run(pipe)
    holder = {"pipe": pipe}
    gone = [weakref.ref(pipe)] + [weakref.ref(vars(pipe)[a]) for a in HELPER_ATTRIBUTES if a in vars(pipe)]
    if collector:
        pipe.me = pipe  # a reference cycle of the caller's: only a collector pass frees it
    del pipe

    def drop():
        holder.clear()
        if collector:
            gc.collect()

    hook = dropping_hook(sibling, chosen, drop)
    gc.collect()
    gc.disable()
    try:
        result = flux_run(sibling)  # the run under way finishes
        if collector:
            gc.collect()  # a cycle the run still held at the pass inside it goes at the next
        assert [ref() for ref in gone] == [None] * len(gone)
    finally:
        gc.enable()
    hook.remove()
    assert result.shape == plain.shape and torch.isfinite(result).all()
    if "resampler" in chosen:
        assert same(result, plain)  # its wrappers went before they ran
    assert patches_in(sibling.transformer, sibling.scheduler) == []
    assert same(flux_run(sibling), plain)


@pytest.mark.parametrize("chosen", [CACHERS[0], CACHERS[2], CACHERS[4]], ids=name)
def test_a_smashed_pipeline_dropped_by_another_thread_during_a_siblings_run(chosen):
    plain = flux_run(tiny_flux_pipeline())
    holder = {"pipe": tiny_flux_pipeline()}
    sibling = from_components(holder["pipe"])
    smash(holder["pipe"], configured(chosen))
    inside, dropped = threading.Event(), threading.Event()

    def wait_for_the_drop():
        inside.set()
        assert dropped.wait(30)

    hook = dropping_hook(sibling, chosen, wait_for_the_drop)
    results = []
    worker = threading.Thread(target=lambda: results.append(flux_run(sibling)))
    worker.start()
    assert inside.wait(30)
    holder.clear()  # the smashed pipeline goes in this thread, while the sibling's run is inside its wrapper
    dropped.set()
    worker.join(60)
    hook.remove()
    assert len(results) == 1 and results[0].shape == plain.shape
    assert same(flux_run(sibling), plain)


# The pipeline dropped at points picked by a profile counter over the sibling's whole run: every call of
# `Tensor.dim` (a Python-level tensor method that our wrappers' own calls reach, such as `len(timesteps)`), and
# points spread evenly over the rest. Each point drops the last reference, in this thread or another one.

SHORT = 4
REFUSED = "This transformer carries the resampling wrappers of a smashed pipeline"


def short_run(pipe):
    """A short run's result; None where a resampler refuses a sibling's run (while its pipeline is there)."""
    try:
        return pipe.__call__(**flux_call_kwargs(SHORT))[0]
    except ValueError as refused:
        if not str(refused).startswith(REFUSED):
            raise
        return None


def profiled(run, at_event):
    """`run()` with `at_event(number, event, arg)` told of every profile event of this thread."""
    count = [0]

    def profile(_frame, event, arg):
        count[0] += 1
        at_event(count[0], event, arg)

    sys.setprofile(profile)
    try:
        return run()
    finally:
        sys.setprofile(None)


def drop_points(sibling, spread=6):
    events = []
    profiled(lambda: short_run(sibling), lambda number, event, arg: events.append(
        event == "c_call" and getattr(arg, "__name__", "") == "dim"))
    dims = [number for number, is_dim in enumerate(events, 1) if is_dim]
    return sorted(set(dims) | set(range(1, len(events), len(events) // spread)))


# A drop by another thread acts as one in this thread; two choices stand for the rest there.
DROPPED_BY = [pytest.param(chosen, False, id=f"{name(chosen)}-this-thread") for chosen in CHOICES] + [
    pytest.param(chosen, True, id=f"{name(chosen)}-other-thread") for chosen in (CACHERS[0], CHOICES[-1])]


@pytest.mark.parametrize("chosen, in_thread", DROPPED_BY)
def test_a_smashed_pipeline_dropped_at_any_point_of_a_siblings_run(chosen, in_thread):
    plain = short_run(tiny_flux_pipeline())
    smashed = tiny_flux_pipeline()
    smash(smashed, configured(chosen))
    short_run(smashed)  # the helpers hold a run's state

    def fresh():
        holder = {"pipe": copy.deepcopy(smashed)}
        return holder, from_components(holder["pipe"])

    for point in drop_points(fresh()[1]):
        holder, sibling = fresh()
        gone = weakref.ref(holder["pipe"])

        def at_event(number, _event, _arg):
            if number != point:
                return
            if in_thread:
                worker = threading.Thread(target=holder.clear)
                worker.start()
                worker.join()
            else:
                holder.clear()

        gc.collect()
        gc.disable()
        try:
            result = profiled(lambda: short_run(sibling), at_event)  # the run under way finishes, or is refused
            holder.clear()  # a point past the run's end (a drop earlier makes the rest of a run plain): after it
            assert gone() is None, point
        finally:
            gc.enable()
        assert result is None or (result.shape == plain.shape and torch.isfinite(result).all()), point
        assert patches_in(sibling.transformer, sibling.scheduler) == [], point
        assert same(short_run(sibling), plain), point


# ------------------------------------------------------------------------------------------------
# Deep copies that reach a part before the pipeline


def first_helper(pipe):
    return next(vars(pipe)[a] for a in HELPER_ATTRIBUTES if a in vars(pipe))


CONTAINERS = {
    "transformer-first": lambda pipe: {"transformer": pipe.transformer, "pipe": pipe},
    "scheduler-first": lambda pipe: {"scheduler": pipe.scheduler, "pipe": pipe},
    "forward-first": lambda pipe: {"forward": pipe.transformer.forward, "pipe": pipe},
    "step-first": lambda pipe: {"step": pipe.scheduler.step, "pipe": pipe},
    "patch-list-first": lambda pipe: {"patches": first_helper(pipe)._patches, "pipe": pipe},
}


class Service:
    """A server's object that took the denoiser before the pipeline."""

    def __init__(self, pipe):
        self.denoiser = pipe.transformer
        self.pipe = pipe


@pytest.mark.parametrize("container", CONTAINERS, ids=list(CONTAINERS))
@pytest.mark.parametrize("chosen", CHOICES, ids=name)
def test_a_deep_copy_that_reaches_a_part_first_is_smashed_as_the_original(chosen, container):
    pipe = tiny_flux_pipeline()
    smash(pipe, configured(chosen))
    smashed_result = flux_run(pipe)
    copies = copy.deepcopy(CONTAINERS[container](pipe))
    assert same(flux_run(copies["pipe"]), smashed_result)
    assert same(flux_run(pipe), smashed_result)  # the original unchanged
    assert freed_when_dropped(copies, "pipe")  # the copied pipeline goes at once

    copied = copy.deepcopy(CONTAINERS[container](pipe))["pipe"]
    unsmash(copied)  # the copy's undo takes off every wrapper the copy carries
    assert patches_in(copied.transformer, copied.scheduler, copied) == []
    assert same(flux_run(copied), flux_run(tiny_flux_pipeline()))
    assert same(flux_run(pipe), smashed_result)


def taken_during_a_run(pipe, take):
    """The result of a run of `pipe`, and what `take(pipe)` gave at its second step callback."""
    taken = []

    def callback(_pipe, step, _timestep, kwargs):
        if step == 1:
            taken.append(take(pipe))
        return kwargs

    result = pipe.__call__(**flux_call_kwargs(STEPS), callback_on_step_end=callback)[0]
    return result, taken[0]


@pytest.mark.parametrize("take", [copy.deepcopy, lambda pipe: pickle.loads(pickle.dumps(pipe))],
                         ids=["deep-copied", "pickled"])
@pytest.mark.parametrize("chosen", CHOICES, ids=name)
def test_a_copy_taken_during_a_run_starts_outside_it(chosen, take):
    pipe = tiny_flux_pipeline()
    smash(pipe, configured(chosen))
    smashed_result = flux_run(pipe)
    result, copied = taken_during_a_run(pipe, take)
    assert same(result, smashed_result)  # the run it was taken in goes on undisturbed
    assert same(copied(**flux_call_kwargs(STEPS))[0], smashed_result)  # its first run is a whole one
    assert same(flux_run(copied), smashed_result)
    unsmash(copied)  # not refused: no run of the copy is under way
    assert same(flux_run(copied), flux_run(tiny_flux_pipeline()))


def test_a_service_copied_whole_keeps_its_smash():
    pipe = tiny_flux_pipeline()
    smash(pipe, configured({"cacher": "periodic"}))
    smashed_result = flux_run(pipe)
    service = copy.deepcopy(Service(pipe))
    assert service.denoiser is service.pipe.transformer
    assert same(flux_run(service.pipe), smashed_result)
    unsmash(service.pipe)  # and its smash is its own to undo
    assert same(flux_run(service.pipe), flux_run(tiny_flux_pipeline()))
    assert same(flux_run(pipe), smashed_result)


# ------------------------------------------------------------------------------------------------
# Undo while someone's hook sits over our wrapper, and undo from inside a run


@pytest.mark.parametrize("chosen", [{"cacher": "periodic"}, {"cacher": "auto"}, {"cacher": "block_caching"}],
                         ids=name)
def test_an_undo_under_a_hook_leaves_nothing_once_the_hook_goes(chosen):
    plain = flux_run(tiny_flux_pipeline())
    pipe = tiny_flux_pipeline()
    smash(pipe, configured(chosen))
    add_hook_to_module(pipe.transformer, ModelHook())
    helpers = [weakref.ref(vars(pipe)[a]) for a in HELPER_ATTRIBUTES if a in vars(pipe)]
    gc.collect()
    gc.disable()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # the hook stays over ours: said once
            unsmash(pipe)
        assert [ref() for ref in helpers] == [None] * len(helpers)  # the undone helpers are freed
        assert same(flux_run(pipe), plain)
        remove_hook_from_module(pipe.transformer)
        assert same(flux_run(pipe), plain)
    finally:
        gc.enable()
    assert patches_in(pipe.transformer, pipe.scheduler, pipe) == []


def undo_from_a_block_hook(pipe):
    hook = pipe.transformer.transformer_blocks[0].register_forward_pre_hook(lambda module, args: unsmash(pipe))
    try:
        flux_run(pipe)
    finally:
        hook.remove()


def undo_from_a_step_callback_of_the_class_call(pipe):
    """`pipe(...)` passes no wrapper of ours at its entry, and between steps none is under way."""

    def callback(_pipe, step, _timestep, _tensors):
        if step == 2:
            unsmash(pipe)
        return {}

    pipe(**flux_call_kwargs(STEPS), callback_on_step_end=callback)


@pytest.mark.parametrize("undo_in_run", [undo_from_a_block_hook, undo_from_a_step_callback_of_the_class_call])
@pytest.mark.parametrize("chosen", RESAMPLERS + CACHERS[:1], ids=name)
def test_an_undo_from_inside_the_pipelines_own_run_is_refused(chosen, undo_in_run):
    pipe = tiny_flux_pipeline()
    smash(pipe, configured(chosen))
    smashed_result = flux_run(pipe)
    with pytest.raises(RuntimeError, match="^cannot undo a smash while its pipeline runs"):
        undo_in_run(pipe)
    assert same(flux_run(pipe), smashed_result)  # still smashed, whole
    unsmash(pipe)
    assert same(flux_run(pipe), flux_run(tiny_flux_pipeline()))


# ------------------------------------------------------------------------------------------------
# A hook under our wrappers removed after the smash: accelerate's hook removal assigns back what the hook wrapped,
# and diffusers' model CPU offload removes its hooks and adds them again at the end of every run.

UNDER_HOOKS = [{"cacher": "periodic"}, {"cacher": "periodic", "periodic_cache_mode": "midpoint"},
               {"cacher": "block_caching"}, {"resampler": "progressive_resolution"},
               {"cacher": "periodic", "resampler": "bottleneck"}]


def three_runs(pipe):
    """Runs through the call entry, as `pipe(...)`, and through the call entry again."""
    return [flux_run(pipe), pipe(**flux_call_kwargs(STEPS))[0], flux_run(pipe)]


def offloaded():
    pipe = tiny_flux_pipeline()
    pipe.enable_model_cpu_offload(device="cpu")
    return pipe


@pytest.mark.parametrize("chosen", UNDER_HOOKS, ids=name)
def test_model_cpu_offload_keeps_the_smash_in_every_run(chosen):
    pipe = offloaded()
    smash(pipe, configured(chosen))
    smashed_result = smashed_twin_run(chosen)
    assert all(same(result, smashed_result) for result in three_runs(pipe))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing of ours is left under the hooks to pass through
        unsmash(pipe)
    assert patches_in(pipe.transformer, pipe.scheduler, pipe) == []
    assert isinstance(pipe.transformer._hf_hook, CpuOffload)  # the offload stays on
    assert same(flux_run(pipe), flux_run(tiny_flux_pipeline()))


@pytest.mark.parametrize("chosen", UNDER_HOOKS, ids=name)
def test_a_hook_removed_after_the_smash_leaves_the_smash_whole(chosen):
    pipe = tiny_flux_pipeline()
    add_hook_to_module(pipe.transformer, ModelHook())
    smash(pipe, configured(chosen))
    remove_hook_from_module(pipe.transformer)
    smashed_result = smashed_twin_run(chosen)
    assert all(same(result, smashed_result) for result in three_runs(pipe))
    unsmash(pipe)
    # What the hook's removal left, as without the smash: the transformer's own forward, bound to it.
    forward = vars(pipe.transformer)["forward"]
    assert forward.__func__ is type(pipe.transformer).forward and forward.__self__ is pipe.transformer
    assert patches_in(pipe.transformer, pipe.scheduler, pipe) == []
    assert same(flux_run(pipe), flux_run(tiny_flux_pipeline()))


def test_a_deep_copy_of_an_offloaded_smashed_pipeline_keeps_the_smash():
    """Copied after a run, when the offload's hooks have been removed and added again under the copy's helpers."""
    chosen = {"cacher": "periodic", "resampler": "bottleneck"}
    pipe = offloaded()
    smash(pipe, configured(chosen))
    smashed_result = flux_run(pipe)
    duplicate = copy.deepcopy(pipe)
    assert all(same(result, smashed_result) for result in three_runs(duplicate))
    assert same(flux_run(pipe), smashed_result)  # the original unchanged
    unsmash(duplicate)
    assert same(flux_run(duplicate), flux_run(tiny_flux_pipeline()))
    assert same(flux_run(pipe), smashed_result)
