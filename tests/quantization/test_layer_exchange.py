"""Handing one linear layer of a module tree, found by its dotted path, to a layer function."""

import inspect
from collections import OrderedDict
from pathlib import PurePosixPath

import pytest
import torch

from veltix.algorithms.quantization.utils.layer_exchange import layer_exchange


class MyLinear(torch.nn.Linear):
    pass


class Tree(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.proj = torch.nn.Linear(4, 4)
        self.blocks = torch.nn.ModuleList([torch.nn.Sequential(torch.nn.Linear(4, 4), torch.nn.Conv1d(4, 4, 1))])
        self.custom = MyLinear(4, 4)
        self.embed = torch.nn.Embedding(3, 4)


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, parent, child_name, **kwargs):
        self.calls.append((parent, child_name, kwargs))
        kwargs["added"] = True  # a layer function may change what it was given


@pytest.fixture
def tree():
    return Tree()


@pytest.mark.parametrize(
    "path, parent, name",
    [
        ("proj", lambda t: t, "proj"),  # no dot: the root is the parent
        ("blocks.0.0", lambda t: t.blocks[0], "0"),  # numbered children by their registered names
        ("custom", lambda t: t, "custom"),  # subclasses of Linear count
        ("blocks.0.1", None, None),  # a convolution
        ("embed", None, None),
    ],
)
def test_the_layer_function_gets_parent_and_name_of_linear_leaves_only(tree, path, parent, name):
    fn = Recorder()
    assert layer_exchange(tree, fn, path, {"a": 1}) is None
    if parent is None:
        assert fn.calls == []
    else:
        ((got_parent, got_name, kwargs),) = fn.calls
        assert got_parent is parent(tree) and got_name == name and type(got_name) is str
        assert kwargs == {"a": 1, "added": True}


def test_every_call_gets_a_fresh_copy_of_the_keywords(tree):
    fn = Recorder()
    mine = {"a": 1}
    layer_exchange(tree, quantize_linear_layer_fn=fn, path="proj", kwargs=mine)
    layer_exchange(tree, fn, path="proj", kwargs=mine)
    assert mine == {"a": 1}
    assert [kwargs for _, _, kwargs in fn.calls] == [{"a": 1, "added": True}] * 2
    for _ in range(3):
        layer_exchange(tree, fn, "proj")
    assert [kwargs for _, _, kwargs in fn.calls[2:]] == [{"added": True}] * 3
    assert inspect.signature(layer_exchange).parameters["kwargs"].default == {}


def test_exchanging_a_path_twice_changes_the_tree_once(tree):
    def to_identity(parent, child_name):
        setattr(parent, child_name, torch.nn.Identity())

    layer_exchange(tree, to_identity, "blocks.0.0")
    replaced = tree.blocks[0][0]
    assert isinstance(replaced, torch.nn.Identity)
    layer_exchange(tree, to_identity, "blocks.0.0")
    assert tree.blocks[0][0] is replaced


class StrPath(str):
    pass


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"path": ""}, None),
        ({"path": PurePosixPath("proj")}, "argument 'path' must be str, not PurePosixPath"),
        ({"path": StrPath("proj")}, "argument 'path' must be str, not StrPath"),
        ({"path": None}, "argument 'path' must be str, not NoneType"),
        ({"path": "proj", "kwargs": OrderedDict()}, "argument 'kwargs' must be dict, not collections.OrderedDict"),
        ({"path": "proj", "kwargs": [("a", 1)]}, "argument 'kwargs' must be dict, not list"),
    ],
)
def test_bad_arguments_fail_before_anything_is_looked_up(tree, arguments, message):
    fn = Recorder()
    if message is None:
        with pytest.raises(ValueError) as error:
            layer_exchange(tree, fn, **arguments)
        assert str(error.value) == "Unexpected empty path: "
    else:
        with pytest.raises(TypeError, match=f"^{message}$"):
            layer_exchange(tree, fn, **arguments)
    assert fn.calls == []


def test_errors_of_the_path_and_of_the_layer_function_propagate(tree):
    fn = Recorder()
    with pytest.raises(AttributeError, match="missing"):
        layer_exchange(tree, fn, "blocks.0.missing")
    assert fn.calls == []

    class Boom(Exception):
        pass

    def failing(parent, child_name):
        raise Boom(child_name)

    with pytest.raises(Boom, match="proj"):
        layer_exchange(tree, failing, "proj")
