"""`DenoiserFinetuner.finetune`: real fits on tiny Stable Diffusion and FLUX pipelines, and the trainer,
callbacks and loaders it sets up."""
import logging
import re
from types import SimpleNamespace

import pytest
import torch
from finetuners.helpers import (
    assert_own_dtypes, assert_same_random_states, freeze_all_but_norms, mixed_dtypes, random_states, recoverer_view,
    tensors_of,
)
from fixtures.text_pipelines import CAPTIONS, caption_datamodule, tiny_text_flux_pipeline, tiny_text_sd_pipeline

from veltix.algorithms.recovery.finetuners import denoiser_finetuner as dft
from veltix.algorithms.recovery.finetuners.denoiser_finetuner import DenoiserFinetuner

LINE = re.compile(r"^rec - epoch (\d) - (train|validation) loss: (\d\.\d{3}e[+-]\d\d)$")


@pytest.mark.parametrize("build, denoiser", [(tiny_text_sd_pipeline, "unet"), (tiny_text_flux_pipeline, "transformer")],
                         ids=["sd", "flux"])
def test_a_real_fit(tmp_path, caplog, seed_variables, build, denoiser):
    pipe = freeze_all_but_norms(build(), denoiser)
    before = {name: p.detach().clone() for name, p in getattr(pipe, denoiser).named_parameters()}
    others = [p.detach().clone() for p in pipe.vae.parameters()]
    data = caption_datamodule(train=CAPTIONS[:4], val=CAPTIONS[4:6], image_size=32)
    view = recoverer_view(DenoiserFinetuner, tmp_path, data, num_epochs=2, learning_rate=1e-2)
    view._base_config.batch_size = 2
    states = random_states()
    with caplog.at_level(logging.INFO, logger="velto"):
        assert DenoiserFinetuner.finetune(pipe, view, 0, "rec") is pipe

    assert_same_random_states(states, random_states())
    lines = [LINE.match(m).groups() for m in caplog.messages if m.startswith("rec")]
    assert [line[:2] for line in lines] == [("0", "validation"), ("0", "validation"), ("0", "train"),
                                            ("1", "validation"), ("1", "train")]
    validation = [float(loss) for _, kind, loss in lines if kind == "validation"]
    assert validation[-1] < validation[0]

    changed = {name for name, p in getattr(pipe, denoiser).named_parameters() if not torch.equal(p, before[name])}
    assert changed and all("norm" in name for name in changed)
    assert all(torch.equal(a, b) for a, b in zip(others, pipe.vae.parameters()))
    assert [path.name.startswith("rec-epoch=") for path in (tmp_path / "recovery").iterdir()] == [True]


@pytest.mark.parametrize("seed_variables", [None, "7"], indirect=True)
def test_a_failing_fit_leaves_the_callers_random_state(tmp_path, seed_variables):
    data = caption_datamodule(train=CAPTIONS[:2], val=CAPTIONS[2:4], image_size=32)
    colour = data.collate_fn
    data.collate_fn = lambda items: (colour(items)[0], colour(items)[1][:, :1])  # the VAE fails on one channel
    view = recoverer_view(DenoiserFinetuner, tmp_path, data)
    view._base_config.batch_size = 2
    pipe = freeze_all_but_norms(tiny_text_sd_pipeline())
    states = random_states()
    with pytest.raises(RuntimeError, match="channels"):  # in the first validation, after the fit's seeding
        DenoiserFinetuner.finetune(pipe, view, 0, "rec")
    assert_same_random_states(states, random_states())


class Recorder:
    """Stands for a class the run builds: keeps every construction's arguments."""

    def __init__(self):
        self.made, self.objects = [], []

    def __call__(self, *args, **kwargs):
        self.made.append((args, kwargs))
        made = SimpleNamespace(calls=[])
        made.validate = lambda *a, **k: made.calls.append(("validate", a, k))
        made.fit = lambda *a, **k: made.calls.append(("fit", a, k))
        self.objects.append(made)
        return made


class Data:
    def __init__(self):
        self.calls = []

    def train_dataloader(self, **kwargs):
        self.calls.append(("train", kwargs))
        return "train loader"

    def val_dataloader(self, **kwargs):
        self.calls.append(("val", kwargs))
        return "val loader"


@pytest.fixture
def captured(monkeypatch):
    built = {name: Recorder() for name in ("Trainer", "DenoiserTL", "EarlyStopping", "ModelCheckpoint")}
    for name, recorder in built.items():
        monkeypatch.setattr(dft, name, recorder)
    built["seeds"] = []
    monkeypatch.setattr(dft, "seed_everything", lambda *a, **k: built["seeds"].append((a, k)))
    return built


@pytest.mark.parametrize(
    "values, locked, device, expected",
    [
        (dict(training_batch_size=0), True, "cpu", dict(batch_size=7, warnings=[])),
        (dict(training_batch_size=8), True, "cpu", dict(batch_size=7, warnings=["locked"])),
        (dict(training_batch_size=8), False, "cpu", dict(batch_size=8, warnings=[])),
        (dict(validate_every_n_epoch=2.7), False, "cpu", dict(cadence=(2, None))),
        (dict(validate_every_n_epoch=0.25), False, "cpu", dict(cadence=(1, 0.25))),
        (dict(optimizer="AdamW8bit"), False, "cpu", dict(optimizer="AdamW", warnings=["cuda"])),
        (dict(optimizer="AdamW8bit"), False, torch.device("cuda", 0), dict(optimizer="AdamW8bit", warnings=[], accelerator="cuda")),
        (dict(optimizer="Adam"), False, "cpu", dict(optimizer="Adam", warnings=[])),
    ],
)
def test_run_settings(tmp_path, captured, caplog, values, locked, device, expected):
    pipe = SimpleNamespace(dtype=torch.float32, to=lambda device: ("moved to", device))
    data = Data()
    view = recoverer_view(DenoiserFinetuner, tmp_path / "cache", data, **values)
    config = view._base_config
    config.batch_size, config.device = 7, device
    if locked:
        config.lock_batch_size()
    with caplog.at_level(logging.WARNING, logger="velto"):
        result = DenoiserFinetuner.finetune(pipe, view, 5, "my_recoverer")

    accelerator = expected.get("accelerator", "cpu")
    assert result == ("moved to", accelerator)
    size = expected.get("batch_size", 7)
    (_, train), (_, val) = data.calls
    assert train["batch_size"] == val["batch_size"] == size and "generator" not in val
    assert train["output_format"] == val["output_format"] == "normalized"
    generator = torch.Generator().manual_seed(5)
    fit_seed = int(torch.randint(0, 4294967295, (1,), generator=generator).item())
    assert torch.equal(train["generator"].get_state(), generator.get_state())  # advanced by the fit seed's draw
    assert captured["seeds"] == [((fit_seed,), dict(workers=True, verbose=False))]

    (module_args, _), = captured["DenoiserTL"].made
    assert module_args[1:] == (expected.get("optimizer", "AdamW"), 1e-4, 0.01, "my_recoverer", False)
    (_, trainer), = captured["Trainer"].made
    module, = captured["DenoiserTL"].objects
    assert captured["Trainer"].objects[0].calls == [
        ("validate", (module,), dict(dataloaders="val loader", verbose=False)),
        ("fit", (module,), dict(train_dataloaders="train loader", val_dataloaders="val loader")),
    ]
    cadence = expected.get("cadence", (1, None))
    assert trainer == dict(accelerator=accelerator, callbacks=trainer["callbacks"], max_epochs=1, gradient_clip_val=1.0,
                           precision="32", accumulate_grad_batches=1, check_val_every_n_epoch=cadence[0],
                           val_check_interval=cadence[1], logger=False, enable_model_summary=False)
    (_, stopping), = captured["EarlyStopping"].made
    (_, checkpoint), = captured["ModelCheckpoint"].made
    assert stopping == dict(monitor="validation_loss", patience=3, mode="min", check_finite=True)
    assert checkpoint == dict(monitor="validation_loss", save_top_k=1, mode="min", every_n_epochs=1,
                              dirpath=tmp_path / "cache" / "recovery",
                              filename="my_recoverer-{epoch:02d}-{validation_loss:.4f}")
    texts = {
        "locked": "Batch size is locked by a previous smashing algorithm, ignoring user-specified batch size for finetuning.",
        "cuda": "Optimizer AdamW8bit from bitsandbytes requires CUDA, continuing with AdamW from torch.",
    }
    assert caplog.messages == [texts[key] for key in expected.get("warnings", [])]


@pytest.mark.parametrize("dtype, precision", [(torch.float16, "16-true"), (torch.bfloat16, "bf16-true")])
def test_half_precision_pipelines_and_a_reused_folder(tmp_path, captured, dtype, precision):
    (tmp_path / "recovery").mkdir()
    pipe = torch.nn.Linear(1, 1).to(dtype)
    view = recoverer_view(DenoiserFinetuner, tmp_path, Data())
    DenoiserFinetuner.finetune(pipe, view, 0, "rec")
    (_, trainer), = captured["Trainer"].made
    (plugin,) = trainer["plugins"]
    assert "precision" not in trainer and plugin.precision == precision
    # Lightning's 16-bit precision without its cast of the whole module.
    mixed = torch.nn.Sequential(torch.nn.Linear(1, 1).to(dtype), torch.nn.Linear(1, 1))
    assert plugin.convert_module(mixed) is mixed and [p.dtype for p in mixed.parameters()] == [dtype] * 2 + [torch.float32] * 2


@pytest.mark.parametrize("vae_dtype", [torch.float32, torch.bfloat16])
def test_a_fit_keeps_every_tensors_own_dtype(tmp_path, vae_dtype):
    """A bfloat16 UNet with a float32 module and buffer, beside a float32 or bfloat16 VAE."""
    pipe = freeze_all_but_norms(tiny_text_sd_pipeline())
    before = mixed_dtypes(pipe, vae_dtype)
    view = recoverer_view(DenoiserFinetuner, tmp_path, caption_datamodule(train=CAPTIONS[:2], val=CAPTIONS[2:3],
                                                                          image_size=32), learning_rate=1e-2)
    view._base_config.batch_size = 2
    DenoiserFinetuner.finetune(pipe, view, 0, "rec")
    assert_own_dtypes(before, tensors_of(pipe))
