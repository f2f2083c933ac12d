"""A recovery that fails leaves nothing behind. What the finetuner needs is checked before the first
change; an error after the adapters went in puts the caller's model and files back as they were; a
model that still carries the LoRA layers of an earlier recovery is refused. Runs through the host's
configuration with the real adapters and finetuners on a tiny Stable Diffusion pipeline and a tiny Llama;
what needs copying for that is copied, nothing else."""

import logging

import pytest
import torch
from accelerate.hooks import ModelHook, add_hook_to_module
from peft.tuners.tuners_utils import BaseTunerLayer

from fixtures.causal_lm import tiny_llama, tiny_tokenizer
from fixtures.text_pipelines import caption_datamodule, tiny_text_sd_pipeline
from recovery.doubles import (
    REAL_ADAPTERS, Captions, FailingTrainer, View, attached, configured, recording_finetuner, texts, with_packages,
)
from veltix.algorithms.recovery.adapter_recovery import (
    TextToImageLoRARecoverer, TextToImagePERPRecoverer, TextToTextInPlacePERPRecoverer, TextToTextLoRARecoverer,
    TextToTextPERPRecoverer,
)
from veltix.algorithms.recovery.distill_perp import TextToImagePERPDistillationRecoverer
from veltix.algorithms.recovery.finetuners import causal_lm_finetuner
from veltix.algorithms.recovery.utils import get_trainable_parameters


def observed(model):
    """What a failed recovery must leave as it was: the objects a pipeline holds and its configuration;
    for each module component its modules' classes, modes, instance attributes (and the object under an
    instance `forward`), its parameters' values, trainable flags and devices, and a language model's
    configurations; and what peft leaves in a model (its layers, `peft_config`)."""
    components = dict(model.components) if hasattr(model, "components") else {"model": model}
    state = {"objects": {name: id(component) for name, component in components.items()}, "peft": []}
    if not isinstance(model, torch.nn.Module):
        state["config"] = dict(model.config)
    for name, component in components.items():
        if isinstance(component, torch.nn.Module):
            modules = list(component.named_modules())
            state["peft"] += [f"{name}.{n}" for n, m in modules
                              if isinstance(m, BaseTunerLayer) or "peft_config" in vars(m)]
            state[name] = (
                [(n, type(m), m.training, sorted(vars(m)), id(vars(m).get("forward"))) for n, m in modules],
                {n: (p.detach().clone(), p.requires_grad, p.device) for n, p in component.named_parameters()},
            )
            if getattr(component, "generation_config", None) is not None:
                state[f"{name}.settings"] = [component.config.to_dict(), component.generation_config.to_dict()]
    return state


def assert_same(before, after):
    assert before.keys() == after.keys()
    for key, value in before.items():
        if isinstance(value, tuple):
            (modules, parameters), (other_modules, other_parameters) = value, after[key]
            assert modules == other_modules and parameters.keys() == other_parameters.keys()
            for name, (tensor, trainable, device) in parameters.items():
                other = other_parameters[name]
                assert (trainable, device) == other[1:] and torch.equal(tensor, other[0]), name
        else:
            assert value == after[key], key


def refuses_leaving_all(call, model, folder, error, match):
    """`call` raises `error` and leaves the model and the files in `folder` as they were before it."""
    before, written = observed(model), files(folder)
    with pytest.raises(error, match=match):
        call()
    assert_same(before, observed(model))
    assert files(folder) == written


def test_a_refusal_that_changed_a_weight_first_is_seen(tmp_path):
    """What the refused rows above compare: a hook that changes a weight and then refuses does not pass."""
    model = tiny_llama()

    def hook():
        with torch.no_grad():
            next(model.parameters()).add_(1)
        raise ValueError("needs a tokenizer")

    with pytest.raises(AssertionError):
        refuses_leaving_all(hook, model, tmp_path, ValueError, "tokenizer")


def files(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


def used_cache(cache):
    (cache / "recovery").mkdir(parents=True)
    (cache / "recovery" / "model-epoch=00-validation_loss=0.5000.ckpt").write_bytes(b"kept")


SD, LLAMA = "sd", "llama"
NO_DATA = "needs training data"


@pytest.mark.parametrize(
    "cls, model, data, tokenizer, values, prepare, refused, error, match",
    [
        # The two mistakes that left a wrapped UNet behind: captions for a distillation, a reused cache.
        (TextToImagePERPDistillationRecoverer, SD, lambda r: caption_datamodule(image_size=32), False, {}, None,
         True, ValueError, "^DiffusionDistillation data module is required for distillation, but got "),
        (TextToImagePERPDistillationRecoverer, SD, lambda r: r, False, {}, used_cache,
         True, FileExistsError, "recovery, which already exists"),
        (TextToImagePERPRecoverer, SD, lambda r: None, False, {}, None, True, ValueError, NO_DATA),
        (TextToImagePERPRecoverer, SD, lambda r: r, False, {}, None, True, ValueError, "recorded runs"),
        (TextToTextPERPRecoverer, LLAMA, lambda r: texts(), False, {}, None, True, ValueError, "tokenizer"),
        (TextToTextPERPRecoverer, LLAMA, lambda r: None, True, {}, None, True, ValueError, NO_DATA),
        # Failures after the adapters went in: as distillation starts training, after two finetuning
        # steps, and on a data set the language model's finetuner cannot read.
        (TextToImagePERPDistillationRecoverer, SD, lambda r: r, False, {"warmup_steps": 10}, None,
         False, ValueError, "Warmup steps and lr_decay"),
        (TextToImagePERPRecoverer, SD, lambda r: Captions(bad=2), False, {}, used_cache,
         False, RuntimeError, "channels"),
        (TextToTextPERPRecoverer, LLAMA, lambda r: texts("words"), True, {}, None,
         False, ValueError, "Expected a dataset with text or input_ids fields"),
    ],
    ids=["distillation-on-captions", "distillation-into-used-cache", "finetuning-without-data",
         "finetuning-on-recorded-runs", "lm-without-tokenizer", "lm-without-data", "distillation-fails-to-train",
         "finetuning-fails-after-two-steps", "lm-data-unreadable"],
)
def test_a_failed_recovery_leaves_the_model_and_files_as_they_were(
    tmp_path, recorded, cls, model, data, tokenizer, values, prepare, refused, error, match
):
    model = tiny_text_sd_pipeline(1) if model == SD else tiny_llama()
    cache = tmp_path / "cache"
    if prepare is used_cache:
        used_cache(cache)
    view = configured(cls, cache, data(recorded), tiny_tokenizer() if tokenizer else None, **values)
    recoverer = cls()
    if refused:  # the hook refuses before it changes anything
        refuses_leaving_all(lambda: recoverer._pre_smash_hook(model, view), model, tmp_path, error, match)
    else:  # the hook has done its work: the failing apply must go back to what it left
        recoverer._pre_smash_hook(model, view)
    before, written = observed(model), files(tmp_path)
    stream = None if recoverer.seed_generator is None else recoverer.seed_generator.get_state()

    with pytest.raises(error, match=match):
        recoverer._apply(model, view)
    assert_same(before, observed(model))
    assert files(tmp_path) == written
    assert (recoverer.seed_generator is None) if stream is None else torch.equal(
        recoverer.seed_generator.get_state(), stream)


def test_a_language_model_recovery_that_fails_in_training_puts_back_what_the_trainer_changed(tmp_path,
                                                                                              monkeypatch):
    monkeypatch.setattr(causal_lm_finetuner, "SFTTrainer", FailingTrainer)
    model, tokenizer = tiny_llama(dtype=torch.bfloat16), tiny_tokenizer()
    add_hook_to_module(model, ModelHook())  # a dispatched model's instance `forward`
    tokenizer.pad_token = None  # as Llama 3's: trl picks one
    before, tokens = observed(model), tokenizer.special_tokens_map
    view = configured(TextToTextPERPRecoverer, tmp_path, texts(), tokenizer, optimizer="AdamW")
    with pytest.raises(RuntimeError, match="training step failed"):
        TextToTextPERPRecoverer()._apply(model, view)
    assert_same(before, observed(model))
    assert tokenizer.special_tokens_map == tokens and tokenizer.pad_token is None


def file_in_the_way(cache):
    cache.mkdir(parents=True)
    (cache / "recovery").write_bytes(b"")


@pytest.mark.parametrize(
    "cls, model, data, tokenizer, prepare, named",
    [
        (TextToTextPERPRecoverer, LLAMA, lambda r: None, False, None, ["add_tokenizer", NO_DATA]),
        (TextToImagePERPDistillationRecoverer, SD, lambda r: caption_datamodule(image_size=32), False, used_cache,
         ["DiffusionDistillation data module is required", "recovery, which already exists"]),
        (TextToImagePERPRecoverer, SD, lambda r: None, False, file_in_the_way,
         [NO_DATA, "a file of that name is in the way"]),
    ],
    ids=["lm-without-tokenizer-and-data", "distillation-on-captions-into-used-cache",
         "finetuning-without-data-or-folder"],
)
def test_everything_missing_is_named_at_once(tmp_path, recorded, cls, model, data, tokenizer, prepare, named):
    model = tiny_text_sd_pipeline(1) if model == SD else tiny_llama()
    if prepare is not None:
        prepare(tmp_path / "cache")
    view = configured(cls, tmp_path / "cache", data(recorded), tiny_tokenizer() if tokenizer else None)
    for step in (cls()._pre_smash_hook, cls()._apply):
        with pytest.raises(ValueError) as refused:
            step(model, view)
        assert [text for text in named if text not in str(refused.value)] == []


class Packed(torch.nn.Module):
    """A quantized linear layer as GPTQ and AWQ layers keep one: its weights in buffers, nothing to train;
    and a count of its calls, which it keeps in a buffer of its own."""

    def __init__(self):
        super().__init__()
        generator = torch.Generator().manual_seed(0)
        self.register_buffer("qweight", torch.randint(0, 16, (8, 8), dtype=torch.int32, generator=generator))
        self.register_buffer("scales", torch.rand(8, generator=generator))
        self.register_buffer("calls", torch.zeros((), dtype=torch.int64))

    def forward(self, x):
        self.calls += 1
        return x @ (self.qweight.float() * self.scales)


class Quantized(torch.nn.Module):
    """A linear layer for LoRA, a batch norm whose running statistics move in training mode, a packed layer."""

    def __init__(self):
        super().__init__()
        with torch.random.fork_rng(devices=[]):
            torch.manual_seed(0)
            self.proj = torch.nn.Linear(8, 8)
        self.norm = torch.nn.BatchNorm1d(8)
        self.packed = Packed()

    def forward(self, x):
        return self.packed(self.norm(self.proj(x)))


def test_the_rollback_keeps_copies_of_what_training_changes_only(monkeypatch, caplog):
    """A LoRA-only run that fails after one step: the packed weights were never copied, the running
    statistics and everything else come back bit for bit; a buffer of a frozen module that changed all the
    same is named."""
    model = Quantized()

    def step_then_fail(wrapper, seed):
        wrapper(torch.randn(4, 8, generator=torch.Generator().manual_seed(seed))).sum().backward()
        with torch.no_grad():
            for param in get_trainable_parameters(wrapper):
                param -= param.grad
        assert model.norm.num_batches_tracked == 1
        raise RuntimeError("training failed")

    packages = {**REAL_ADAPTERS, "Finetuner": recording_finetuner([], step_then_fail)}
    lora = {"r": 4, "alpha_r_ratio": 1.0, "dropout": 0.0, "target_modules": ["proj"], "variant": "lora"}
    view = View({"seed": 0, **{f"lora_{key}": value for key, value in lora.items()}}, **attached())
    before, buffers = observed(model), {n: b.clone() for n, b in model.named_buffers()}
    packed, copied = [model.packed.qweight, model.packed.scales], []
    for method in ("detach", "clone"):
        def spy(tensor, *args, _method=getattr(torch.Tensor, method), **kwargs):
            copied.extend(t for t in packed if t is tensor)
            return _method(tensor, *args, **kwargs)
        monkeypatch.setattr(torch.Tensor, method, spy)

    with pytest.raises(RuntimeError, match="training failed"):
        with_packages(TextToTextLoRARecoverer, packages)()._apply(model, view)
    assert copied == []
    assert_same(before, observed(model))
    assert [n for n, b in model.named_buffers() if not torch.equal(b, buffers[n])] == ["packed.calls"]
    assert [r.message for r in caplog.records if r.levelno == logging.ERROR] == [
        "Could not put the model back as it was after the failed recovery: the buffers packed.calls were changed "
        "in place by training although nothing of their modules trains; they keep their new values."]


def test_the_rollback_names_buffers_changed_without_a_version_counter(monkeypatch, caplog):
    """Writes that move no version counter: one through `.data`, as observers keep statistics, and one into a
    buffer made in inference mode, which has no counter; a write that puts the same bytes back is no change."""
    model = Quantized()
    with torch.inference_mode():
        model.packed.register_buffer("observed", torch.zeros(8))

    def observe(module, args, output):
        module.scales.data[3] += 1.0
        module.qweight[7, 7] += 0  # its version counter moves, its bytes do not
        with torch.inference_mode():
            module.observed.copy_(output.detach().amax(0))

    model.packed.register_forward_hook(observe)

    def step_then_fail(wrapper, seed):
        wrapper(torch.randn(4, 8, generator=torch.Generator().manual_seed(seed)))
        raise RuntimeError("training failed")

    packages = {**REAL_ADAPTERS, "Finetuner": recording_finetuner([], step_then_fail)}
    lora = {"r": 4, "alpha_r_ratio": 1.0, "dropout": 0.0, "target_modules": ["proj"], "variant": "lora"}
    view = View({"seed": 0, **{f"lora_{key}": value for key, value in lora.items()}}, **attached())
    with pytest.raises(RuntimeError, match="training failed"):
        with_packages(TextToTextLoRARecoverer, packages)()._apply(model, view)
    assert [r.message for r in caplog.records if r.levelno == logging.ERROR] == [
        "Could not put the model back as it was after the failed recovery: the buffers packed.scales, "
        "packed.calls, packed.observed were changed in place by training although nothing of their modules "
        "trains; they keep their new values."]


def nudge(model, seed):
    """Training's stand-in: every trainable parameter of the model or pipeline moves by 0.01."""
    with torch.no_grad():
        for param in get_trainable_parameters(model):
            param += 0.01


def recovered_once(cls, model, view):
    earlier = with_packages(cls, {**REAL_ADAPTERS, "Finetuner": recording_finetuner([], nudge)})()
    earlier._pre_smash_hook(model, view)
    return earlier._apply(model, view)


@pytest.mark.parametrize(
    "first, second, model",
    [(TextToTextLoRARecoverer, TextToTextInPlacePERPRecoverer, LLAMA),
     (TextToImageLoRARecoverer, TextToImagePERPRecoverer, SD)],
)
def test_a_model_that_carries_a_recovered_adapter_is_refused(tmp_path, first, second, model):
    data, tokenizer = (Captions(), None) if model == SD else (texts(), tiny_tokenizer())
    model = tiny_text_sd_pipeline(1) if model == SD else tiny_llama()
    recovered_once(first, model, configured(first, tmp_path / "first", data, tokenizer))
    before = observed(model)
    assert before["peft"]

    view = configured(second, tmp_path / "second", data, tokenizer)
    for step in (second()._pre_smash_hook, second()._apply):
        with pytest.raises(ValueError, match="^The model already carries a recovered adapter: "):
            step(model, view)
    assert_same(before, observed(model))


def merged(module, merge=True):
    """What the refusal advises: each LoRA layer merged into its base layer (or not), the base layer
    put in its place, and peft's configuration deleted."""
    for name, layer in list(module.named_modules()):
        if isinstance(layer, BaseTunerLayer):
            if merge:
                layer.merge()
            parent, _, child = name.rpartition(".")
            setattr(module.get_submodule(parent), child, layer.get_base_layer())
    del module.peft_config


def test_merging_as_the_refusal_advises_keeps_what_was_learnt_and_allows_recovery(tmp_path):
    model = tiny_llama()
    view = configured(TextToTextLoRARecoverer, tmp_path, texts(), tiny_tokenizer())
    recovered_once(TextToTextLoRARecoverer, model, view)
    ids = torch.tensor([[1, 5, 6, 7, 8]])
    with torch.no_grad():
        learnt = model(ids).logits
        merged(model)
        torch.testing.assert_close(model(ids).logits, learnt)
    assert type(model.model.layers[0].self_attn.q_proj) is torch.nn.Linear
    assert recovered_once(TextToTextLoRARecoverer, model, view) is model
