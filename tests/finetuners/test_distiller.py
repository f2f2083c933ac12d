"""Step distillation: the replayed run, the optimizer and its schedules, the training step's accumulation,
and real distillations of a differently seeded student from a tiny Stable Diffusion teacher's records."""
import logging
import random
import re
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import pytest
import torch
from diffusers.models.unets.unet_2d_condition import UNet2DConditionOutput
from finetuners.helpers import (
    assert_own_dtypes, assert_same_random_states, freeze_all_but_norms, mixed_dtypes, random_states, recoverer_view,
    tensors_of,
)
from fixtures.text_pipelines import (
    CAPTIONS, SD_RUN_KWARGS, caption_datamodule, recorded_teacher_runs, tiny_text_sd_pipeline,
)

from veltix.algorithms.recovery.finetuners import denoiser_distiller as dd
from veltix.algorithms.recovery.finetuners.denoiser_distiller import DenoiserDistiller, DistillerTL

STEPS = 4
TEACHER_KWARGS = dict(SD_RUN_KWARGS, num_inference_steps=STEPS)


@pytest.fixture(scope="module")
def recorded(tmp_path_factory):
    """A tiny SD teacher's runs: four training captions, two validation captions, four steps each."""
    captions = caption_datamodule(train=CAPTIONS[:4], val=CAPTIONS[4:6], test=CAPTIONS[6:7])
    return recorded_teacher_runs(tmp_path_factory.mktemp("distillation") / "data", captions, run_kwargs=TEACHER_KWARGS)


def student():
    """A differently seeded tiny SD with trainable norms; `unet_runs` counts the UNet's real computations."""
    pipe = freeze_all_but_norms(tiny_text_sd_pipeline(1))
    pipe.unet_runs = 0

    def count(module, args):
        pipe.unet_runs += 1

    pipe.unet.conv_in.register_forward_pre_hook(count)
    return pipe


def distiller(pipe, batch_size=0, accumulation=1, optimizer="AdamW", lr_decay=1.0, warmup=0, **kwargs):
    return DistillerTL(pipe, batch_size, accumulation, optimizer, 1e-3, lr_decay, warmup, 0.01, 4, "rec", **kwargs)


def test_construction(recorded):
    pipe = student()
    module = distiller(pipe, pipeline_kwargs=TEACHER_KWARGS)
    assert list(module.children()) == [pipe.unet] and module.automatic_optimization is False
    assert module.num_previous_steps == 0 and module.val_losses == module.train_losses == []
    assert dict(module.hparams) == dict(batch_size=0, gradient_accumulation_steps=1, optimizer_name="AdamW",
                                        learning_rate=1e-3, lr_decay=1.0, warmup_steps=0, weight_decay=0.01, lora_r=4,
                                        recoverer="rec", use_cpu_offloading=False, pipeline_kwargs=TEACHER_KWARGS)
    logged = []
    module.log = lambda name, value: logged.append((name, value))
    module.on_train_start()
    assert logged == [("num_trainable_params", float(sum(p.numel() for p in pipe.unet.parameters() if p.requires_grad)))]
    with pytest.raises(ValueError, match="No denoiser attribute found in pipeline"):
        distiller(SimpleNamespace())


@pytest.mark.parametrize("accumulation", [0, -4])
def test_accumulation_below_one_is_refused(monkeypatch, accumulation):
    monkeypatch.setattr(dd, "get_latent_replacement_fn", lambda pipe: pytest.fail("the module was being built"))
    with pytest.raises(ValueError, match=r"^The parameter `gradient_accumulation_steps` must be at least 1\.$"):
        distiller(ToyPipeline(1, False), accumulation=accumulation)


ZERO_ACCUMULATION = """
import sys
sys.path.insert(0, sys.argv[1])
from finetuners.test_distiller import ToyPipeline, distiller

module = distiller(ToyPipeline(1, False))
module.gradient_accumulation_steps = 0
module.optimizers = lambda: None
try:
    module.training_step(None, 3)
except ZeroDivisionError as error:
    print("ZeroDivisionError:", error)
"""


def test_an_accumulation_set_to_zero_later_raises_instead_of_killing_the_process():
    # In a child interpreter: the C++ modulo by zero this guards against ends the process with SIGFPE.
    tests = str(Path(__file__).resolve().parents[1])
    child = subprocess.run([sys.executable, "-c", ZERO_ACCUMULATION, tests], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.splitlines()[-1] == "ZeroDivisionError: integer modulo by zero"


def sample(recorded, index=0):
    return recorded.train_dataset[index]


def test_replayed_run_validates_every_step_and_trains_the_sampled_ones(recorded):
    pipe = student()
    module = distiller(pipe, accumulation=2, pipeline_kwargs=TEACHER_KWARGS)
    caption, inputs, targets, seed = sample(recorded)
    predictions, losses = module(caption, inputs, targets, seed)
    assert predictions.shape == targets.shape and losses.shape == (STEPS,) and not losses.requires_grad
    assert pipe.unet_runs == STEPS and module.num_previous_steps == STEPS and "forward" not in vars(pipe.unet)

    backward = []
    module.manual_backward = lambda loss: backward.append(loss) or loss.backward()
    pipe.unet_runs = 0
    trained, trained_losses = module.forward(caption, inputs, targets, seed, active_steps=[3, 1])
    assert pipe.unet_runs == 2 and module.num_previous_steps == STEPS
    # Each call is fed the teacher's input, so a trained step predicts what the validation run predicted.
    assert torch.allclose(trained, predictions[[1, 3]], atol=1e-6) and torch.allclose(trained_losses, losses[[1, 3]])
    assert [torch.allclose(b, l / 4) for b, l in zip(backward, trained_losses)] == [True, True]  # K = 2, 2 captions
    assert all(p.grad is not None for p in pipe.unet.parameters() if p.requires_grad)


class ToyDenoiser(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.tensor(0.5))

    def forward(self, sample, timestep, return_dict=True):
        out = sample * self.scale
        return UNet2DConditionOutput(sample=out) if return_dict else (out,)


class ToyPipeline:
    """Calls its denoiser `calls` times, by keyword, with `return_dict` as given; keeps what it got back."""

    def __init__(self, calls, return_dict, fail=False):
        self.unet, self.calls, self.return_dict, self.fail, self.seen = ToyDenoiser(), calls, return_dict, fail, []

    @property
    def components(self):
        return {"unet": self.unet}

    def set_progress_bar_config(self, **kwargs):
        pass

    def __call__(self, caption, generator=None, **kwargs):
        latent = torch.randn(1, 2, generator=generator)
        for step in range(self.calls):
            out = self.unet(sample=latent, timestep=step, return_dict=self.return_dict)
            self.seen.append(out)
            latent = out.sample if self.return_dict else out[0]
        if self.fail:
            raise RuntimeError("pipeline failed")


def toy_record(steps=3):
    return torch.randn(steps, 1, 2), torch.randn(steps, 1, 2)


@pytest.mark.parametrize("return_dict", [True, False])
def test_calls_answer_with_the_recorded_output(monkeypatch, return_dict):
    lookups = []
    monkeypatch.setattr(dd, "get_denoiser_output_class", lambda d: lookups.append(d) or UNet2DConditionOutput)
    pipe = ToyPipeline(3, return_dict)
    module = distiller(pipe)
    inputs, targets = toy_record()
    predictions, _ = module.forward("caption", inputs, targets, 0)
    assert torch.allclose(predictions, inputs * 0.5)  # the recorded inputs went in
    for out, target in zip(pipe.seen, targets):
        assert torch.equal(out.sample if return_dict else out[0], target)
        assert type(out) is (UNet2DConditionOutput if return_dict else tuple)
    assert len(lookups) == (1 if return_dict else 0)


@pytest.mark.parametrize("calls, fail, error", [(3, True, RuntimeError), (4, False, IndexError), (3, False, RuntimeError)],
                         ids=["pipeline-raises", "more-calls-than-recorded", "nothing-computed"])
def test_forward_is_restored_when_a_run_fails(calls, fail, error):
    pipe = ToyPipeline(calls, False, fail=fail)
    module = distiller(pipe)
    with pytest.raises(error):
        module.forward("caption", *toy_record(), 0, active_steps=[] if error is RuntimeError and not fail else None)
    assert "forward" not in vars(pipe.unet) and module.num_previous_steps == 3


def test_cpu_offloading_moves_components_around_the_denoiser(monkeypatch):
    moves = []
    monkeypatch.setattr(dd, "move_secondary_components", lambda pipe, device: moves.append(str(device)))
    module = distiller(ToyPipeline(3, False), use_cpu_offloading=True)
    module.manual_backward = lambda loss: (moves.append("backward"), module.on_after_backward())
    module.forward("caption", *toy_record(), 0, active_steps=[0])
    # Each call moves them off; the trained call's backward brings them back, and so does the last call.
    assert moves == ["cpu", "backward", "cpu", "cpu", "cpu", "cpu"]
    moves.clear()
    module.forward("caption", *toy_record(), 0)
    assert moves == []


class FakeOptimizer:
    def __init__(self, events):
        self.events = events

    def zero_grad(self):
        self.events.append("zero")

    def step(self):
        self.events.append("step")


def harness(module, steps, last_batch, schedulers):
    events = []
    module.trainer = SimpleNamespace(is_last_batch=False, lr_scheduler_configs=[
        SimpleNamespace(interval=interval, scheduler=SimpleNamespace(step=lambda i=interval: events.append(i)))
        for interval in schedulers])
    module.optimizers = lambda: FakeOptimizer(events)
    module.clip_gradients = lambda opt, **kw: events.append(("clip", kw))
    module.log = lambda name, value: events.append(name)
    module.forward = lambda caption, inputs, targets, seed, active_steps: (
        events.append(("forward", caption, seed, active_steps)) or (inputs, torch.ones(len(active_steps))))
    batch = (["a cat"], torch.zeros(1, steps, 2), torch.zeros(1, steps, 2), [7])
    return events, batch


def test_accumulation_over_ten_batches():
    module = distiller(ToyPipeline(1, False), accumulation=4)
    events, batch = harness(module, 5, 9, ["step", "epoch"])
    stepped = []
    for index in range(10):
        module.trainer.is_last_batch = index == 9
        events.clear()
        assert module.training_step(batch, index)["loss"] == 1.0
        stepped.append([e if isinstance(e, str) else e[0] for e in events])
    clip = ["clip", "step", "step"]  # clipping, optimizer step, the warm-up schedule
    assert stepped == [
        ["zero", "forward", "train_loss"], ["forward", "train_loss"], ["forward", "train_loss"],
        ["forward", *clip, "train_loss"],
        ["zero", "forward", "train_loss"], ["forward", "train_loss"], ["forward", "train_loss"],
        ["forward", *clip, "train_loss"],
        ["zero", "forward", "train_loss"], ["forward", *clip, "epoch", "train_loss"],
    ]
    assert len(module.train_losses) == 10


@pytest.mark.parametrize("batch_size, trained", [(0, [0, 1, 2, 3, 4]), (3, 3), (9, 5)])
def test_sampled_steps(batch_size, trained):
    module = distiller(ToyPipeline(1, False), batch_size=batch_size)
    events, batch = harness(module, 5, 0, [])
    module.trainer.is_last_batch = True
    random.seed(0)
    module.training_step(batch, 0)
    (_, caption, seed, active), = [e for e in events if isinstance(e, tuple) and e[0] == "forward"]
    assert (caption, seed) == ("a cat", 7)
    if isinstance(trained, list):
        assert active == trained
    else:
        assert len(active) == len(set(active)) == trained and set(active) <= set(range(5))
    events, _ = harness(module, 5, 0, [])
    with pytest.raises(AssertionError, match="^$"):
        module.training_step((["a", "b"], torch.zeros(2, 5, 2), torch.zeros(2, 5, 2), [1, 2]), 0)


@pytest.mark.parametrize(
    "name, precision, device, eight_bit, kind, eps, warning",
    [
        ("AdamW", "16-true", "cpu", None, torch.optim.AdamW, 1e-7, None),
        ("Adam", "bf16-true", "cpu", None, torch.optim.Adam, 1e-8, None),
        ("AdamW8bit", "32-true", "cpu", torch.optim.NAdam, torch.optim.AdamW, 1e-8,
         "AdamW8bit is not supported on CPU, continuing with AdamW from torch."),
        ("AdamW8bit", "32-true", "cuda", None, torch.optim.AdamW, 1e-8,
         "Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with AdamW from torch."),
        ("AdamW8bit", "32-true", "cuda", torch.optim.NAdam, torch.optim.NAdam, 1e-8, None),
        ("SGD", 16, "cpu", None, torch.optim.SGD, None, "Unused optimizer arguments: ['eps']"),
    ],
)
def test_optimizer_choice(monkeypatch, caplog, name, precision, device, eight_bit, kind, eps, warning):
    monkeypatch.setattr(dd, "AdamW8bit", eight_bit)  # stands for bitsandbytes' class, or its absence
    pipe = ToyPipeline(1, False)
    module = distiller(pipe, optimizer=name)
    module.trainer = SimpleNamespace(precision=precision)
    module._device = torch.device(device, 0) if device == "cuda" else torch.device(device)
    with caplog.at_level(logging.WARNING, logger="velto"):
        (optimizer,), schedulers = module.configure_optimizers()
    assert type(optimizer) is kind and schedulers == []
    group = optimizer.param_groups[0]
    assert group["lr"] == 1e-3 and group["weight_decay"] == 0.01 and group.get("eps") == eps
    assert group["params"] == [pipe.unet.scale]
    assert caplog.messages == ([warning] if warning else [])


def test_invalid_optimizers():
    module = distiller(ToyPipeline(1, False), optimizer="lr_scheduler")
    module.trainer = SimpleNamespace(precision="32-true")
    with pytest.raises(ValueError, match="^Invalid optimizer: lr_scheduler$"):
        module.configure_optimizers()
    module.optimizer_name = "NoSuchOptimizer"
    with pytest.raises(AttributeError):
        module.configure_optimizers()


def test_learning_rate_schedules():
    def configured(warmup, decay):
        module = distiller(ToyPipeline(1, False), lr_decay=decay, warmup=warmup)
        module.trainer = SimpleNamespace(precision="32-true")
        return module.configure_optimizers()

    (optimizer,), (config,) = configured(10, 1.0)
    assert config["interval"] == "step" and optimizer.param_groups[0]["lr"] == 0.0
    for _ in range(10):
        optimizer.step()
        config["scheduler"].step()
    assert optimizer.param_groups[0]["lr"] == pytest.approx(1e-3)
    (optimizer,), (config,) = configured(0, 0.5)
    assert config["interval"] == "epoch" and type(config["scheduler"]) is torch.optim.lr_scheduler.ExponentialLR
    assert config["scheduler"].gamma == 0.5
    with pytest.raises(ValueError, match=r"^Warmup steps and lr_decay cannot both be set for now\.$"):
        configured(10, 0.5)


def test_validation_reports(caplog):
    module = distiller(ToyPipeline(1, False))
    module.trainer = SimpleNamespace(sanity_checking=False, global_step=0, current_epoch=0)
    with caplog.at_level(logging.INFO, logger="velto"):
        for global_step, losses in [(0, [0.5]), (3, [0.25, 0.75])]:
            module.trainer.global_step = global_step
            module.val_losses = [torch.tensor(v) for v in losses]
            module.on_validation_epoch_end()
        module.trainer.sanity_checking = True
        module.val_losses = [torch.tensor(1.0)]
        module.on_validation_epoch_end()
        module.train_losses = [torch.tensor(0.5)]
        module.on_train_epoch_end()
    assert caplog.messages == ["rec - before distillation - validation loss: 5.000e-01",
                               "rec - epoch 0 - validation loss: 5.000e-01", "rec - epoch 0 - train loss: 5.000e-01"]
    assert module.val_losses == [] and module.train_losses == []


LINE = re.compile(r"^rec - (before distillation|epoch \d) - (train|validation) loss: \d\.\d{3}e[+-]\d\d$")


def test_a_real_distillation(recorded, tmp_path, caplog, seed_variables):
    pipe = student()
    before = {name: p.detach().clone() for name, p in pipe.unet.named_parameters()}
    view = recoverer_view(DenoiserDistiller, tmp_path, recorded, num_epochs=2, learning_rate=3e-2,
                          training_batch_size=3)
    states = random_states()
    with caplog.at_level(logging.INFO, logger="velto"):
        assert DenoiserDistiller.finetune(pipe, view, 0, "rec") is pipe
    assert_same_random_states(states, random_states())  # the steps were sampled with `random`, seeded
    assert "forward" not in vars(pipe.unet)

    lines = [m for m in caplog.messages if m.startswith("rec")]
    assert [LINE.match(line).groups() for line in lines] == [
        ("before distillation", "validation"), ("epoch 0", "validation"), ("epoch 0", "train"),
        ("epoch 1", "validation"), ("epoch 1", "train")]
    validation = [float(line.rsplit(" ", 1)[1]) for line in lines if "validation" in line]
    assert validation[-1] < validation[0]
    # Each validation computes every recorded step; each training run only three of four.
    assert pipe.unet_runs == 3 * 2 * STEPS + 2 * 4 * 3
    changed = {name for name, p in pipe.unet.named_parameters() if not torch.equal(p, before[name])}
    assert changed and all("norm" in name for name in changed)
    assert [path.name.startswith("model-epoch=") for path in (tmp_path / "recovery").iterdir()] == [True]

    with pytest.raises(FileExistsError):
        DenoiserDistiller.finetune(pipe, view, 0, "rec")


@pytest.mark.parametrize("vae_dtype", [torch.float32, torch.bfloat16])
def test_a_distillation_keeps_every_tensors_own_dtype(recorded, tmp_path, vae_dtype):
    """A bfloat16 student UNet with a float32 module and buffer, beside a float32 or bfloat16 VAE."""
    pipe = student()
    before = mixed_dtypes(pipe, vae_dtype)
    view = recoverer_view(DenoiserDistiller, tmp_path, recorded, learning_rate=3e-2, training_batch_size=1)
    DenoiserDistiller.finetune(pipe, view, 0, "rec")
    assert_own_dtypes(before, tensors_of(pipe))


@pytest.mark.parametrize("seed_variables", [None, "7"], indirect=True)
def test_distillation_refusals(recorded, tmp_path, caplog, seed_variables):
    view = recoverer_view(DenoiserDistiller, tmp_path, "captions")
    with pytest.raises(ValueError) as caught:
        DenoiserDistiller.finetune(student(), view, 0, "rec")
    assert str(caught.value) == "DiffusionDistillation data module is required for distillation, but got captions."
    assert not (tmp_path / "recovery").exists()

    pipe = student()
    view = recoverer_view(DenoiserDistiller, tmp_path, recorded, warmup_steps=10)  # with the default decay 0.5
    states = random_states()
    with caplog.at_level(logging.INFO, logger="velto"), pytest.raises(ValueError, match="Warmup steps and lr_decay"):
        DenoiserDistiller.finetune(pipe, view, 0, "rec")
    assert_same_random_states(states, random_states())  # the error left the seeded fit
    assert [m for m in caplog.messages if m.startswith("rec")] == [caplog.messages[-1]]
    assert "before distillation" in caplog.messages[-1] and pipe.unet_runs == 2 * STEPS


class Recorder:
    def __init__(self, result=None):
        self.made, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.made.append((args, kwargs))
        return self.result if self.result is not None else SimpleNamespace(validate=lambda *a, **k: None,
                                                                            fit=lambda *a, **k: None)


@pytest.mark.parametrize(
    "values, device_type, expected",
    [
        (dict(validate_every_n_epoch=4.0, num_epochs=3), "cpu",
         dict(check_val_every_n_epoch=4, val_check_interval=None, max_epochs=3, accelerator="cpu")),
        (dict(validate_every_n_epoch=0.5, gradient_accumulation_steps=4), "accelerator",
         dict(check_val_every_n_epoch=1, val_check_interval=0.5, log_every_n_steps=4, accelerator="auto")),
    ],
)
def test_trainer_settings(recorded, tmp_path, monkeypatch, values, device_type, expected):
    built = {name: Recorder() for name in ("Trainer", "DistillerTL", "EarlyStopping", "ModelCheckpoint")}
    for name, recorder in built.items():
        monkeypatch.setattr(dd, name, recorder)
    monkeypatch.setattr(dd, "get_device_type", lambda pipe: device_type)
    monkeypatch.setattr(dd, "get_device", lambda pipe: "the device")
    pipe = SimpleNamespace(to=lambda device: ("moved", device))
    view = recoverer_view(DenoiserDistiller, tmp_path, recorded, **values)
    assert DenoiserDistiller.finetune(pipe, view, 0, "rec") == ("moved", "the device")

    (args, kwargs), = built["DistillerTL"].made
    assert args == (pipe, 0, values.get("gradient_accumulation_steps", 1), "AdamW", 1e-4, 0.5, 0, 0.01, 0, "rec", False)
    assert kwargs == dict(pipeline_kwargs=TEACHER_KWARGS)
    (_, trainer), = built["Trainer"].made
    settings = dict(max_epochs=1, inference_mode=False, precision="32", log_every_n_steps=1, logger=False,
                    enable_model_summary=False, num_sanity_val_steps=0)
    settings.update(expected)
    assert trainer == dict(settings, callbacks=trainer["callbacks"])
    assert built["ModelCheckpoint"].made[0][1]["filename"] == "model-{epoch:02d}-{validation_loss:.4f}"
