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
from torch.testing._internal.two_tensor import TwoTensor

from fixtures.causal_lm import tiny_llama, tiny_tokenizer
from fixtures.isolation import outcome_in_child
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


def fails_in_training(cls, model, train):
    """A recovery with the real adapters (LoRA on `proj`) whose finetuner runs `train(wrapper, seed)`, which
    raises "training failed"."""
    packages = {**REAL_ADAPTERS, "Finetuner": recording_finetuner([], train)}
    lora = {"r": 4, "alpha_r_ratio": 1.0, "dropout": 0.0, "target_modules": ["proj"], "variant": "lora"}
    view = View({"seed": 0, **{f"lora_{key}": value for key, value in lora.items()}}, **attached())
    with pytest.raises(RuntimeError, match="training failed"):
        with_packages(cls, packages)()._apply(model, view)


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

    before, buffers = observed(model), {n: b.clone() for n, b in model.named_buffers()}
    packed, copied = [model.packed.qweight, model.packed.scales], []
    for method in ("detach", "clone"):
        def spy(tensor, *args, _method=getattr(torch.Tensor, method), **kwargs):
            copied.extend(t for t in packed if t is tensor)
            return _method(tensor, *args, **kwargs)
        monkeypatch.setattr(torch.Tensor, method, spy)

    fails_in_training(TextToTextLoRARecoverer, model, step_then_fail)
    assert copied == []
    assert_same(before, observed(model))
    assert [n for n, b in model.named_buffers() if not torch.equal(b, buffers[n])] == ["packed.calls"]
    assert [r.message for r in caplog.records if r.levelno == logging.ERROR] == [
        "Could not put the model back as it was after the failed recovery: the buffers packed.calls were changed "
        "in place by training although nothing of their modules trains; they keep their new values."]


def test_the_rollback_puts_back_running_statistics_equal_in_value_but_not_in_bytes(caplog):
    """Training leaves running statistics that compare equal to the old ones but are other bytes: 0.0 and -0.0
    swapped. They come back bit for bit, and nothing is named."""
    model = Quantized()
    bits = torch.tensor([0, -2**31, 0x3F800000, 0, 0, 0, 0, 0], dtype=torch.int32)
    trained = torch.tensor([-2**31, 0, 0x3F800000, 0, 0, 0, 0, 0], dtype=torch.int32)
    model.norm.running_mean.copy_(bits.view(torch.float32))

    def step_then_fail(wrapper, seed):
        wrapper(torch.randn(4, 8, generator=torch.Generator().manual_seed(seed)))
        model.norm.running_mean.copy_(trained.view(torch.float32))
        raise RuntimeError("training failed")

    fails_in_training(TextToTextLoRARecoverer, model, step_then_fail)
    assert model.norm.running_mean.view(torch.int32).tolist() == bits.tolist()
    assert [r.message for r in caplog.records if r.levelno == logging.ERROR and "norm" in r.message] == []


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

    fails_in_training(TextToTextLoRARecoverer, model, step_then_fail)
    assert [r.message for r in caplog.records if r.levelno == logging.ERROR] == [
        "Could not put the model back as it was after the failed recovery: the buffers packed.scales, "
        "packed.calls, packed.observed were changed in place by training although nothing of their modules "
        "trains; they keep their new values."]


def _values(seed, *shape):
    return torch.randn(*shape, generator=torch.Generator().manual_seed(seed))


class Opaque(TwoTensor):
    """A tensor subclass that runs its own kernels and does not say which tensors it wraps."""

    __tensor_flatten__ = None


# Buffers of every kind torch has, by a maker of one from a seed. Training changes one by putting another one's
# values in through `.data`, which moves no version counter, or in place where `.data` does not reach the values.
BUFFER_KINDS = {
    "qint8": lambda s: torch.quantize_per_tensor(_values(s, 8), 0.1, 0, torch.qint8),
    "quint8": lambda s: torch.quantize_per_tensor(_values(s, 8), 0.1, 128, torch.quint8),
    "qint32": lambda s: torch.quantize_per_tensor(_values(s, 8), 0.1, 0, torch.qint32),
    "quint4x2": lambda s: torch.quantize_per_tensor(_values(s, 8).abs(), 0.1, 0, torch.quint4x2),
    "per-channel": lambda s: torch.quantize_per_channel(_values(s, 2, 4), torch.tensor([0.1, 0.2]),
                                                        torch.tensor([0, 1]), 0, torch.qint8),
    "sparse-coo": lambda s: _values(s, 4, 4).relu().to_sparse(),
    "sparse-csr": lambda s: _values(s, 4, 4).relu().to_sparse_csr(),
    "nested": lambda s: torch.nested.nested_tensor([_values(s, 2), _values(s + 1, 3)]),
    "jagged": lambda s: torch.nested.nested_tensor([_values(s, 2), _values(s + 1, 3)], layout=torch.jagged),
    "conjugate": lambda s: torch.complex(_values(s, 4), _values(s + 1, 4)).conj(),
    "bool": lambda s: _values(s, 8) > 0,
    "float8": lambda s: _values(s, 8).to(torch.float8_e4m3fn),
    "empty": lambda s: _values(s, 0, 3),
    "non-contiguous": lambda s: _values(s, 4, 4)[:, ::2],
    "mkldnn": lambda s: _values(s, 8).to_mkldnn(),
    "wrapper-subclass": lambda s: TwoTensor(_values(s, 4), _values(s + 1, 4)),
    "opaque-subclass": lambda s: Opaque(_values(s, 4), _values(s + 1, 4)),
}
CHANGES_IN_PLACE = {"sparse-csr": lambda t: t.values().add_(1), "jagged": lambda t: t.values().add_(1),
                    "wrapper-subclass": lambda t: t.a.add_(1), "opaque-subclass": lambda t: t.add_(1)}


def contents(tensor):
    """Plain tensors that hold what `tensor` holds, bit for bit, for the comparisons below."""
    if isinstance(tensor, TwoTensor):
        return [tensor.a, tensor.b]
    if tensor.layout == torch.jagged:
        return [tensor.values(), tensor.offsets()]
    if tensor.is_nested:
        return list(tensor.unbind())
    if tensor.is_quantized:
        return [tensor.int_repr(), torch.tensor(tensor.q_scale() if tensor.qscheme() == torch.per_tensor_affine
                                                else tensor.q_per_channel_scales())]
    if tensor.layout != torch.strided:
        return [tensor.to_dense()]
    dense = tensor.resolve_conj().contiguous().view(-1)
    return [dense.view({1: torch.uint8, 2: torch.int16, 4: torch.int32}.get(dense.element_size(), torch.int64))]


def same_contents(a, b):
    return all(x.shape == y.shape and torch.equal(x, y) for x, y in zip(contents(a), contents(b), strict=True))


class Holding(torch.nn.Module):
    """A linear layer for LoRA, a norm that trains (its buffers are copied) and a module that does not (its
    buffers are watched), each holding a buffer that `make(0)` gives."""

    def __init__(self, make):
        super().__init__()
        with torch.random.fork_rng(devices=[]):
            torch.manual_seed(0)
            self.proj = torch.nn.Linear(8, 8)
        self.norm = torch.nn.LayerNorm(8)
        self.frozen = torch.nn.Module()
        self.norm.register_buffer("kept", make(0))
        self.frozen.register_buffer("watched", make(0))

    def forward(self, x):
        return self.norm(self.proj(x))


def buffer_kind_outcomes():
    """For each kind of buffer, an in-place and LoRA recovery of a `Holding` model that fails after a forward pass:
    first with the buffers left alone, then with both changed by training. Per kind and run: the buffers named in
    the error log, and whether each buffer holds its first values. Run in a child interpreter: torch ends the
    process on a wrong reading of some kinds."""
    import re
    import sys

    named = []

    class Named(logging.Handler):
        def emit(self, record):
            if record.levelno >= logging.ERROR:
                found = re.search(r"the buffers (.*) were changed", record.getMessage())
                named.append(found.group(1) if found else record.getMessage())

    logging.getLogger("velto").addHandler(Named())
    outcomes = {}
    for kind, make in BUFFER_KINDS.items():
        print(kind, file=sys.stderr, flush=True)  # which kind a crash came from
        outcomes[kind] = []
        for change in (False, True):
            model = Holding(make)

            def step_then_fail(wrapper, seed, change=change, model=model, kind=kind, make=make):
                wrapper(torch.randn(4, 8, generator=torch.Generator().manual_seed(seed)))
                for buffer in (model.norm.kept, model.frozen.watched) if change else ():
                    if kind in CHANGES_IN_PLACE:
                        CHANGES_IN_PLACE[kind](buffer)
                    else:
                        buffer.data = make(1)
                raise RuntimeError("training failed")

            del named[:]
            fails_in_training(TextToTextPERPRecoverer, model, step_then_fail)
            outcomes[kind].append((list(named), same_contents(model.norm.kept, make(0)),
                                   same_contents(model.frozen.watched, make(0))))
    return repr(outcomes)


@pytest.fixture(scope="module")
def buffer_outcomes():
    return eval(outcome_in_child("recovery.test_failed_recovery", "buffer_kind_outcomes"))


CHANGED = (["frozen.watched"], True, False)  # put back where copied, named and kept where watched
UNCOPIED = (["norm.kept, frozen.watched"], False, False)  # torch cannot copy it: watched in both modules


@pytest.mark.parametrize(
    "kind, after_change",
    [("qint8", CHANGED), ("quint8", CHANGED), ("qint32", CHANGED), ("per-channel", CHANGED),
     ("quint4x2", UNCOPIED), ("sparse-coo", CHANGED), ("sparse-csr", CHANGED), ("nested", CHANGED),
     ("jagged", CHANGED), ("conjugate", CHANGED), ("bool", CHANGED), ("float8", CHANGED),
     ("empty", ([], True, True)), ("non-contiguous", CHANGED), ("mkldnn", UNCOPIED),
     ("wrapper-subclass", CHANGED), ("opaque-subclass", CHANGED)],
)
def test_a_failed_recovery_reads_buffers_of_every_kind(buffer_outcomes, kind, after_change):
    """Nothing crashes; buffers left alone are neither named nor changed; a change is put back where the buffer
    was copied, and named where it was not (an opaque subclass's through its version counter)."""
    untouched, changed = buffer_outcomes[kind]
    assert untouched == ([], True, True)
    assert changed == after_change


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
