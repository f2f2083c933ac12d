"""The install/restore primitive every helper wraps the caller's objects with, the `with` helper, ints
of any size and the recursion guard."""
import copy
import functools
import gc
import inspect
import pickle
import sys
import warnings
import weakref
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import native_samples as ns  # noqa: E402

from veltix._native import Patch, WeakMethod, WeakRef  # noqa: E402


class Owner:
    def forward(self, x, y=1):
        """Forward doc."""
        return ("forward", x, y)


def test_install_then_restore_leaves_no_instance_attribute_and_no_cycle():
    owner = Owner()
    helper = ns.CountingHelper(owner, "forward")
    helper.enable()
    assert isinstance(owner.__dict__["forward"], Patch)
    assert owner.forward == helper._wrapped and helper._wrapped == owner.forward
    assert owner.forward(2) == ("forward", 2, 1) and helper.calls == 1
    helper.enable()  # a second install is the same patch
    assert len(helper._patches) == 1

    helper.disable()
    assert "forward" not in vars(owner) and helper._patches == []
    assert owner.forward(3) == ("forward", 3, 1) and helper.calls == 1

    ref = weakref.ref(owner)
    gc.disable()
    try:
        del owner, helper
        assert ref() is None  # freed by reference counting alone
    finally:
        gc.enable()


def test_restore_puts_back_the_owners_own_value():
    owner = Owner()
    own = lambda *a: "own"  # noqa: E731
    owner.forward = own
    helper = ns.CountingHelper(owner, "forward")
    helper.enable()
    assert owner.forward() == "own" and helper.calls == 1
    helper.disable()
    assert owner.__dict__["forward"] is own


def test_a_layer_added_over_ours_survives_and_ours_passes_through():
    owner = Owner()
    helper = ns.CountingHelper(owner, "forward")
    helper.enable()
    # As accelerate's add_hook_to_module does: keep the current forward, install another over it.
    owner._old_forward = owner.forward
    owner.forward = lambda *a, **k: ("hook", owner._old_forward(*a, **k))
    with pytest.warns(RuntimeWarning, match="was wrapped again"):
        helper.disable()
    assert owner.forward(1) == ("hook", ("forward", 1, 1)) and helper.calls == 0
    # remove_hook_from_module puts ours back: still a pass-through, the helper stays disabled.
    owner.forward = owner._old_forward
    assert owner.forward(1) == ("forward", 1, 1) and helper.calls == 0
    helper.enable()  # switches the same patch back on
    assert owner.forward(1) == ("forward", 1, 1) and helper.calls == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        helper.disable()
    assert "forward" not in vars(owner)


@pytest.mark.parametrize("layer", ["veltix helper", "opaque wrapper"])
def test_enabling_again_under_a_layer_switches_the_same_patch_back_on(layer):
    owner = Owner()
    helper = ns.CountingHelper(owner, "forward")
    helper.enable()
    ours = owner.__dict__["forward"]
    if layer == "veltix helper":
        above = ns.CountingHelper(owner, "forward")
        above.enable()
    else:  # nothing to see through: no `__wrapped__`, not a patch
        below = owner.forward
        owner.forward = lambda *a, **k: ("hook", below(*a, **k))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # given for the opaque layer
        helper.disable()
    expected = ("forward", 1, 1) if layer == "veltix helper" else ("hook", ("forward", 1, 1))
    assert owner.forward(1) == expected and helper.calls == 0 and not ours.active

    helper.enable()
    helper.enable()  # no second layer of ours either
    assert owner.forward(1) == expected and helper.calls == 1
    assert ours.active and helper._patches == [ours]
    # Once ours has left the call path with the layer above, the next enable installs afresh instead of
    # switching on a patch nobody calls.
    helper.disable()
    if layer == "veltix helper":
        above.disable()
    else:
        del owner.forward  # the owner drops their layer, and ours under it
    assert "forward" not in vars(owner)
    helper.enable()
    assert owner.__dict__["forward"] is not ours and owner.forward(1) == ("forward", 1, 1)
    assert helper.calls == 2


@pytest.mark.parametrize("inner_first", [True, False])
def test_two_layers_of_ours_restore_in_any_order(inner_first):
    owner = Owner()
    inner, outer = ns.CountingHelper(owner, "forward"), None
    inner.enable()
    outer = ns.CountingHelper(owner, "forward")
    outer.enable()
    assert owner.forward(1) == ("forward", 1, 1) and (inner.calls, outer.calls) == (1, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for helper in (inner, outer) if inner_first else (outer, inner):
            helper.disable()
    assert "forward" not in vars(owner)
    assert owner.forward(1) == ("forward", 1, 1) and (inner.calls, outer.calls) == (1, 1)


def layered_forward(module, layer, *args, **kwargs):
    return (layer, module._old_forward(*args, **kwargs))


def hooked(owner, layer):
    """As accelerate's add_hook_to_module: keeps what `forward` is now, puts a layer of its own over it."""
    owner._old_forward = owner.forward
    owner.forward = functools.update_wrapper(functools.partial(layered_forward, owner, layer), owner._old_forward)


def unhooked(owner):
    """As remove_hook_from_module: assigns back what the layer wrapped."""
    owner.forward = owner._old_forward
    del owner._old_forward


@pytest.mark.parametrize("inner_first", [True, False])
def test_patches_that_a_removed_layer_took_out_of_the_call_path_go_back_in(inner_first):
    owner = Owner()
    hooked(owner, "first layer")
    inner = ns.CountingHelper(owner, "forward")
    inner.enable()
    outer = ns.CountingHelper(owner, "forward")
    outer.enable()
    # As model offload does at the end of every run: ours leave the call path with the layer.
    unhooked(owner)
    hooked(owner, "second layer")
    assert owner.forward(1) == ("second layer", ("forward", 1, 1)) and (inner.calls, outer.calls) == (0, 0)
    for helper in (inner, outer) if inner_first else (outer, inner):
        ns.rejoin(helper)
    # Both back, in their order, over the layer there now, which the inner one calls instead of the removed one.
    assert owner.forward(1) == ("second layer", ("forward", 1, 1)) and (inner.calls, outer.calls) == (1, 1)
    assert owner.forward.__self__ is outer and ns.active_patch(owner, "forward").prior is inner._patches[0]
    ns.rejoin(outer)  # in the call path: nothing changes
    assert owner.forward.__self__ is outer and len(outer._patches) == 1

    unhooked(owner)  # out again: an undo now leaves what is there, with nothing passing through
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        outer.disable()
        inner.disable()
    assert vars(owner)["forward"].__func__ is Owner.forward and owner.forward(1) == ("forward", 1, 1)
    assert not hasattr(inner, "_passthrough_patches") or inner._passthrough_patches == []


def test_wrappers_that_live_with_their_layer_go_out_with_it():
    owner = Owner()
    layer = ns.CountingHelper(owner, "forward")
    layer.enable()
    # Two permanent wrappers stacked on the layer, as a wrap function called twice leaves them.
    first = ns.CountingHelper(owner, "forward")
    ns.install(first, owner, "forward", first._wrapped, with_prior=True)
    second = ns.CountingHelper(owner, "forward")
    top = ns.install(second, owner, "forward", second._wrapped, with_prior=True)
    assert top.with_prior and copy.deepcopy(owner).__dict__["forward"].with_prior
    assert owner.forward(1) == ("forward", 1, 1) and (layer.calls, first.calls, second.calls) == (1, 1, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        layer.disable()
        assert "forward" not in vars(owner) and not top.active
        second.disable()  # nothing of it is left to undo
    assert "forward" not in vars(owner) and owner.forward(1) == ("forward", 1, 1)

    # Under an ordinary layer the flag changes nothing: restored, it passes through until that layer goes.
    first = ns.CountingHelper(owner, "forward")
    ns.install(first, owner, "forward", first._wrapped, with_prior=True)
    layer.enable()
    first.disable()
    assert owner.forward(1) == ("forward", 1, 1) and (layer.calls, first.calls) == (2, 0)
    layer.disable()
    assert "forward" not in vars(owner)


def test_patch_signature_and_metadata():
    owner = Owner()
    helper = ns.CountingHelper(owner, "forward")
    plain = ns.install(helper, owner, "forward", helper._wrapped)
    assert str(inspect.signature(plain)) == "(*args, **kwargs)" and plain.__name__ == "_wrapped"
    assert plain.__self__ is helper and plain.owner is owner and plain.name == "forward" and plain.active
    ns.restore_all(helper)
    assert not plain.active

    kept = ns.install(helper, owner, "forward", helper._wrapped, Owner.forward)
    assert kept.__name__ == "forward" and kept.__doc__ == "Forward doc." and kept.__wrapped__ is Owner.forward
    assert str(inspect.signature(kept)) == "(self, x, y=1)"
    assert ns.active_patch(owner, "forward") is kept
    ns.restore(helper, owner, "forward")
    assert ns.active_patch(owner, "forward") is None


class Pipe:
    def __call__(self, x):
        return x + 1


@pytest.mark.parametrize("clone", [copy.deepcopy, lambda p: pickle.loads(pickle.dumps(p))], ids=["deepcopy", "pickle"])
def test_copies_of_a_patched_object_are_independent_and_working(clone):
    pipe = Pipe()
    pipe.helper = ns.CountingHelper(pipe, "__call__")
    pipe.helper.enable()
    copied = clone(pipe)
    assert copied.__call__(1) == 2 and copied.helper.calls == 1 and pipe.helper.calls == 0
    assert copied.helper.owner is copied and copied.helper.original.__self__ is copied
    copied.helper.disable()
    assert "__call__" not in vars(copied) and isinstance(vars(pipe)["__call__"], Patch)
    assert pipe.__call__(1) == 2 and pipe.helper.calls == 1


def test_a_patched_object_dropped_with_its_helper_is_freed_at_once():
    pipe = Pipe()
    pipe.helper = ns.CountingHelper(pipe, "__call__")  # the object holds its helper; the helper refers to it weakly
    pipe.helper.enable()
    helper, ref = pipe.helper, weakref.ref(pipe)
    gc.collect()
    gc.disable()
    try:
        del pipe
        assert ref() is None  # by reference counting alone: its patch holds it weakly too
    finally:
        gc.enable()
    assert helper.owner is None and helper.original.__self__ is None
    helper.disable()  # nothing is left to restore
    with pytest.raises(ReferenceError):
        helper.original(1)


def test_weak_references_call_compare_and_copy_as_what_they_stand_for():
    owner = Owner()
    method, ref = WeakMethod(owner.forward), WeakRef(owner)
    assert method(2) == ("forward", 2, 1) and method(2, y=3) == ("forward", 2, 3) and ref() is owner
    assert method == owner.forward and owner.forward == method and hash(method) == hash(owner.forward)
    assert method != Owner().forward and method.__self__ is owner and method.__func__ is Owner.forward
    assert (method.__name__, method.__doc__) == ("forward", "Forward doc.")
    assert str(inspect.signature(method)) == "(x, y=1)"
    for clone in (copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))):
        owner2, method2, ref2 = clone((owner, method, ref))
        assert owner2 is not owner and method2.__self__ is owner2 and ref2() is owner2
    assert WeakRef(3)() == 3  # what cannot be weakly referenced is held as it is
    del owner
    assert ref() is None and method.__self__ is None
    with pytest.raises(ReferenceError, match="no longer exists"):
        method(1)


def test_a_forwarding_loop_raises_recursion_error():
    pipe = Pipe()
    helper = ns.CountingHelper(pipe, "__call__")
    helper.enable()
    helper.original = pipe.__call__  # the helper now calls itself through the patch
    with pytest.raises(RecursionError):
        pipe.__call__(1)


class Manager:
    def __init__(self, suppress=False):
        self.suppress, self.seen = suppress, []

    def __enter__(self):
        return "entered"

    def __exit__(self, kind, value, trace):
        self.seen.append((kind, value))
        return self.suppress


def test_with_passes_the_live_error_to_exit():
    manager = Manager()
    assert ns.run_with(manager, lambda entered: entered + "!") == "entered!"
    assert manager.seen == [(None, None)]

    error = KeyError("k")

    def fail(entered):
        raise error

    with pytest.raises(KeyError) as caught:
        ns.run_with(manager, fail)
    assert caught.value is error and manager.seen[-1] == (KeyError, error)
    assert ns.run_with(Manager(suppress=True), fail) is None

    with pytest.raises(RuntimeError, match="from C\\+\\+"):
        ns.cpp_error_with(Manager())
    suppressing = Manager(suppress=True)
    assert ns.cpp_error_with(suppressing) is True and suppressing.seen[0][0] is RuntimeError


@pytest.mark.parametrize(
    "n, parts",
    [(5, (5, True)), (10**20, (2**63 - 1, False)), (-(10**20), (-(2**63), False)), (2**63 - 1, (2**63 - 1, True))],
)
def test_ints_of_any_size_bind(n, parts):
    value, fits, given = ns.int_parts(n)
    assert (value, fits) == parts and given is n


def test_saturating_arithmetic_and_attribute_ints():
    big = 2**63 - 1
    assert ns.saturating(big, 1) == (big, big - 1, big)
    assert ns.saturating(-big, -2) == (-(2**63), -big + 2, big)
    assert ns.saturating(-big, 3) == (-big + 3, -(2**63), -(2**63))

    class Holder:
        step = None

    with pytest.raises(TypeError, match="attribute 'step' must be int, not NoneType"):
        ns.attribute_int(Holder(), "step")
    Holder.step = 10**30
    assert ns.attribute_int(Holder(), "step") == big


def test_code_objects_are_distinct_per_function():
    assert ns.Base.go.__code__ is ns.Base.go.__code__
    assert ns.Base.go.__code__ != ns.Hook.noop.__code__ != ns.bind_all.__code__
    assert ns.Hook.noop.__code__.co_name == "noop" and ns.Hook.noop.__code__.co_qualname == "Hook.noop"


def test_a_deep_copy_keeps_one_patch_per_place_whatever_the_attribute_order():
    pipe = Pipe()
    helper = ns.CountingHelper(pipe, "__call__")
    helper.enable()
    pipe.helper = helper  # the patch comes before the helper in the pipe's attributes
    copied = copy.deepcopy(pipe)
    assert copied.helper._patches[0] is vars(copied)["__call__"]
    copied.helper.disable()
    assert "__call__" not in vars(copied)
