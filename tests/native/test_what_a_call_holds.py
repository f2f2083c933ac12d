"""The wrapping core as users and servers hold objects: a pipeline dropped while a call runs through its helper
(from a hook, by another thread, by a collector pass), deep copies that meet a shared part before the pipeline,
and a helper undone while someone's layer sits over its wrapper."""
import copy
import functools
import gc
import sys
import threading
import warnings
import weakref
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import native_samples as ns  # noqa: E402

from fixtures.freeing import freed_when_dropped  # noqa: E402
from veltix._native import Patch  # noqa: E402


class Part:
    """A module shared by pipelines; `during` runs inside its call."""

    def __init__(self):
        self.during = None

    def forward(self, x):
        if self.during is not None:
            self.during()
        return x * 2


class Pipe:
    pass


def smashed_pipe(part=None):
    pipe = Pipe()
    pipe.part = part or Part()
    pipe.helper = ns.AnchoredHelper(pipe, pipe.part, "forward")
    pipe.helper.enable()
    return pipe


@pytest.mark.parametrize("cycle", [False, True], ids=["dropped", "cycle-collected"])
def test_a_pipeline_dropped_during_a_call_lets_that_call_finish_then_frees_everything(cycle):
    holder = {"pipe": smashed_pipe()}
    part = holder["pipe"].part
    gone = [weakref.ref(holder["pipe"]), weakref.ref(holder["pipe"].helper)]
    if cycle:
        holder["pipe"].me = holder["pipe"]
        part.during = lambda: (holder.clear(), gc.collect())
    else:
        part.during = holder.clear
    gc.collect()
    gc.disable()
    try:
        assert part.forward(3) == ("wrapped", 6, 1)  # the call under way ends as it began
        if cycle:
            gc.collect()  # the call held the pipeline through the pass inside it: the next pass frees the cycle
        assert [ref() for ref in gone] == [None, None]  # and nothing of the pipeline outlives it
    finally:
        gc.enable()
    part.during = None
    assert "forward" not in vars(part) and part.forward(3) == 6  # plain from then on


def test_a_pipeline_dropped_by_another_thread_during_a_call():
    holder = {"pipe": smashed_pipe()}
    part = holder["pipe"].part
    inside, dropped = threading.Event(), threading.Event()

    def during():
        inside.set()
        assert dropped.wait(10)

    part.during = during
    results = []
    worker = threading.Thread(target=lambda: results.append(part.forward(3)))
    worker.start()
    assert inside.wait(10)
    holder.clear()  # the anchor's callback runs here, in this thread, while the worker is inside the helper
    dropped.set()
    worker.join(10)
    assert results == [("wrapped", 6, 1)]
    part.during = None
    assert "forward" not in vars(part) and part.forward(3) == 6


def test_a_server_loop_outlives_the_pipeline_it_shared_a_part_with():
    holder = {"pipe": smashed_pipe()}
    part, errors, stop = holder["pipe"].part, [], threading.Event()

    def serve():
        while not stop.is_set():
            try:
                result = part.forward(3)
                assert result == 6 or result[:2] == ("wrapped", 6)
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)
                return

    worker = threading.Thread(target=serve)
    worker.start()
    threading.Event().wait(0.05)
    holder.clear()
    threading.Event().wait(0.05)
    stop.set()
    worker.join(10)
    assert errors == [] and part.forward(3) == 6


CONTAINERS = {
    "part first": lambda pipe: {"part": pipe.part, "pipe": pipe},
    "helper first": lambda pipe: {"helper": pipe.helper, "pipe": pipe},
    "pipeline first": lambda pipe: {"pipe": pipe, "part": pipe.part},
    "pipeline alone": lambda pipe: {"pipe": pipe},
}


@pytest.mark.parametrize("own_forward", [False, True], ids=["class-forward", "own-forward"])
@pytest.mark.parametrize("container", CONTAINERS, ids=list(CONTAINERS))
def test_a_deep_copy_is_smashed_whatever_it_reaches_first(container, own_forward):
    part = Part()
    if own_forward:
        part.forward = lambda x: x * 5  # the part's own value, under our wrapper
    pipe = smashed_pipe(part)
    copied = copy.deepcopy(CONTAINERS[container](pipe))["pipe"]
    expected = 15 if own_forward else 6
    assert copied.part.forward(3) == ("wrapped", expected, 1) and copied.helper.calls == 1
    patch = vars(copied.part)["forward"]
    assert isinstance(patch, Patch) and patch.active and patch.anchor is copied
    assert copied.helper._patches[0] is patch  # one patch, in the copied part and the copied helper's list
    assert pipe.part.forward(3) == ("wrapped", expected, 1) and pipe.helper.calls == 1  # the original unchanged
    copied.helper.disable()
    assert copied.part.forward(3) == expected and ("forward" in vars(copied.part)) == own_forward

    del copied
    assert freed_when_dropped(copy.deepcopy(CONTAINERS[container](pipe)), "pipe")  # the copied pipeline goes at once


def test_a_pending_patch_completed_midway_leaves_one_copy_of_each_patch():
    """The part copied first leaves its patch pending; copying the pipeline's next patched part completes it, which
    copies the helper and, through its list, the patch being copied: that copy is the one the part holds."""
    pipe = Pipe()
    pipe.part = Part()
    pipe.other = Part()  # comes before the helper in the pipeline's attributes
    pipe.helper = ns.AnchoredHelper(pipe, pipe.part, "forward")
    pipe.helper.enable()
    ns.install(pipe.helper, pipe.other, "forward", pipe.helper._wrapped)
    copied = copy.deepcopy({"part": pipe.part, "pipe": pipe})["pipe"]
    assert [vars(patch.owner)[patch.name] is patch for patch in copied.helper._patches] == [True, True]
    copied.helper.disable()
    assert "forward" not in vars(copied.part) and "forward" not in vars(copied.other)


def test_a_part_copied_without_its_pipeline_stays_plain():
    pipe = smashed_pipe()
    part = copy.deepcopy(pipe.part)
    assert "forward" not in vars(part) and part.forward(3) == 6
    parts = copy.deepcopy([pipe.part, pipe.part])  # twice in one copy: one plain copy
    assert parts[0] is parts[1] and "forward" not in vars(parts[0])


def test_a_helper_undone_under_a_layer_is_freed_and_its_wrapper_leaves_with_the_layer():
    pipe = smashed_pipe()
    part = pipe.part
    ours = part.forward
    # Someone wraps over ours, as accelerate's hooks do, keeping ours to call.
    part.forward = functools.partial(lambda inner, x: ("layer", inner(x)), ours)
    helper = weakref.ref(pipe.helper)
    gc.collect()
    gc.disable()
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            pipe.helper.disable()
        assert part.forward(3) == ("layer", 6)  # ours passes through underneath
        del pipe.helper
        assert helper() is None  # undone, nothing holds the helper: the layer's patch holds it weakly
        assert part.forward(3) == ("layer", 6)
        part.forward = ours  # the layer taken off: ours is the part's own value again
        del ours
        assert part.forward(3) == 6 and "forward" not in vars(part)  # it took itself out at that call
    finally:
        gc.enable()


def test_a_helper_disabled_under_a_layer_can_still_be_switched_back_on():
    pipe = smashed_pipe()
    part = pipe.part
    ours = part.forward
    part.forward = functools.partial(lambda inner, x: inner(x), ours)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        pipe.helper.disable()
    assert part.forward(3) == 6
    pipe.helper.enable()  # the same patch, under the same layer, takes its helper back strongly
    assert part.forward(3) == ("wrapped", 6, 1) and vars(part)["forward"].args[0] is ours
