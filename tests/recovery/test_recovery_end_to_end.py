"""Recovery end to end with the real finetuners: a tiny Llama recovered by the three text-to-text
recoverers, a tiny Stable Diffusion pipeline by the text-to-image one, reproducibility from the
configured seed, and the nine declared spaces."""

import random
from types import SimpleNamespace

import numpy as np
import peft
import pytest
import torch

pytest.importorskip("veltix.algorithms.recovery.finetuners.causal_lm_finetuner")
pytest.importorskip("veltix.algorithms.recovery.finetuners.denoiser_finetuner")
pytest.importorskip("veltix.algorithms.recovery.finetuners.denoiser_distiller")

import datasets  # noqa: E402
from diffusers import StableDiffusionPipeline, UNet2DConditionModel  # noqa: E402
from transformers import CLIPTextConfig, CLIPTextModel, LlamaForCausalLM  # noqa: E402

from fixtures.causal_lm import TEXT_RECORDS, tiny_dots1, tiny_llama, tiny_tokenizer  # noqa: E402
from fixtures.pipelines import PROMPT_LEN, SD_CROSS_DIM, tiny_sd_pipeline  # noqa: E402
from recovery.doubles import recoverer_view  # noqa: E402
from veltix.algorithms.recovery.adapter_recovery import (  # noqa: E402
    TextToImageInPlacePERPRecoverer, TextToImageLoRARecoverer, TextToImagePERPRecoverer,
    TextToTextInPlacePERPRecoverer, TextToTextLoRARecoverer, TextToTextPERPRecoverer,
)
from veltix.algorithms.recovery.adapters.low_rank_adapter import LoraAdapter  # noqa: E402
from veltix.algorithms.recovery.distill_perp import (  # noqa: E402
    TextToImageInPlacePERPDistillationRecoverer, TextToImageLoraDistillationRecoverer,
    TextToImagePERPDistillationRecoverer,
)

LORA = ["lora_r", "lora_alpha_r_ratio", "lora_target_modules", "lora_dropout", "lora_variant"]
DENOISER = ["training_batch_size", "gradient_accumulation_steps", "num_epochs", "validate_every_n_epoch",
            "learning_rate", "weight_decay", "report_to", "use_cpu_offloading", "optimizer"]
DISTILLER = DENOISER + ["lr_decay", "warmup_steps"]
CAUSAL_LM = ["training_batch_size", "gradient_accumulation_steps", "num_epochs", "learning_rate",
             "dataset_text_field", "report_to", "optimizer"]


def has_lora_layers(model):
    return any(isinstance(m, peft.tuners.lora.LoraLayer) for m in model.modules())


def text_view(recoverer, tmp_path, **values):
    dataset = datasets.Dataset.from_dict({"text": TEXT_RECORDS})
    attributes = {"tokenizer": tiny_tokenizer(), "train_dataloader": lambda: SimpleNamespace(dataset=dataset)}
    values = {"optimizer": "AdamW", "learning_rate": 0.05, "num_epochs": 4.0, **values}
    return recoverer_view(recoverer, tmp_path / "cache", attributes=attributes, **values)


def lm_loss(model):
    batch = tiny_tokenizer()(TEXT_RECORDS, padding=True, return_tensors="pt")
    labels = batch.input_ids.masked_fill(batch.attention_mask == 0, -100)
    with torch.no_grad():
        return model(**batch, labels=labels).loss.item()


def base_parameters(model):
    """Parameters by their names before LoRA layers were put in (a wrapped layer's own weight is
    `<layer>.base_layer.weight`)."""
    return {n.replace(".base_layer", ""): p.detach().clone() for n, p in model.named_parameters() if "lora_" not in n}


@pytest.mark.parametrize("cls", [TextToTextPERPRecoverer, TextToTextInPlacePERPRecoverer, TextToTextLoRARecoverer])
def test_a_causal_lm_is_recovered(tmp_path, cls):
    recoverer = cls()
    model = tiny_llama()
    before, loss_before = base_parameters(model), lm_loss(model)
    view = text_view(recoverer, tmp_path)
    recoverer._pre_smash_hook(model, view)
    out = recoverer._apply(model, view)

    assert type(out) is LlamaForCausalLM and out is model
    assert has_lora_layers(out) is recoverer.use_lora
    assert lm_loss(out) < 0.98 * loss_before
    trained = {"norm", "bias", "lm_head"} if recoverer.use_in_place else set()
    after = base_parameters(out)
    assert after.keys() == before.keys()
    changed = {n for n in before if not torch.equal(before[n], after[n])}
    assert all(any(part in n for part in trained) for n in changed)
    assert ("lm_head.weight" in changed) is recoverer.use_in_place
    assert not any(p.requires_grad for p in out.parameters())
    assert not any(m.training for m in out.modules())
    assert {p.dtype for p in out.parameters()} == {torch.float32}


@pytest.mark.parametrize("cls, dtype", [(TextToTextLoRARecoverer, torch.bfloat16),
                                        (TextToTextPERPRecoverer, torch.float16)])
def test_a_recovered_model_keeps_each_tensors_own_dtype(tmp_path, monkeypatch, cls, dtype):
    """Routers kept in float32 beside 16-bit weights (float16 ones train upcast to float32) come back
    bit for bit; what trained comes back in its own dtype."""
    # peft knows no default LoRA targets for this model type.
    monkeypatch.setattr(LoraAdapter, "get_default_target_modules", staticmethod(lambda model: ["q_proj", "v_proj"]))
    recoverer, model = cls(), tiny_dots1(dtype=dtype)
    tensors = lambda: {n.replace(".base_layer", ""): t.detach().clone()  # noqa: E731
                       for n, t in [*model.named_parameters(), *model.named_buffers()] if "lora_" not in n}
    before = tensors()
    view = text_view(recoverer, tmp_path, num_epochs=1.0)
    recoverer._pre_smash_hook(model, view)
    assert recoverer._apply(model, view) is model

    after = tensors()
    assert {n: t.dtype for n, t in after.items()} == {n: t.dtype for n, t in before.items()}
    assert {n for n, t in before.items() if t.dtype == torch.float32} == {
        f"model.layers.1.mlp.gate.{name}" for name in ("weight", "e_score_correction_bias")}
    changed = {n for n in before if not torch.equal(before[n], after[n])}
    assert all(any(part in n for part in ("norm", "bias", "lm_head")) for n in changed) and "gate" not in str(changed)
    assert bool(changed) is recoverer.use_in_place


def test_a_fresh_instance_repeats_the_run(tmp_path):
    runs = []
    for _ in range(2):
        recoverer, model = TextToTextLoRARecoverer(), tiny_llama()
        view = text_view(recoverer, tmp_path, num_epochs=1.0, seed=11)
        recoverer._pre_smash_hook(model, view)
        runs.append({n: p.clone() for n, p in recoverer._apply(model, view).state_dict().items()})
    assert all(torch.equal(runs[0][n], runs[1][n]) for n in runs[0])


def test_a_causal_lm_is_recovered_through_smash_with_data_and_tokenizer_attached(tmp_path):
    from veltix import SmashConfig
    from veltix.smash import smash

    model = tiny_llama()
    loss_before = lm_loss(model)
    smash_config = SmashConfig(cache_dir=tmp_path / "cache")
    smash_config["recoverer"] = "text_to_text_lora"
    for key, value in {"optimizer": "AdamW", "learning_rate": 0.05, "num_epochs": 4.0}.items():
        smash_config[f"text_to_text_lora_{key}"] = value
    smash_config.add_data(datasets.Dataset.from_dict({"text": TEXT_RECORDS}), [], [])
    smash_config.add_tokenizer(tiny_tokenizer())
    assert smash(model, smash_config).model is model
    assert has_lora_layers(model) and lm_loss(model) < 0.98 * loss_before


class ImageCaptions:
    """A data module of eight (caption, image) pairs, images in [-1, 1]."""

    def __init__(self, size=32):
        generator = torch.Generator().manual_seed(0)
        self.pairs = [(text, torch.rand(3, size, size, generator=generator) * 2 - 1) for text in TEXT_RECORDS[:8]]

    def _loader(self, batch_size, generator=None):
        return torch.utils.data.DataLoader(
            self.pairs, batch_size=batch_size, shuffle=generator is not None, generator=generator,
            collate_fn=lambda batch: ([c for c, _ in batch], torch.stack([i for _, i in batch])),
        )

    def train_dataloader(self, batch_size, output_format="normalized", generator=None):
        return self._loader(batch_size, generator)

    def val_dataloader(self, batch_size, output_format="normalized"):
        return self._loader(batch_size)


def sd_with_text_encoder():
    """The tiny Stable Diffusion pipeline with a one-layer CLIP text encoder and a word tokenizer."""
    pipe = tiny_sd_pipeline()
    with torch.random.fork_rng(devices=[]):
        torch.manual_seed(0)
        encoder = CLIPTextModel(CLIPTextConfig(
            vocab_size=64, hidden_size=SD_CROSS_DIM, intermediate_size=16, num_hidden_layers=1,
            num_attention_heads=2, max_position_embeddings=PROMPT_LEN, projection_dim=SD_CROSS_DIM,
        ))
    tokenizer = tiny_tokenizer()
    tokenizer.model_max_length = PROMPT_LEN
    pipe = StableDiffusionPipeline(**{**pipe.components, "text_encoder": encoder, "tokenizer": tokenizer})
    pipe.set_progress_bar_config(disable=True)
    return pipe


def test_a_stable_diffusion_pipeline_is_recovered(tmp_path):
    recoverer = TextToImagePERPRecoverer()
    pipe = sd_with_text_encoder()
    unet = pipe.unet
    view = recoverer_view(
        recoverer, tmp_path / "cache", optimizer="AdamW", num_epochs=1, learning_rate=1e-3,
        attributes={"data": ImageCaptions(), "batch_size": 2, "is_batch_size_locked": lambda: False},
    )
    random.seed(1)
    np.random.seed(1)
    torch.manual_seed(1)
    states = random.getstate(), np.random.get_state()[1].copy(), torch.get_rng_state()

    recoverer._pre_smash_hook(pipe, view)
    assert recoverer._apply(pipe, view) is pipe

    assert pipe.unet is unet and isinstance(pipe.unet, UNet2DConditionModel) and has_lora_layers(pipe.unet)
    checkpoints = list((tmp_path / "cache" / "recovery").iterdir())
    assert len(checkpoints) == 1 and checkpoints[0].name.startswith("text_to_image_perp-")
    assert random.getstate() == states[0] and np.array_equal(np.random.get_state()[1], states[1])
    assert torch.equal(torch.get_rng_state(), states[2])
    assert not any(p.requires_grad for p in pipe.unet.parameters()) and not pipe.unet.training


@pytest.mark.parametrize(
    "cls, names",
    [
        (TextToImagePERPRecoverer, LORA + DENOISER),
        (TextToImageInPlacePERPRecoverer, DENOISER),
        (TextToImageLoRARecoverer, LORA + DENOISER),
        (TextToTextPERPRecoverer, LORA + CAUSAL_LM),
        (TextToTextInPlacePERPRecoverer, CAUSAL_LM),
        (TextToTextLoRARecoverer, LORA + CAUSAL_LM),
        (TextToImagePERPDistillationRecoverer, LORA + DISTILLER),
        (TextToImageInPlacePERPDistillationRecoverer, DISTILLER),
        (TextToImageLoraDistillationRecoverer, LORA + DISTILLER),
    ],
)
def test_the_declared_spaces(cls, names):
    assert [hp.name for hp in cls().get_hyperparameters()] == names + ["seed"]
