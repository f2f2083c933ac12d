"""The native toolkit: argument binding, declared types, classes, metadata, pickling and GC."""
import copy
import functools
import gc
import inspect
import math
import os
import pickle
import re
import subprocess
import sys
import warnings
import weakref
from pathlib import Path

import numpy as np
import pytest
from fixtures.isolation import outcome as result_of
from fixtures.isolation import outcome_in_child

sys.path.insert(0, str(Path(__file__).resolve().parent))
import native_samples as ns  # noqa: E402


# Python twins of the native samples: binding errors must read exactly as the interpreter words them.
def bind_all(a, b=2, *args, c, d=4, **kwargs):
    return a, b, args, c, d, kwargs


def positional(x, y=None):
    return x, y


def no_args():
    return 1


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("bind_all", (), {}),
        ("bind_all", (1,), {}),
        ("bind_all", (1,), {"a": 2, "c": 3}),
        ("positional", (1, 2, 3), {}),
        ("positional", (1,), {"q": 2}),
        ("positional", (), {}),
        ("positional", (), {"y": 1}),
        ("no_args", (1,), {}),
        ("no_args", (1, 2), {}),
    ],
)
def test_binding_errors_read_like_the_interpreters(name, args, kwargs):
    with pytest.raises(TypeError) as expected:
        globals()[name](*args, **kwargs)
    with pytest.raises(TypeError) as got:
        getattr(ns, name)(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_binding_matches_python_semantics():
    # Twice each: the second call binds through the keyword names remembered from the first.
    for _ in range(2):
        assert ns.bind_all(1, 2, 3, c=5, z=9) == bind_all(1, 2, 3, c=5, z=9)
        assert ns.bind_all(1, 2, 3, **{"c": 5, "z": 9}) == bind_all(1, 2, 3, c=5, z=9)
        assert ns.bind_all(c=0, a=1) == (1, 2, (), 0, 4, {})
        assert ns.bind_all(1, c=0, args=7, kwargs=8) == (1, 2, (), 0, 4, {"args": 7, "kwargs": 8})
        assert ns.positional(y=2, x=1) == (1, 2)


def test_keywords_unpacked_from_a_dict_are_checked_at_every_call():
    # `f(**d)` hands over a new names tuple at every call; remembered names must not hide a duplicate
    # or a missing argument.
    for args, kwargs in [((), {"x": 1}), ((1,), {"x": 1}), ((), {"y": 1}), ((), {"x": 1})]:
        try:
            expected = positional(*args, **kwargs)
        except TypeError as error:
            with pytest.raises(TypeError, match=re.escape(str(error))):
                ns.positional(*args, **kwargs)
        else:
            assert ns.positional(*args, **kwargs) == expected


def target(*args, **kwargs):
    return args, kwargs


@pytest.mark.parametrize(
    "args, kwargs, passed",
    [
        ((), {}, (("lead",), {})),
        ((0, 1, 2), {}, (("lead", 1, 2), {})),
        ((0,), {"p": 1, "q": 2}, (("lead",), {"p": 1, "q": 2})),
        ((), {"p": 1, "x": 0, "q": 2}, (("lead",), {"p": 1, "q": 2})),  # x is declared: not passed on
        ((0, 1), {"q": 2, "p": 1}, (("lead", 1), {"q": 2, "p": 1})),
    ],
)
def test_own_args_and_keywords_are_passed_on_unchanged(args, kwargs, passed):
    for _ in range(2):  # general binding, then remembered names
        assert ns.pass_on(target, *args, **kwargs) == passed
        (got_args, got_kwargs) = ns.pass_on(target, *args, **dict(kwargs))
        assert (got_args, got_kwargs) == passed and list(got_kwargs) == list(passed[1])


def test_passed_on_method_call_finds_an_instance_replacement():
    class Owner:
        def method(self, *args, **kwargs):
            return "class", args, kwargs

    owner = Owner()
    assert ns.pass_on_method(owner, "method", 1, k=2) == ("class", (1,), {"k": 2})
    owner.method = lambda *args, **kwargs: ("instance", args, kwargs)
    assert ns.pass_on_method(owner, "method", 1, k=2) == ("instance", (1,), {"k": 2})


def test_keywords_read_without_the_dict_match_the_dict():
    built = "".join(["hidden", "_states"])  # equal to the keyword, but not the interned name
    assert ns.read_keyword(built, hidden_states=1, t=2) == (1, True, False, {"hidden_states": 1, "t": 2}, True)
    assert ns.read_keyword("hidden_states", **{built: 1}) == (1, True, False, {"hidden_states": 1}, True)
    assert ns.read_keyword("missing", t=2) == (None, False, False, {"t": 2}, True)
    assert ns.read_keyword("missing") == (None, False, True, {}, True)


def test_repeated_keyword_call_site_still_detects_duplicates():
    # One code object shares the constant ('x',) between both calls below; the second must not reuse
    # what the first one bound.
    for args in [(), (1,)]:
        if args:
            with pytest.raises(TypeError, match="multiple values for argument 'x'"):
                ns.positional(*args, x=1)
        else:
            assert ns.positional(*args, x=1) == (1, None)


def outcome(call):
    try:
        return "value", call()
    except AttributeError as error:
        return "error", str(error)


def test_state_attributes_act_as_attribute_access():
    # Each step changes the object or its class; the native read must still give what `obj.value` gives.
    class Plain:
        pass

    class Other:
        value = "other class"

    obj = Plain()
    steps = [
        lambda: None,  # nothing anywhere: the interpreter's AttributeError
        lambda: ns.write_state(obj, 1),
        lambda: setattr(Plain, "value", "class"),  # a class attribute: the instance dict still wins
        lambda: delattr(obj, "value"),
        lambda: setattr(Plain, "value", property(lambda self: "property", lambda self, v: setattr(self, "seen", v))),
        lambda: ns.write_state(obj, 2),  # through the property's setter
        lambda: delattr(Plain, "value"),
        lambda: setattr(obj, "__class__", Other),
        lambda: setattr(Other, "__getattribute__", lambda self, name: f"custom {name}"),
    ]
    for step in steps:
        step()
        for _ in range(2):  # the second read goes through what the first one learnt
            assert outcome(lambda: ns.read_state(obj)) == outcome(lambda: obj.value)
    assert object.__getattribute__(obj, "__dict__") == {"seen": 2}


def test_signature_shows_declared_parameters():
    assert str(inspect.signature(ns.bind_all)) == "(a, b=2, *args, c, d=4, **kwargs)"
    assert str(inspect.signature(ns.typed)) == "(n: int, f: float, s: str, maybe: int | None = None)"
    assert inspect.getfullargspec(ns.bind_all).kwonlyargs == ["c", "d"]
    hook = ns.Hook()
    assert str(inspect.signature(ns.Hook.noop)) == "(self, step: int, latent=None, **kwargs)"
    assert str(inspect.signature(hook.noop)) == "(step: int, latent=None, **kwargs)"


@pytest.mark.parametrize(
    "args, message",
    [
        ((True, 1.0, "s"), "argument 'n' must be int, not bool"),
        ((None, 1.0, "s"), "argument 'n' must be int, not NoneType"),
        ((1.0, 1.0, "s"), "argument 'n' must be int, not float"),
        ((np.int64(1), 1.0, "s"), "argument 'n' must be int, not numpy.int64"),
        ((1, "1.0", "s"), "argument 'f' must be float, not str"),
        ((1, b"1", "s"), "argument 'f' must be float, not bytes"),
        ((1, None, "s"), "argument 'f' must be float, not NoneType"),
        ((1, 1.0, b"s"), "argument 's' must be str, not bytes"),
        ((1, 1.0, "s", 2.0), "argument 'maybe' must be int or None, not float"),
    ],
)
def test_declared_types_are_enforced(args, message):
    with pytest.raises(TypeError) as err:
        ns.typed(*args)
    assert str(err.value) == message


def test_float_declared_values_are_converted():
    n, f, s, maybe = ns.typed(1, np.float32(2.5), "x")
    assert (n, f, s, maybe) == (1, 2.5, "x", None) and type(f) is float
    assert ns.typed(1, 2, "x", 3)[1] == 2.0 and type(ns.typed(1, 2, "x")[1]) is float


def test_int_results_are_checked():
    assert ns.int_result(3) == 3 and ns.int_result(None) is None
    with pytest.raises(TypeError, match="must be int, not bool"):
        ns.int_result(True)


def test_class_builder_makes_real_abstract_classes():
    class Missing(ns.Base):
        pass

    with pytest.raises(TypeError, match="abstract method run"):
        Missing()
    with pytest.raises(TypeError):
        ns.Base()

    class Done(ns.Base):
        def run(self, step, **kwargs):
            return step * 10

    done = Done(3)
    assert done.go(4) == 40  # the native method reaches the Python override through the instance
    assert done.double == 6 and Done.twice(4) == 8 and Done.name() == "Done" and Done.LIMIT == 4
    with pytest.raises(AttributeError):
        done.double = 1  # read-only property
    assert ns.Base.__module__ == "native_samples" and ns.Base.__doc__ == "An abstract sample."


def test_functions_carry_settable_metadata():
    run = ns.Base.run
    assert (run.__name__, run.__qualname__, run.__module__) == ("run", "Base.run", "native_samples")
    assert run.__isabstractmethod__ is True

    def replacement(step):
        """Documented."""

    functools.update_wrapper(ns.no_args, replacement)
    try:
        assert ns.no_args.__doc__ == "Documented." and ns.no_args.__wrapped__ is replacement
        assert str(inspect.signature(ns.no_args)) == "()"  # its own parameters still
    finally:
        ns.no_args.__name__ = ns.no_args.__qualname__ = "no_args"


def test_pickle_and_deepcopy():
    assert pickle.loads(pickle.dumps(ns.Base.go)) is ns.Base.go
    assert pickle.loads(pickle.dumps(ns.bind_all)) is ns.bind_all
    assert copy.deepcopy(ns.Base.go) is ns.Base.go and copy.copy(ns.bind_all) is ns.bind_all

    from veltix.algorithms.caching.schedule.interval_schedule import IntervalSchedule

    schedule = IntervalSchedule(start_step=1)
    schedule.reset(5)
    for clone in (pickle.loads(pickle.dumps(schedule)), copy.deepcopy(schedule)):
        assert type(clone) is IntervalSchedule and clone.schedule == schedule.schedule
        assert clone.schedule is not schedule.schedule and clone.start_step == 1


def test_wrapper_keeps_metadata_and_is_collected_with_its_cycle():
    class Helper:
        def __init__(self, owner):
            self.owner = owner

        def call(self, *args):
            return ("wrapped", args)

    class Owner:
        def forward(self, x, y=1):
            """Forward doc."""
            return x

    owner = Owner()
    helper = Helper(owner)
    owner.forward = ns.wrap(helper.call, Owner.forward)  # owner -> wrapper -> helper -> owner
    assert owner.forward(1, 2) == ("wrapped", (1, 2))
    assert owner.forward.__name__ == "forward" and owner.forward.__doc__ == "Forward doc."
    assert str(inspect.signature(owner.forward)) == "(self, x, y=1)"

    ref = weakref.ref(owner)
    del owner, helper
    gc.collect()
    assert ref() is None


def test_warning_points_at_the_caller():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ns.deprecated(); line = sys._getframe().f_lineno  # noqa: E702
    assert caught[0].category is DeprecationWarning and caught[0].filename == __file__
    assert caught[0].lineno == line


def test_from_import_finds_a_submodule_not_imported_yet():
    # `from xml import dom` imports xml.dom; a module's init must too, in a fresh interpreter where nobody
    # imported it before.
    code = (
        "import sys\n"
        "assert 'xml.dom' not in sys.modules\n"
        "import native_samples\n"
        "assert native_samples.dom is sys.modules['xml.dom']\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).resolve().parent), os.environ["PYTHONPATH"]]))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr


def test_globals_are_looked_up_at_call_time(monkeypatch):
    assert ns.call_global() == 1
    monkeypatch.setattr(ns, "target", lambda: 42)
    assert ns.call_global() == 42


LLONG = (-(2**63), 2**63 - 1)


def checked_division(a, b):
    """`a // b` and `a % b` by the toolkit's checked arithmetic on C++ ints, or the error (text)."""
    return result_of(lambda: (ns.floordiv(a, b), ns.mod(a, b)))


@pytest.mark.parametrize(
    "a, b, isolated",
    [(7, 2, False), (-7, 2, False), (7, -2, False), (-7, -2, False), (0, 5, False), (-(2**63), 1, False),
     (2**63 - 1, -1, False), (-(2**63), 2**63 - 1, False), (2**63 - 1, -(2**63), False),
     (5, 0, True), (-(2**63), -1, True)],  # C++'s `/` and `%` trap on both
)
def test_checked_division_is_pythons(a, b, isolated):
    def python():
        return min(max(a // b, LLONG[0]), LLONG[1]), a % b  # -2**63 // -1 saturates

    got = outcome_in_child("native.test_native_toolkit", "checked_division", a, b) if isolated \
        else checked_division(a, b)
    assert got == result_of(python)


@pytest.mark.parametrize("x", [2.7, -2.7, -0.0, 2.0**63, -(2.0**63), 1e300, -1e300, math.nan, math.inf, -math.inf])
def test_floats_become_ints_as_int_makes_them(x):
    assert result_of(lambda: ns.exact_int(x)) == result_of(lambda: int(x))
    assert result_of(lambda: ns.sat_int(x)) == result_of(lambda: min(max(int(x), LLONG[0]), LLONG[1]))


def test_bare_exception_has_no_message():
    with pytest.raises(NotImplementedError) as err:
        ns.raise_bare()
    assert err.value.args == ()
