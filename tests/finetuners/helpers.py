"""Helpers of the finetuner tests: a recoverer's configuration view, a pipeline with norms to train, and the
caller's random state."""
import os
import random

import numpy as np
import torch

from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper
from velto.config.smash_space import SmashSpace


def recoverer_view(finetuner, cache_dir, data=None, **values):
    """The view a recoverer hands to `finetuner.finetune`: its hyperparameters registered under a test
    recoverer "rec", `values` set, `data` attached."""

    class Recoverer:
        algorithm_name, algorithm_group = "rec", "recoverer"

        def get_hyperparameters(self):
            return finetuner.get_hyperparameters()

    space = SmashSpace()
    space.register_algorithm(Recoverer())
    config = SmashConfig(cache_dir=cache_dir, space=space)
    config["recoverer"] = "rec"
    for key, value in values.items():
        config["rec_" + key] = value
    config.data = data
    return SmashConfigPrefixWrapper(config, "rec_")


def freeze_all_but_norms(pipe, denoiser="unet"):
    """Freezes every component and makes the denoiser's norm layers trainable, as a norm adapter does."""
    for component in pipe.components.values():
        if isinstance(component, torch.nn.Module):
            component.requires_grad_(False)
    for name, parameter in getattr(pipe, denoiser).named_parameters():
        parameter.requires_grad_("norm" in name)
    return pipe


SEED_VARIABLES = ("PL_GLOBAL_SEED", "PL_SEED_WORKERS")


def random_states():
    """What a caller's random state is made of: torch's generator, the CUDA seed torch keeps pending until
    CUDA starts, Python's `random`, NumPy's global state and the seed lightning's seeding leaves in the
    environment."""
    pending = {key: list(value) if isinstance(value, list) else value
               for key, value in vars(torch.cuda._lazy_seed_tracker).items()}
    seeds = {name: os.environ.get(name) for name in SEED_VARIABLES}
    return torch.random.get_rng_state(), pending, random.getstate(), np.random.get_state(), seeds


def assert_same_random_states(before, after):
    assert torch.equal(before[0], after[0]), "torch's generator changed"
    assert before[1] == after[1], "a CUDA seed is left pending"
    assert before[2] == after[2], "Python's random changed"
    assert before[3][0] == after[3][0] and np.array_equal(before[3][1], after[3][1]) and before[3][2:] == after[3][2:], \
        "NumPy's global state changed"
    assert before[4] == after[4], "lightning's seed variables changed"


def mixed_dtypes(pipe, vae_dtype, denoiser="unet"):
    """The pipeline's modules in bfloat16 but the VAE in `vae_dtype`; inside the denoiser a frozen module
    kept in float32 (its output norm) and a float32 buffer, as models keep routers and statistics. Returns
    every tensor as it is now: {(component, name): (tensor copy, trained)}."""
    for component in pipe.components.values():
        if isinstance(component, torch.nn.Module):
            component.to(torch.bfloat16)
    pipe.vae.to(vae_dtype)
    module = getattr(pipe, denoiser)
    module.conv_norm_out.to(torch.float32).requires_grad_(False)
    module.register_buffer("kept", torch.randn(7, generator=torch.Generator().manual_seed(0)) / 3)
    return tensors_of(pipe)


def tensors_of(pipe):
    return {(key, name): (tensor.detach().clone(), tensor.requires_grad)
            for key, component in pipe.components.items() if isinstance(component, torch.nn.Module)
            for name, tensor in [*component.named_parameters(), *component.named_buffers()]}


def assert_own_dtypes(before, after):
    """Every tensor is back in the dtype it had, the ones that did not train bit for bit; some trained."""
    assert before.keys() == after.keys()
    assert [key for key, (tensor, _) in before.items() if after[key][0].dtype != tensor.dtype] == []
    assert [key for key, (tensor, trained) in before.items()
            if not trained and not torch.equal(after[key][0], tensor)] == []
    assert any(trained and not torch.equal(after[key][0], tensor) for key, (tensor, trained) in before.items())
