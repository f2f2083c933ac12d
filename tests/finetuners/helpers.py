"""Helpers of the finetuner tests: a recoverer's configuration view and a pipeline with norms to train."""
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
