"""The text-to-image training module, hook by hook: latents and targets, prompt encoding, the training and
validation steps, the epoch reports and the optimizer."""
import logging
import random
import sys
from types import SimpleNamespace

import pytest
import torch
from diffusers import DDPMScheduler
from finetuners.helpers import assert_same_random_states, freeze_all_but_norms, random_states
from fixtures.text_pipelines import caption_datamodule, tiny_text_sd_pipeline

from veltix.algorithms.recovery.finetuners import denoiser_finetuner as dft
from veltix.algorithms.recovery.finetuners.denoiser_finetuner import DenoiserTL


@pytest.fixture
def pipe():
    return freeze_all_but_norms(tiny_text_sd_pipeline())


@pytest.fixture
def module(pipe):
    module = DenoiserTL(pipe, "AdamW", 1e-3, 0.01, "rec")
    module.logged = []
    module.log = lambda name, value: module.logged.append((name, value))
    module.trainer = SimpleNamespace(current_epoch=3, sanity_checking=False, precision="32-true")
    return module


def batch(size=2, seed=0):
    loader = caption_datamodule(image_size=32).train_dataloader(batch_size=size, generator=torch.Generator().manual_seed(seed))
    return next(iter(loader))


def test_construction(pipe, module):
    assert list(module.children()) == [pipe.unet] and module.pipeline is pipe and module.denoiser is pipe.unet
    assert type(module.training_scheduler) is DDPMScheduler and module.training_scheduler is not pipe.scheduler
    assert module.validation_generator.initial_seed() == 42 and module.validation_seeds == []
    assert module.uses_prompt_2 is False and module.encode_arguments == {"do_classifier_free_guidance": False}
    assert (module.learning_rate, module.weight_decay, module.recoverer) == (1e-3, 0.01, "rec")

    with pytest.raises(ValueError, match=r"^Could not find the denoiser in the pipeline\.$"):
        DenoiserTL(SimpleNamespace(unet=None, scheduler=pipe.scheduler), "AdamW", 1e-3, 0.01, "rec")
    for arguments, name in [(("AdamW", "x", 0.0, "rec"), "learning_rate"), ((1, 1e-3, 0.0, "rec"), "optimizer_name"),
                            (("AdamW", 1e-3, 0.0, None), "recoverer")]:
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            DenoiserTL(pipe, *arguments)
    with pytest.raises(TypeError, match="argument 'validation_seed'"):
        DenoiserTL(pipe, "AdamW", 1, 0, "rec", validation_seed=1.5)


class FakeVae:
    """A VAE whose encoding is the images themselves, under `latent` or as a distribution."""

    dtype = torch.float32

    def __init__(self, shift, distribution=False):
        self.config = SimpleNamespace(scaling_factor=2.0)
        if shift != "absent":
            self.config.shift_factor = shift
        self.distribution = distribution

    def encode(self, images):
        if self.distribution:
            return SimpleNamespace(latent_dist=SimpleNamespace(sample=lambda: images + torch.randn(images.shape)))
        return SimpleNamespace(latent=images)


@pytest.mark.parametrize("shift, expected", [(0.5, lambda x: (x - 0.5) * 2.0), (None, lambda x: x * 2.0),
                                             ("absent", lambda x: x * 2.0)])
def test_latents_shift_scale_and_noise(module, shift, expected):
    module.pipeline = SimpleNamespace(vae=FakeVae(shift))
    # A scheduler that returns the latents as noisy latents; its epsilon target is the noise.
    module.training_scheduler = SimpleNamespace(config=SimpleNamespace(prediction_type="epsilon", _class_name="S"),
                                                add_noise=lambda latents, noise, t: latents)
    images = torch.rand(2, 4, 3, 3, dtype=torch.float64)
    latents, noise = module.prepare_latents_targets(images, torch.zeros(2), torch.Generator().manual_seed(1))
    assert latents.dtype == torch.float32 and torch.allclose(latents, expected(images.float()))
    assert torch.equal(noise, torch.randn(2, 4, 3, 3, generator=torch.Generator().manual_seed(1)))


def test_a_distribution_vae_samples_from_the_default_generator(module):
    module.pipeline = SimpleNamespace(vae=FakeVae(None, distribution=True))
    module.training_scheduler = SimpleNamespace(config=SimpleNamespace(prediction_type="epsilon", _class_name="S"),
                                                add_noise=lambda latents, noise, t: latents)
    images, t = torch.zeros(1, 4, 2, 2), torch.zeros(1)
    torch.manual_seed(0)
    first = module.prepare_latents_targets(images, t, torch.Generator().manual_seed(1))
    torch.manual_seed(0)
    again = module.prepare_latents_targets(images, t, torch.Generator().manual_seed(1))
    other = module.prepare_latents_targets(images, t, torch.Generator().manual_seed(1))
    assert torch.equal(first[0], again[0]) and not torch.equal(first[0], other[0])


def test_encode_prompt(module):
    calls = []
    module.pipeline = SimpleNamespace(encode_prompt=lambda *args, **kwargs: calls.append((args, kwargs)) or "encoded")
    captions = ["a cat", "a dog"]
    assert module.encode_prompt(captions) == "encoded"
    module.uses_prompt_2, module.encode_arguments = True, {}
    module.encode_prompt(captions)
    assert calls == [
        ((captions,), {"device": module.device, "num_images_per_prompt": 1, "do_classifier_free_guidance": False}),
        ((captions, captions), {"device": module.device, "num_images_per_prompt": 1}),
    ]
    with pytest.raises(TypeError, match="argument 'captions' must be list"):
        module.encode_prompt(("a cat",))
    module.encode_arguments = {"device": "cuda"}
    with pytest.raises(TypeError, match="multiple values for keyword argument 'device'"):
        module.encode_prompt(captions)


def test_training_step_offloads_around_encoding_and_takes_list_batches(module, monkeypatch):
    events = []
    monkeypatch.setattr(dft, "move_secondary_components", lambda pipe, device: events.append(("move", device)))
    sample = dft.sample_timesteps
    monkeypatch.setattr(dft, "sample_timesteps", lambda *a: events.append("timesteps") or sample(*a))
    encode = module.encode_prompt
    module.encode_prompt = lambda captions: events.append("encode") or encode(captions)
    module.use_cpu_offloading = True

    captions, images = batch()
    result = module.training_step([captions, images], 0)  # a list batch, as default collation makes
    assert list(result) == ["loss"] and result["loss"].requires_grad
    assert events == [("move", module.device), "timesteps", "encode", ("move", "cpu")]
    assert module.logged == [("train_loss", result["loss"])] and module.train_losses == [result["loss"]]

    with pytest.raises(ValueError):
        module.training_step((captions, images, images), 1)
    with pytest.raises(TypeError, match="argument 'batch'"):
        module.training_step(None, 1)


def test_validation_seeds_are_drawn_once_per_index_and_isolated(module):
    draws = torch.Generator().manual_seed(42)
    expected = [int(torch.randint(0, 4294967295, (1,), generator=draws).item()) for _ in range(3)]
    batches = [batch(seed=0), batch(seed=1)]
    state = torch.random.get_rng_state()
    first = [module.validation_step(b, i)["loss"] for i, b in enumerate(batches)]
    assert module.validation_seeds == expected[:2]
    assert torch.equal(state, torch.random.get_rng_state())  # the training's random stream is untouched
    again = [module.validation_step(b, i)["loss"] for i, b in enumerate(batches)]
    assert module.validation_seeds == expected[:2] and [torch.equal(a, b) for a, b in zip(first, again)] == [True] * 2
    module.validation_step(batches[0], 2)
    assert module.validation_seeds == expected
    with pytest.raises(IndexError):
        module.validation_step(batches[0], 4)
    assert [name for name, _ in module.logged] == ["validation_loss"] * 5


def gray(batch):
    """The batch with one-channel images: the VAE fails on them, after the step has seeded."""
    captions, images = batch
    return captions, images[:, :1]


def test_a_failing_validation_step_leaves_the_callers_random_state(module):
    states = random_states()
    with pytest.raises(RuntimeError, match="channels"):
        module.validation_step(gray(batch()), 0)
    assert_same_random_states(states, random_states())


def test_a_restore_that_fails_neither_hides_the_error_nor_ends_the_process(module, monkeypatch):
    own = torch.random.get_rng_state()
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)

    def broken(state):
        raise RuntimeError("restore failed")

    monkeypatch.setattr(torch.random, "set_rng_state", broken)
    python_state = random.getstate()
    try:
        with pytest.raises(RuntimeError, match="channels"):  # the step's own error reaches the caller
            module.validation_step(gray(batch()), 0)
        assert [str(r.exc_value) for r in reported] == ["restore failed"]
        assert random.getstate() == python_state  # the other generators are restored all the same
        with pytest.raises(RuntimeError, match="restore failed"):  # without an error, the failure is raised
            module.validation_step(batch(), 0)
    finally:
        monkeypatch.undo()
        torch.random.set_rng_state(own)


def test_epoch_reports(module, caplog):
    module.train_losses = [torch.tensor(0.01), torch.tensor(0.03)]
    module.val_losses = [torch.tensor(0.5)]
    with caplog.at_level(logging.INFO, logger="velto"):
        module.on_train_epoch_end()
        module.on_validation_epoch_end()
        module.val_losses = [torch.tensor(9.0)]
        module.trainer.sanity_checking = True
        module.on_validation_epoch_end()
    assert caplog.messages == ["rec - epoch 3 - train loss: 2.000e-02", "rec - epoch 3 - validation loss: 5.000e-01"]
    assert module.train_losses == [] and module.val_losses == []


@pytest.mark.parametrize(
    "name, precision, eight_bit, kind, eps",
    [
        ("AdamW", "16-true", None, torch.optim.AdamW, 1e-7),
        ("AdamW", "16", None, torch.optim.AdamW, 1e-7),
        ("AdamW", 16, None, torch.optim.AdamW, 1e-7),
        ("Adam", "bf16-true", None, torch.optim.Adam, 1e-8),
        ("AdamW", "32-true", None, torch.optim.AdamW, 1e-8),
        ("AdamW8bit", "32-true", None, torch.optim.AdamW, 1e-8),
        ("AdamW8bit", "32-true", torch.optim.NAdam, torch.optim.NAdam, 1e-8),
    ],
)
def test_configure_optimizers(module, pipe, monkeypatch, caplog, name, precision, eight_bit, kind, eps):
    monkeypatch.setattr(dft, "AdamW8bit", eight_bit)  # stands for bitsandbytes' class, or its absence
    module.optimizer_name, module.trainer.precision = name, precision
    with caplog.at_level(logging.WARNING, logger="velto"):
        optimizer = module.configure_optimizers()
    assert type(optimizer) is kind
    group = optimizer.param_groups[0]
    assert (group["lr"], group["weight_decay"], group["eps"]) == (1e-3, 0.01, eps)
    assert group["params"] == [p for p in pipe.unet.parameters() if p.requires_grad]
    missing = name == "AdamW8bit" and eight_bit is None
    assert caplog.messages == (
        ["Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with AdamW from torch."]
        if missing else [])


def test_module_level_eight_bit_optimizer():
    from bitsandbytes.optim import AdamW8bit

    assert dft.AdamW8bit is AdamW8bit
