"""LoRA adapter: its declared space, seeded wrapping, activation of both variants, the PiSSA
pre-smash hook and its folder, and the default target modules."""

import functools
import json
import logging
import random
from pathlib import Path

import numpy as np

import peft
import peft.config
import peft.utils.save_and_load
import pytest
import torch
from ConfigSpace import Constant
from diffusers import FluxTransformer2DModel, SanaTransformer2DModel

from finetuners.helpers import assert_same_random_states, random_states
from fixtures.causal_lm import tiny_llama
from fixtures.pipelines import tiny_flux_pipeline, tiny_sd_pipeline
from recovery.doubles import View
from veltix.algorithms.recovery.adapters import VeltoAdapter, utils
from veltix.algorithms.recovery.adapters import low_rank_adapter
from veltix.algorithms.recovery.adapters.low_rank_adapter import LoraAdapter, _get_peft_model_with_seed

UNET_TARGETS = ["to_k", "to_q", "to_v", "to_out.0"]
FLUX_TARGETS = [
    "attn.to_k", "attn.to_q", "attn.to_v", "attn.to_out.0", "attn.add_k_proj", "attn.add_q_proj",
    "attn.add_v_proj", "attn.to_add_out", "ff.net.0.proj", "ff.net.2", "ff_context.net.0.proj", "ff_context.net.2",
]
NO_TARGETS = (
    "Could not infer the target modules in the pipeline, falling back to peft-defined defaults if peft "
    "recognizes the model architecture."
)


class Small(torch.nn.Module):
    """Two linear layers and a norm: LoRA targets "proj", the norm stands for an in-place adapter."""

    def __init__(self):
        super().__init__()
        self.proj = torch.nn.Linear(8, 8)
        self.norm = torch.nn.LayerNorm(8)
        self.out = torch.nn.Linear(8, 2)


def small(seed=0):
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(seed)
        model = Small()
    utils.freeze_parameters(model)
    return model


def lora_view(tmp_path=None, **values):
    return View(
        {"r": 4, "alpha_r_ratio": 2.0, "dropout": 0.0, "target_modules": ["proj"], "variant": "lora", **values},
        cache_dir=tmp_path,
    )


def lora_weights(wrapper):
    return {n: p.detach().clone() for n, p in wrapper.named_parameters() if "lora" in n}


def has_lora_layers(model):
    return any(isinstance(m, peft.tuners.lora.LoraLayer) for m in model.modules())


def described(hp):
    return (type(hp).__name__, hp.name, hp.value if isinstance(hp, Constant) else hp.default_value,
            list(getattr(hp, "sequence", getattr(hp, "choices", [])) or []), hp.meta)


def test_the_declared_space_per_task():
    desc = lambda text: {"desc": text}  # noqa: E731
    assert [described(hp) for hp in LoraAdapter.get_hyperparameters("text_to_text")] == [
        ("OrdinalHyperparameter", "r", 8, [4, 8, 16, 32, 64, 128], desc("Rank of the LoRA layers.")),
        ("OrdinalHyperparameter", "alpha_r_ratio", 2.0, [0.5, 1.0, 2.0], desc("Alpha/Rank ratio of the LoRA layers.")),
        ("CategoricalHyperparameter", "target_modules", None, [None, "all-linear"],
         desc("Target modules for the LoRA layers.")),
        ("Constant", "dropout", 0.05, [], desc("Dropout rate of the LoRA layers during training.")),
        ("CategoricalHyperparameter", "variant", "lora", ["lora", "pissa"], desc("Variant of the LoRA adapter.")),
    ]
    image = [described(hp) for hp in LoraAdapter.get_hyperparameters(task_name="text_to_image")]
    assert [d[:3] for d in image] == [
        ("OrdinalHyperparameter", "r", 4), ("OrdinalHyperparameter", "alpha_r_ratio", 1.0),
        ("Constant", "target_modules", None), ("Constant", "dropout", 0.0),
        ("CategoricalHyperparameter", "variant", "lora"),
    ]
    assert image[2][4] is None and image[3][4] is None  # the image constants carry no meta at all


def test_overrides_replace_defaults_by_key():
    text = LoraAdapter.get_hyperparameters("text_to_text", r=16, unknown=3)
    base = LoraAdapter.get_hyperparameters("text_to_text")
    assert [described(hp) for hp in text[1:]] == [described(hp) for hp in base[1:]]
    assert text[0].default_value == 16
    image = LoraAdapter.get_hyperparameters("text_to_image", target_modules="all-linear")
    assert isinstance(image[2], Constant) and image[2].value == "all-linear"


def test_task_and_seed_types_are_checked():
    with pytest.raises(ValueError, match="^Task 'text-to-image' is not yet supported for LoRA recovery.$"):
        LoraAdapter.get_hyperparameters("text-to-image")
    with pytest.raises(TypeError, match="task_name"):
        LoraAdapter.get_hyperparameters(b"text_to_text")
    model = small()
    for call in (
        lambda: LoraAdapter.activate(model, lora_view(), seed=True),
        lambda: LoraAdapter.pre_smash_hook(model, lora_view(variant="pissa"), seed=1.0),
        lambda: _get_peft_model_with_seed(model, None, seed=False),
    ):
        with pytest.raises(TypeError, match="seed"):
            call()
    assert not has_lora_layers(model)


@pytest.mark.parametrize("r, ratio, alpha", [(8, 2.0, 16), (4, 0.5, 2), (4, 1.0, 4), (4, 0.6, 2)])
def test_lora_alpha_is_ratio_times_rank_truncated(r, ratio, alpha):
    wrapper, _, _ = LoraAdapter.activate(small(), lora_view(r=r, alpha_r_ratio=ratio, dropout=0.1), seed=0)
    config = wrapper.peft_config["default"]
    assert (config.r, config.lora_alpha, config.lora_dropout, config.bias) == (r, alpha, 0.1, "none")
    assert config.task_type is None and config.target_modules == {"proj"}


def test_seeded_activation_repeats_and_leaves_the_global_generator_alone():
    torch.manual_seed(123)
    state = torch.get_rng_state()
    first = lora_weights(LoraAdapter.activate(small(), lora_view(), seed=7)[0])
    assert torch.equal(torch.get_rng_state(), state)
    second = lora_weights(LoraAdapter.activate(small(), lora_view(), seed=7)[0])
    other = lora_weights(LoraAdapter.activate(small(), lora_view(), seed=8)[0])
    assert all(torch.equal(first[n], second[n]) for n in first)
    assert not all(torch.equal(first[n], other[n]) for n in first)

    # Without a seed the initialisation draws from the caller's generator: it advances that generator,
    # and the caller's seed decides the weights.
    unseeded = []
    for caller_seed in (5, 5, 6):
        torch.manual_seed(caller_seed)
        seeded = torch.get_rng_state()
        unseeded.append(lora_weights(LoraAdapter.activate(small(), lora_view())[0]))
        assert not torch.equal(torch.get_rng_state(), seeded)
    assert all(torch.equal(unseeded[0][n], unseeded[1][n]) for n in first)
    assert not all(torch.equal(unseeded[0][n], unseeded[2][n]) for n in first)


def test_seeded_wrapping_restores_the_generators_when_peft_fails(monkeypatch):
    def failing(*args, **kwargs):
        torch.rand(3), random.random(), np.random.rand()
        raise RuntimeError("peft failed")

    monkeypatch.setattr(low_rank_adapter, "get_peft_model", failing)
    states = torch.get_rng_state(), random.getstate(), np.random.get_state()[1].copy()
    with pytest.raises(RuntimeError, match="peft failed"):
        _get_peft_model_with_seed(small(), None, seed=3)
    assert torch.equal(torch.get_rng_state(), states[0]) and random.getstate() == states[1]
    assert np.array_equal(np.random.get_state()[1], states[2])


@pytest.mark.parametrize("fails", [False, True])
def test_seeded_wrapping_leaves_the_pending_cuda_seed_and_lightnings_seed_variables(monkeypatch, fails):
    """Seeding queues a CUDA seed for CUDA's start and records the seed in the environment: both go back."""
    monkeypatch.setenv("PL_GLOBAL_SEED", "7")
    monkeypatch.delenv("PL_SEED_WORKERS", raising=False)
    if fails:
        monkeypatch.setattr(low_rank_adapter, "get_peft_model", lambda *args, **kwargs: 1 / 0)
    model, config = small(), peft.LoraConfig(r=4, target_modules=["proj"])
    states = random_states()
    try:
        _get_peft_model_with_seed(model, config, seed=3)
    except ZeroDivisionError:
        assert fails
    assert_same_random_states(states, random_states())
    assert not torch.cuda.is_initialized()


def test_activation_keeps_earlier_adapters_trainable_and_counts_lora_only():
    model = small()
    model.norm.weight.requires_grad = True
    wrapper, count, skipped = LoraAdapter.activate(model, lora_view(), seed=0)
    assert isinstance(wrapper, peft.PeftModel) and wrapper.base_model.model is model
    assert model.norm.weight.requires_grad and not model.norm.bias.requires_grad
    assert count == 4 * 8 + 8 * 4 and skipped == 0 and type(count) is int
    assert sorted(n for n, p in model.named_parameters() if p.requires_grad) == [
        "norm.weight", "proj.lora_A.default.weight", "proj.lora_B.default.weight",
    ]


def test_an_invalid_variant_changes_nothing():
    model = small()
    model.norm.weight.requires_grad = True
    with pytest.raises(ValueError, match="^Invalid LoRA variant: dora$"):
        LoraAdapter.activate(model, lora_view(variant="dora"))
    assert not has_lora_layers(model)
    assert [n for n, p in model.named_parameters() if p.requires_grad] == ["norm.weight"]


def test_a_list_of_target_modules_goes_to_peft_without_defaults(monkeypatch):
    def no_defaults(model):
        raise AssertionError("defaults consulted")

    monkeypatch.setattr(LoraAdapter, "get_default_target_modules", staticmethod(no_defaults))
    wrapper, _, _ = LoraAdapter.activate(small(), lora_view(target_modules=["out"]), seed=0)
    assert wrapper.peft_config["default"].target_modules == {"out"}


def test_activation_on_a_unet_uses_its_default_targets():
    unet = tiny_sd_pipeline().unet
    utils.freeze_parameters(unet)
    wrapper, count, _ = LoraAdapter.activate(unet, lora_view(target_modules=None), seed=0)
    assert wrapper.peft_config["default"].target_modules == set(UNET_TARGETS)
    assert count == sum(p.numel() for n, p in unet.named_parameters() if "lora" in n) > 0


def test_pre_smash_hook_with_lora_does_nothing(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="velto")
    model = small()
    before = {n: p.clone() for n, p in model.state_dict().items()}
    assert LoraAdapter.pre_smash_hook(model, lora_view(tmp_path), seed=1) is None
    assert LoraAdapter.pre_smash_hook(model, lora_view(tmp_path, variant="dora")) is None
    assert list(tmp_path.iterdir()) == [] and caplog.records == []
    assert all(torch.equal(p, before[n]) for n, p in model.state_dict().items())
    assert LoraAdapter.pre_smash_hook.__func__ is not VeltoAdapter.pre_smash_hook.__func__


def test_pissa_hook_then_activation(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="velto")
    model = tiny_llama()
    original = {n: p.detach().clone() for n, p in model.named_parameters()}
    view = lora_view(tmp_path, variant="pissa", target_modules=None, r=4, alpha_r_ratio=1.0)
    LoraAdapter.pre_smash_hook(model, view, seed=0)

    folder = tmp_path / "pissa_weights"
    assert [r.message for r in caplog.records] == [
        "Performing pre-smash setup for PiSSA adapter.", f"Saving PiSSA weights to {folder}",
    ]
    assert json.loads((folder / "adapter_config.json").read_text())["init_lora_weights"] is True
    assert not has_lora_layers(model) and type(model).__name__ == "LlamaForCausalLM"
    changed = sorted(n for n, p in model.named_parameters() if not torch.equal(p, original[n]))
    assert changed == ["model.layers.0.self_attn.q_proj.weight", "model.layers.0.self_attn.v_proj.weight"]

    utils.freeze_parameters(model)
    wrapper, count, skipped = LoraAdapter.activate(model, view, seed=99)
    assert isinstance(wrapper, peft.PeftModel) and count > 0 and skipped == 0
    assert all(p.requires_grad for n, p in wrapper.named_parameters() if "lora" in n)
    q = model.model.layers[0].self_attn.q_proj
    restored = q.base_layer.weight + q.scaling["default"] * q.lora_B["default"].weight @ q.lora_A["default"].weight
    torch.testing.assert_close(restored, original["model.layers.0.self_attn.q_proj.weight"], atol=1e-5, rtol=0)


@pytest.mark.parametrize("fails", [False, True])
def test_pissa_activation_leaves_the_callers_random_state(tmp_path, monkeypatch, fails):
    """Loading the adapter builds its layers with a random initialisation first: the caller's generators
    come back, also when loading fails."""
    model = tiny_llama()
    view = lora_view(tmp_path, variant="pissa", target_modules=None)
    LoraAdapter.pre_smash_hook(model, view, seed=0)
    utils.freeze_parameters(model)
    if fails:
        def drawing_then_failing(*args, **kwargs):
            torch.rand(3), random.random(), np.random.rand()
            raise OSError("unreadable adapter")

        monkeypatch.setattr(low_rank_adapter.PeftModel, "from_pretrained", drawing_then_failing)
    states = random_states()
    try:
        LoraAdapter.activate(model, view, seed=1)
    except OSError:
        assert fails
    assert_same_random_states(states, random_states())


def test_a_pissa_hook_that_cannot_save_puts_the_weights_back(tmp_path, monkeypatch):
    def unwritable(self, folder, **kwargs):
        Path(folder).mkdir(parents=True)
        raise OSError("disk full")

    monkeypatch.setattr(peft.PeftModel, "save_pretrained", unwritable)
    model = tiny_llama()
    original = {n: p.detach().clone() for n, p in model.named_parameters()}
    with pytest.raises(OSError, match="disk full"):
        LoraAdapter.pre_smash_hook(model, lora_view(tmp_path, variant="pissa", target_modules=None), seed=0)
    assert not has_lora_layers(model) and "peft_config" not in vars(model)
    assert dict(model.named_parameters()).keys() == original.keys()
    for name, param in model.named_parameters():
        torch.testing.assert_close(param, original[name], atol=1e-5, rtol=0)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("saved", [[], ["adapter_config.json"], ["adapter_model.safetensors"]])
def test_pissa_activation_without_saved_weights_never_asks_the_hub(tmp_path, monkeypatch, saved):
    calls = []

    def recording(original):
        @functools.wraps(original)
        def download(*args, **kwargs):
            calls.append(args)
            raise OSError("offline")

        return download

    for module in (peft.config, peft.utils.save_and_load):
        monkeypatch.setattr(module, "hf_hub_download", recording(module.hf_hub_download))
    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "cache" / "pissa_weights"  # "cache/pissa_weights" reads like a hub repository id
    folder.mkdir(parents=True)
    for name in saved:
        (folder / name).write_text("{}")
    missing = "adapter_model.safetensors" if saved == ["adapter_config.json"] else "adapter_config.json"

    model = small()
    with pytest.raises(ValueError, match=f"^No PiSSA weights found in cache/pissa_weights: the file {missing} is"):
        LoraAdapter.activate(model, lora_view(Path("cache"), variant="pissa"))
    assert calls == [] and not has_lora_layers(model)


def test_default_target_modules(caplog):
    caplog.set_level(logging.INFO, logger="velto")
    sana = SanaTransformer2DModel.__new__(SanaTransformer2DModel)
    unet = tiny_sd_pipeline().unet
    cases = [
        (tiny_llama(), None),
        (unet, UNET_TARGETS),
        (sana, ["to_k", "to_q", "to_v"]),
        (tiny_flux_pipeline().transformer, FLUX_TARGETS),
    ]
    for model, expected in cases:
        assert LoraAdapter.get_default_target_modules(model) == expected
    assert caplog.records == []
    assert LoraAdapter.get_default_target_modules(unet) is not LoraAdapter.get_default_target_modules(unet)
    assert LoraAdapter.get_default_target_modules(torch.nn.Linear(2, 2)) is None
    assert [r.message for r in caplog.records] == [NO_TARGETS]
    assert isinstance(tiny_flux_pipeline().transformer, FluxTransformer2DModel)
