"""Bias, norm and head adapters: no hyperparameters, which parameters they make trainable, element
counts, untrainable (quantized) parameters, and the one-head rule."""

import logging

import pytest
import torch

from fixtures.causal_lm import tiny_llama
from recovery.doubles import View
from veltix.algorithms.recovery.adapters import VeltoAdapter, utils
from veltix.algorithms.recovery.adapters.bias import BiasAdapter
from veltix.algorithms.recovery.adapters.head import HeadAdapter
from veltix.algorithms.recovery.adapters.norm import NORM_CLASS_NAMES, NormAdapter

ADAPTERS = [BiasAdapter, NormAdapter, HeadAdapter]
NO_HEAD = "Found multiple heads but expected only one: []. Skipping head finetuning."


def frozen(model):
    utils.freeze_parameters(model)
    return model


def trainable_names(model):
    return sorted(name for name, p in model.named_parameters() if p.requires_grad)


class WithHeads(torch.nn.Module):
    """A body plus linear layers under the given attribute names."""

    def __init__(self, **heads):
        super().__init__()
        self.body = torch.nn.Linear(4, 4)
        for name, layer in heads.items():
            setattr(self, name, layer)


@pytest.fixture
def velto_log(caplog):
    caplog.set_level(logging.INFO, logger="velto")
    return caplog


def test_the_adapters_declare_nothing_and_use_the_base_pre_smash_hook():
    for adapter in ADAPTERS:
        assert issubclass(adapter, VeltoAdapter)
        assert adapter.pre_smash_hook.__func__ is VeltoAdapter.pre_smash_hook.__func__
        for args in [("text_to_image",), ("text_to_text",), ()]:
            first, second = adapter.get_hyperparameters(*args), adapter.get_hyperparameters(*args, x=1)
            assert first == [] and second == [] and first is not second
    assert [a.adapter_prefix for a in ADAPTERS] == ["bias", "norm", "head"]
    assert BiasAdapter.__doc__ == "Adapter for bias finetuning."
    assert NormAdapter.__doc__ == "Adapter for norm finetuning."
    assert HeadAdapter.__doc__ == "Adapter for finetuning the model's head while keeping the backbone as is."
    assert NORM_CLASS_NAMES == (
        "BatchNorm1d", "BatchNorm2d", "BatchNorm3d", "LayerNorm", "GroupNorm",
        "InstanceNorm1d", "InstanceNorm2d", "InstanceNorm3d", "RMSNorm", "LlamaRMSNorm",
    )


@pytest.mark.parametrize(
    "adapter, expected, count",
    [
        (BiasAdapter, [f"model.layers.0.self_attn.{p}_proj.bias" for p in "koqv"], 96),
        (NormAdapter, ["model.layers.0.input_layernorm.weight", "model.layers.0.post_attention_layernorm.weight",
                       "model.norm.weight"], 96),
        (HeadAdapter, ["lm_head.weight"], 64 * 32),
    ],
)
def test_activate_makes_exactly_its_parameters_trainable_on_a_llama(adapter, expected, count):
    results = []
    for call in (lambda m: adapter.activate(m, View({}), seed=7), lambda m: adapter.activate(model=m)):
        model = frozen(tiny_llama())
        out = call(model)
        assert out == (model, count, 0) and type(out[1]) is int
        assert trainable_names(model) == sorted(expected)
        results.append(out[1:])
    assert results[0] == results[1]


def test_untrainable_parameters_are_counted_as_skipped_and_left_alone():
    model = frozen(torch.nn.Sequential(torch.nn.Linear(4, 3), torch.nn.LayerNorm(3)))
    model[0].bias = torch.nn.Parameter(torch.zeros(3, dtype=torch.int8), requires_grad=False)
    assert BiasAdapter.activate(model)[1:] == (3, 3)  # the norm's float bias; the int8 bias skipped
    assert not model[0].bias.requires_grad and model[1].bias.requires_grad
    model[1].weight = torch.nn.Parameter(torch.ones(3, dtype=torch.int8), requires_grad=False)
    assert NormAdapter.activate(frozen(model))[1:] == (3, 3)


def test_the_utilities_are_called_through_the_module_at_call_time(monkeypatch):
    seen = []

    def fake(name):
        def call(model, **kwargs):
            seen.append((name, kwargs))
            return [5, 6]

        return call

    monkeypatch.setattr(utils, "unfreeze_parameters_by_name", fake("by_name"))
    monkeypatch.setattr(utils, "unfreeze_submodules_by_class_name", fake("by_class"))
    model = torch.nn.Linear(2, 2)
    assert BiasAdapter.activate(model) == (model, 5, 6)
    assert NormAdapter.activate(model) == (model, 5, 6)
    assert seen == [("by_name", {"target_modules": ("bias",)}), ("by_class", {"target_classes": NORM_CLASS_NAMES})]

    monkeypatch.setattr(utils, "unfreeze_parameters_by_name", lambda model, **kw: (1, 2, 3))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        BiasAdapter.activate(model)


def test_a_missing_model_is_the_interpreters_missing_argument_error():
    for adapter in ADAPTERS:
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'model'"):
            adapter.activate()


def test_a_single_head_counts_its_elements(monkeypatch):
    model = frozen(WithHeads(lm_head=torch.nn.Linear(16, 10)))
    assert HeadAdapter.activate(model) == (model, 170, 0)
    assert model.lm_head.weight.requires_grad and model.lm_head.bias.requires_grad

    model = frozen(WithHeads(lm_head=torch.nn.Linear(16, 10)))
    weight = model.lm_head.weight
    monkeypatch.setattr(utils, "is_trainable", lambda p: p is not weight)
    assert HeadAdapter.activate(model) == (model, 10, 160)
    assert not weight.requires_grad and model.lm_head.bias.requires_grad
    assert not model.body.weight.requires_grad


@pytest.mark.parametrize(
    "name, layer, found",
    [
        ("Head", torch.nn.Linear(4, 2), True),
        ("score_head", torch.nn.Linear(4, 2), True),
        ("header", torch.nn.Linear(4, 2), True),
        ("head", torch.nn.ModuleList([torch.nn.Linear(4, 2)]), False),
        ("head", torch.nn.Conv1d(4, 2, 1), False),
        ("output", torch.nn.Linear(4, 2), False),
    ],
)
def test_which_attributes_count_as_a_head(velto_log, name, layer, found):
    model = frozen(WithHeads(**{name: layer}))
    _, activated, skipped = HeadAdapter.activate(model)
    assert (activated > 0) is found and skipped == 0
    assert [r.message for r in velto_log.records] == ([] if found else [NO_HEAD])


def test_not_exactly_one_head_warns_with_the_names_and_changes_nothing(velto_log):
    two = frozen(WithHeads(score_head=torch.nn.Linear(4, 2), lm_head=torch.nn.Linear(4, 3)))
    nested = WithHeads()
    nested.body = WithHeads(lm_head=torch.nn.Linear(4, 2))
    frozen(nested)
    for model in (two, nested, frozen(torch.nn.Linear(2, 2))):
        assert HeadAdapter.activate(model) == (model, 0, 0)
        assert trainable_names(model) == []
    assert [(r.levelname, r.message) for r in velto_log.records] == [
        ("WARNING", "Found multiple heads but expected only one: ['lm_head', 'score_head']. Skipping head finetuning."),
        ("WARNING", NO_HEAD),
        ("WARNING", NO_HEAD),
    ]
