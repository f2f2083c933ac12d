"""A recovery that fails leaves nothing behind. What the finetuner needs is checked before the first
change; an error after the adapters went in puts the caller's model and files back as they were; a
model that still carries the LoRA layers of an earlier recovery is refused. Runs through the host's
configuration with the real adapters and finetuners on a tiny Stable Diffusion pipeline and a tiny Llama."""

import datasets
import pytest
import torch
from peft.tuners.tuners_utils import BaseTunerLayer

from fixtures.causal_lm import TEXT_RECORDS, tiny_llama, tiny_tokenizer
from fixtures.text_pipelines import CAPTIONS, SD_RUN_KWARGS, caption_datamodule, tiny_text_sd_pipeline
from recovery.doubles import REAL_ADAPTERS, recording_finetuner, with_packages
from velto.config.smash_config import SmashConfigPrefixWrapper
from velto.data.datamodule import VeltoDataModule
from veltix import SmashConfig
from veltix.algorithms.recovery.adapter_recovery import (
    TextToImageLoRARecoverer, TextToImagePERPRecoverer, TextToTextInPlacePERPRecoverer, TextToTextLoRARecoverer,
    TextToTextPERPRecoverer,
)
from veltix.algorithms.recovery.distill_perp import TextToImagePERPDistillationRecoverer
from veltix.algorithms.recovery.utils import get_trainable_parameters
from veltix.data.distill_dataset import DiffusionDistillationDataModule


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """A tiny SD teacher's recorded runs: two training captions, one for validation, two steps each."""
    captions = caption_datamodule(train=CAPTIONS[:2], val=CAPTIONS[2:3], test=CAPTIONS[3:4])
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        folder = tmp_path_factory.mktemp("distillation") / "data"
        return DiffusionDistillationDataModule(tiny_text_sd_pipeline(0), captions, folder, 3, dict(SD_RUN_KWARGS))
    finally:
        torch.set_num_threads(threads)


class Captions:
    """Batches of one caption and a 32x32 image in [-1, 1]. In the training loader, from batch `bad` on,
    the images have one channel, which the VAE cannot encode: training fails after `bad` steps."""

    def __init__(self, bad=None):
        self.bad = bad

    @staticmethod
    def _loader(captions, bad):
        pairs = [
            (caption, torch.rand(1 if bad is not None and i >= bad else 3, 32, 32,
                                 generator=torch.Generator().manual_seed(i)) * 2 - 1)
            for i, caption in enumerate(captions)
        ]
        return torch.utils.data.DataLoader(
            pairs, batch_size=1, collate_fn=lambda batch: ([c for c, _ in batch], torch.stack([i for _, i in batch]))
        )

    def train_dataloader(self, batch_size, output_format="normalized", generator=None):
        return self._loader(CAPTIONS[:4], self.bad)

    def val_dataloader(self, batch_size, output_format="normalized"):
        return self._loader(CAPTIONS[4:5], None)


def texts(column="text"):
    return VeltoDataModule(datasets.Dataset.from_dict({column: TEXT_RECORDS}), [], [])


def configured(cls, cache_dir, data=None, tokenizer=None, **values):
    """The recoverer's view of a host configuration with `data` and `tokenizer` attached."""
    name = cls.algorithm_name
    config = SmashConfig(cache_dir=cache_dir)
    config["recoverer"] = name
    for key, value in values.items():
        config[f"{name}_{key}"] = value
    config.data = data
    config.add_tokenizer(tokenizer)
    return SmashConfigPrefixWrapper(config, f"{name}_")


def observed(model):
    """What a failed recovery must leave as it was: the objects a pipeline holds and its configuration;
    for each module component its modules' classes and modes and its parameters' values, trainable flags
    and devices; and what peft leaves in a model (its layers, `peft_config`)."""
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
                [(n, type(m), m.training) for n, m in modules],
                {n: (p.detach().clone(), p.requires_grad, p.device) for n, p in component.named_parameters()},
            )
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
