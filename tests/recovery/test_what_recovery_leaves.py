"""What a recovery leaves on the caller's objects beside the trained weights. The training libraries mark and
patch what they train (accelerate's preparation marks, trl's fused head over the model's forward, the pad token
trl picks for a tokenizer without one, the trainer's configuration entries): none of it stays, the model is
freed on `del` as before, and a run prints none of Lightning's tips, summaries or seeding messages."""

import gc
import logging
import weakref

import pytest
import torch
from accelerate.hooks import ModelHook, add_hook_to_module

from fixtures.causal_lm import tiny_llama, tiny_tokenizer
from fixtures.isolation import outcome_in_child
from fixtures.text_pipelines import tiny_text_sd_pipeline
from recovery.doubles import Captions, FailingTrainer, configured, texts
from veltix.algorithms.recovery.adapter_recovery import (
    TextToImagePERPRecoverer, TextToTextInPlacePERPRecoverer, TextToTextLoRARecoverer, TextToTextPERPRecoverer,
)
from veltix.algorithms.recovery.distill_perp import TextToImageInPlacePERPDistillationRecoverer
from veltix.algorithms.recovery.finetuners import causal_lm_finetuner


def padless_tokenizer():
    """The tiny tokenizer without a pad token, as Llama 3's comes."""
    tokenizer = tiny_tokenizer()
    tokenizer.pad_token = None
    return tokenizer


def settings(model, tokenizer):
    """What the caller set the model and its tokenizer up with, beside weights."""
    return (model.config.to_dict(), model.generation_config.to_dict(), tokenizer.special_tokens_map,
            tokenizer.pad_token_id)


def attributes(model):
    """Each module's instance attributes (its mode aside), by module."""
    return {module: (name, {k: v for k, v in vars(module).items() if k != "training"})
            for name, module in model.named_modules()}


def changed_since(before):
    """The names of the instance attributes that each module of `before` gained, lost or holds another
    object under since."""
    changed = {}
    for module, (name, old) in before.items():
        new = {k: v for k, v in vars(module).items() if k != "training"}
        keys = sorted(k for k in old.keys() | new.keys() if k not in old or k not in new or old[k] is not new[k])
        if keys:
            changed[name] = keys
    return changed


def recover(cls, model, view):
    recoverer = cls()
    recoverer._pre_smash_hook(model, view)
    return recoverer._apply(model, view)


@pytest.mark.parametrize(
    "cls, dtype, hooked",
    [(TextToTextInPlacePERPRecoverer, torch.bfloat16, False), (TextToTextLoRARecoverer, torch.bfloat16, True),
     (TextToTextPERPRecoverer, torch.float32, True)],
)
def test_a_recovered_language_model_keeps_nothing_of_the_trainer(tmp_path, cls, dtype, hooked):
    model, tokenizer = tiny_llama(dtype=dtype), padless_tokenizer()
    if hooked:  # a dispatched model's instance `forward`
        add_hook_to_module(model, ModelHook())
    before, setup = attributes(model), settings(model, tokenizer)
    assert recover(cls, model, configured(cls, tmp_path, texts(), tokenizer, optimizer="AdamW")) is model
    # No preparation mark (a later accelerate run would skip autocast and device placement), no fused head
    # in place of the caller's forward; LoRA leaves its configuration, as it leaves its layers.
    assert changed_since(before) == ({"": ["peft_config"]} if cls().use_lora else {})
    assert settings(model, tokenizer) == setup


def input_hooks(model):
    """The input embedding's hook tables and the handles to input-require-grads hooks that transformers keeps."""
    tables = {name: dict(table) for name, table in vars(model.get_input_embeddings()).items() if "hooks" in name}
    return tables, {name: vars(model).get(name) for name in ("_require_grads_hook", "_require_grads_hooks")}


@pytest.mark.parametrize("cls", [TextToTextLoRARecoverer, TextToTextPERPRecoverer])
def test_a_checkpointed_model_keeps_its_input_hooks_whether_recovery_fails_or_succeeds(tmp_path, monkeypatch, cls):
    """Gradient checkpointing puts one input-require-grads hook on the input embedding; peft's wrapping and the
    trainer add theirs. After a recovery that fails in training, and after one that succeeds, the embedding holds
    the caller's hook alone, so that turning checkpointing and input gradients off makes a plain forward pass
    build no graph again."""
    model = tiny_llama()
    model.gradient_checkpointing_enable()
    before = input_hooks(model)
    with monkeypatch.context() as patched:
        patched.setattr(causal_lm_finetuner, "SFTTrainer", FailingTrainer)
        with pytest.raises(RuntimeError, match="training step failed"):
            recover(cls, model, configured(cls, tmp_path / "failing", texts(), tiny_tokenizer(), optimizer="AdamW"))
    assert input_hooks(model) == before
    view = configured(cls, tmp_path / "succeeding", texts(), tiny_tokenizer(), optimizer="AdamW", num_epochs=0.1)
    assert recover(cls, model, view) is model
    assert input_hooks(model) == before

    model.gradient_checkpointing_disable()
    model.disable_input_require_grads()
    assert not model(torch.tensor([[1, 5, 6, 7]])).logits.requires_grad


QUANTIZED = ("qint8", "quint8", "qint32", "quint4x2")


def recovered_with_quantized_buffers(name, directory):
    """Whether each quantized buffer of a tiny language model comes back from a successful recovery with its
    integers, scale and zero point (run in a child interpreter: a wrong reading of one ends the process)."""
    from pathlib import Path

    cls = {"lora": TextToTextLoRARecoverer, "perp": TextToTextPERPRecoverer}[name]
    model = tiny_llama()
    for dtype in QUANTIZED:
        values = torch.arange(8, dtype=torch.float32) / 10
        model.model.norm.register_buffer(dtype, torch.quantize_per_tensor(values, 0.1, 0, getattr(torch, dtype)))
    def read(dtype):
        buffer = getattr(model.model.norm, dtype)
        return buffer.int_repr().tolist(), buffer.q_scale(), buffer.q_zero_point()

    before = {dtype: read(dtype) for dtype in QUANTIZED}
    view = configured(cls, Path(directory), texts(), tiny_tokenizer(), optimizer="AdamW", num_epochs=0.1)
    assert recover(cls, model, view) is model
    return repr({dtype: read(dtype) == before[dtype] for dtype in QUANTIZED})


@pytest.mark.parametrize("name", ["lora", "perp"])
def test_a_model_with_quantized_buffers_recovers_and_keeps_them(tmp_path, name):
    kept = outcome_in_child("recovery.test_what_recovery_leaves", "recovered_with_quantized_buffers", name,
                            str(tmp_path))
    assert eval(kept) == dict.fromkeys(QUANTIZED, True)


@pytest.mark.parametrize("cls", [TextToTextInPlacePERPRecoverer, TextToTextLoRARecoverer])
def test_a_recovered_bfloat16_model_is_freed_on_del(tmp_path, cls):
    model = tiny_llama(dtype=torch.bfloat16)
    view = configured(cls, tmp_path, texts(), tiny_tokenizer(), optimizer="AdamW")
    gc.disable()
    try:
        recover(cls, model, view)
        gone = weakref.ref(model)
        del model
        assert gone() is None, "the recovered model holds itself"
    finally:
        gc.enable()


LIGHTNING = ("pytorch_lightning", "lightning_fabric")
NOISE = ("Tip:", "Seed set to", "Trainable params", "GPU available")


class Kept(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def lightning_at_info():
    """Lightning's loggers at the level Lightning gives them, with a handler that keeps what they pass."""
    loggers = [logging.getLogger(name) for name in LIGHTNING]
    levels, kept = [logger.level for logger in loggers], Kept()
    for logger in loggers:
        logger.setLevel(logging.INFO)
        logger.addHandler(kept)
    yield kept
    for logger, level in zip(loggers, levels):
        logger.removeHandler(kept)
        logger.setLevel(level)


@pytest.mark.parametrize(
    "cls, data, error",
    [(TextToImagePERPRecoverer, lambda recorded: Captions(), None),
     (TextToImageInPlacePERPDistillationRecoverer, lambda recorded: recorded, None),
     (TextToImagePERPRecoverer, lambda recorded: Captions(bad=2), RuntimeError)],
    ids=["finetuning", "distillation", "failing-finetuning"],
)
def test_recovery_runs_quietly_and_leaves_the_logging_levels(tmp_path, capfd, lightning_at_info, recorded, cls,
                                                            data, error):
    levels = {name: logging.getLogger(name).level for name in ("", "velto", *LIGHTNING)}
    view = configured(cls, tmp_path / "cache", data(recorded), None)
    if error:
        with pytest.raises(error):
            recover(cls, tiny_text_sd_pipeline(1), view)
    else:
        recover(cls, tiny_text_sd_pipeline(1), view)
    printed = "".join(capfd.readouterr())
    assert [r.getMessage() for r in lightning_at_info.records if r.levelno < logging.WARNING] == []
    assert [text for text in NOISE if text in printed] == []
    assert {name: logging.getLogger(name).level for name in levels} == levels
