"""Training speed of the finetuner's and the distiller's training modules on a tiny Stable Diffusion pipeline,
against hand-written loops doing the same work.

Rows, each timed over the same number of steps after warm-up steps, in rounds that interleave the runs:

- denoiser, hand-written: per batch, timesteps, VAE latents, noise and target, the pipeline's prompt encoding,
  the UNet's prediction, the loss, backward, an AdamW step;
- denoiser, `DenoiserTL` direct: the same through the module's `training_step`, backward and the step by hand;
- denoiser, `DenoiserTL` + Trainer: the module fitted by PyTorch Lightning (automatic optimisation);
- distiller, hand-written replay: one recorded run replayed through the student pipeline with a Python
  `forward` wrapper (recorded input in, loss and backward at the sampled steps, recorded output out);
- distiller, `DistillerTL.forward` direct: the module's replay with the backward pass done by hand;
- distiller, `DistillerTL` + Trainer: the module fitted by PyTorch Lightning (manual optimisation).

Steady-state steps per second (median over rounds); "vs hand-written" is steps/s over the hand-written row's.

    python bench/training.py [--quick]
"""
import argparse
import contextlib
import io
import logging
import statistics
import sys
import tempfile
import time
import warnings
from pathlib import Path

import pytorch_lightning as pl
import torch
import transformers.utils.logging

transformers.utils.logging.set_verbosity_error()
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from fixtures.text_pipelines import CAPTIONS, SD_RUN_KWARGS, caption_datamodule, tiny_text_sd_pipeline  # noqa: E402

from veltix.algorithms.recovery.finetuners.denoiser_distiller import DistillerTL  # noqa: E402
from veltix.algorithms.recovery.finetuners.denoiser_finetuner import DenoiserTL  # noqa: E402
from veltix.algorithms.recovery.finetuners.diffusers import noise_scheduler_api as api  # noqa: E402
from veltix.data.distill_dataset import DiffusionDistillationDataModule  # noqa: E402

STEPS = 4  # denoising steps of a recorded run
TRAINED = 2  # steps trained per replayed run


def student(seed=1):
    pipe = tiny_text_sd_pipeline(seed)
    for component in pipe.components.values():
        if isinstance(component, torch.nn.Module):
            component.requires_grad_(False)
    for name, parameter in pipe.unet.named_parameters():
        parameter.requires_grad_("norm" in name)
    return pipe


def trainable(pipe):
    return [p for p in pipe.unet.parameters() if p.requires_grad]


class Clock(pl.Callback):
    """Times the training batches after `warmup` of them."""

    def __init__(self, warmup):
        self.warmup, self.marks = warmup, []

    def on_train_batch_end(self, trainer, module, outputs, batch, batch_idx):
        self.marks.append(time.perf_counter())


def fit(module, items, warmup, steps):
    clock = Clock(warmup)
    trainer = pl.Trainer(accelerator="cpu", max_steps=warmup + steps, logger=False, enable_checkpointing=False,
                         enable_progress_bar=False, enable_model_summary=False, num_sanity_val_steps=0,
                         limit_val_batches=0, callbacks=[clock])
    loader = torch.utils.data.DataLoader(items, batch_size=None, collate_fn=lambda item: item)
    with contextlib.redirect_stdout(io.StringIO()):
        trainer.fit(module, train_dataloaders=loader)
    return steps / (clock.marks[-1] - clock.marks[warmup - 1])


def timed(step, warmup, steps):
    for i in range(warmup):
        step(i)
    start = time.perf_counter()
    for i in range(warmup, warmup + steps):
        step(i)
    return steps / (time.perf_counter() - start)


def cycled(loader, count):
    """The loader's first `count` batches, going over it again as often as needed."""
    out = []
    while len(out) < count:
        out.extend(loader)
    return out[:count]


def batches(count):
    loader = caption_datamodule(train=CAPTIONS, image_size=32).train_dataloader(
        batch_size=2, generator=torch.Generator().manual_seed(0))
    return cycled(loader, count)


# ---------------------------------------------------------------------------------------------
# Denoiser finetuning


def denoiser_hand_written(warmup, steps):
    pipe = student()
    scheduler = api.get_training_scheduler(pipe.scheduler)
    optimizer = torch.optim.AdamW(trainable(pipe), lr=1e-4)
    data = batches(warmup + steps)

    def step(i):
        captions, images = data[i]
        timesteps = api.sample_timesteps(scheduler, images.shape[0], "cpu")
        latents = (pipe.vae.encode(images).latent_dist.sample() * pipe.vae.config.scaling_factor).contiguous()
        noise = torch.randn(latents.shape)
        noisy = api.add_noise(scheduler, latents, noise, timesteps)
        target = api.get_target(scheduler, latents, noise, timesteps)
        embeds = pipe.encode_prompt(captions, device="cpu", num_images_per_prompt=1, do_classifier_free_guidance=False)
        prediction = pipe.unet(noisy, encoder_hidden_states=embeds[0], timestep=timesteps)[0]
        torch.nn.functional.mse_loss(prediction, target).backward()
        optimizer.step()
        optimizer.zero_grad()

    return timed(step, warmup, steps)


def denoiser_module_direct(warmup, steps):
    module = DenoiserTL(student(), "AdamW", 1e-4, 0.01, "bench")
    module.log = lambda *a, **k: None
    optimizer = torch.optim.AdamW(trainable(module.pipeline), lr=1e-4)
    data = batches(warmup + steps)

    def step(i):
        module.training_step(data[i], i)["loss"].backward()
        optimizer.step()
        optimizer.zero_grad()

    return timed(step, warmup, steps)


def denoiser_trainer(warmup, steps):
    module = DenoiserTL(student(), "AdamW", 1e-4, 0.01, "bench")
    return fit(module, batches(warmup + steps), warmup, steps)


# ---------------------------------------------------------------------------------------------
# Distillation


def recorded(folder):
    captions = caption_datamodule(train=CAPTIONS[:4], val=CAPTIONS[4:5], test=CAPTIONS[5:6])
    with contextlib.redirect_stderr(io.StringIO()):
        return DiffusionDistillationDataModule(tiny_text_sd_pipeline(0), captions, folder, 3,
                                               dict(SD_RUN_KWARGS, num_inference_steps=STEPS))


def samples(data, count):
    return cycled(data.train_dataloader(generator=torch.Generator().manual_seed(0)), count)


def distiller_hand_written(data, warmup, steps):
    pipe = student()
    pipe.set_progress_bar_config(disable=True)
    optimizer = torch.optim.AdamW(trainable(pipe), lr=1e-4)
    original = pipe.unet.forward
    runs = samples(data, warmup + steps)

    def step(i):
        captions, inputs, targets, seeds = runs[i]
        active = set(range(TRAINED))
        state = {"call": 0}

        def forward(*args, **kwargs):
            k = state["call"]
            state["call"] += 1
            if k in active:
                with torch.enable_grad():
                    prediction = original(inputs[0][k], *args[1:], **kwargs)[0]
                    loss = torch.nn.functional.mse_loss(prediction, targets[0][k])
                    (loss / len(active)).backward()
            return (targets[0][k],)

        pipe.unet.forward = forward
        try:
            pipe(captions[0], generator=torch.Generator().manual_seed(seeds[0]),
                 **dict(SD_RUN_KWARGS, num_inference_steps=STEPS))
        finally:
            del pipe.unet.forward
        optimizer.step()
        optimizer.zero_grad()

    return timed(step, warmup, steps)


def distiller_module_direct(data, warmup, steps):
    module = DistillerTL(student(), TRAINED, 1, "AdamW", 1e-4, 1.0, 0, 0.01, 0, "bench",
                         pipeline_kwargs=data.pipeline_kwargs)
    module.manual_backward = lambda loss: loss.backward()
    optimizer = torch.optim.AdamW(trainable(module.pipeline), lr=1e-4)
    module.pipeline.set_progress_bar_config(disable=True)
    runs = samples(data, warmup + steps)

    def step(i):
        captions, inputs, targets, seeds = runs[i]
        module.forward(captions[0], inputs[0], targets[0], seeds[0], active_steps=list(range(TRAINED)))
        optimizer.step()
        optimizer.zero_grad()

    return timed(step, warmup, steps)


def distiller_trainer(data, warmup, steps):
    module = DistillerTL(student(), TRAINED, 1, "AdamW", 1e-4, 1.0, 0, 0.01, 0, "bench",
                         pipeline_kwargs=data.pipeline_kwargs)
    return fit(module, samples(data, warmup + steps), warmup, steps)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="a short smoke run")
    args = parser.parse_args()
    warmup, steps, rounds = (2, 3, 1) if args.quick else (5, 40, 5)
    torch.set_num_threads(1)
    logging.getLogger("pytorch_lightning").setLevel(logging.ERROR)
    logging.getLogger("velto").setLevel(logging.ERROR)
    warnings.filterwarnings("ignore")

    with tempfile.TemporaryDirectory() as folder:
        data = recorded(Path(folder) / "data")
        runs = {
            "denoiser: hand-written": lambda: denoiser_hand_written(warmup, steps),
            "denoiser: DenoiserTL direct": lambda: denoiser_module_direct(warmup, steps),
            "denoiser: DenoiserTL + Trainer": lambda: denoiser_trainer(warmup, steps),
            "distiller: hand-written replay": lambda: distiller_hand_written(data, warmup, steps),
            "distiller: DistillerTL.forward direct": lambda: distiller_module_direct(data, warmup, steps),
            "distiller: DistillerTL + Trainer": lambda: distiller_trainer(data, warmup, steps),
        }
        rates = {name: [] for name in runs}
        for _ in range(rounds):
            for name, run in runs.items():
                rates[name].append(run())

    print(f"{'run':<40}{'steps/s':>10}{'vs hand-written':>18}")
    for name, values in rates.items():
        family = name.split(":")[0]
        base = statistics.median(rates[next(n for n in runs if n.startswith(family))])
        rate = statistics.median(values)
        print(f"{name:<40}{rate:>10.1f}{rate / base:>18.2f}")


if __name__ == "__main__":
    main()
