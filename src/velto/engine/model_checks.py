"""Stand-in for the host framework's model checks: predicates on models, each ``(model) -> bool``.

Pipeline families are recognised by the diffusers classes in the model's class hierarchy, so
subclasses count and diffusers is never imported here.
"""

from __future__ import annotations

from typing import Any

import torch

FLUX_PIPELINES = frozenset(
    {
        "FluxPipeline",
        "FluxImg2ImgPipeline",
        "FluxInpaintPipeline",
        "FluxControlPipeline",
        "FluxControlNetPipeline",
        "FluxFillPipeline",
        "FluxKontextPipeline",
        "FluxPriorReduxPipeline",
    }
)
SD_PIPELINES = frozenset(
    {"StableDiffusionPipeline", "StableDiffusionImg2ImgPipeline", "StableDiffusionInpaintPipeline"}
)
SDXL_PIPELINES = frozenset(
    {
        "StableDiffusionXLPipeline",
        "StableDiffusionXLImg2ImgPipeline",
        "StableDiffusionXLInpaintPipeline",
    }
)
SANA_PIPELINES = frozenset({"SanaPipeline", "SanaSprintPipeline"})


def _library_classes(model: Any, library: str) -> set[str]:
    """Names of the classes of `library` in the hierarchy of `model`'s class."""
    return {
        cls.__name__
        for cls in type(model).__mro__
        if cls.__module__ == library or cls.__module__.startswith(library + ".")
    }


def is_diffusers_pipeline(model: Any) -> bool:
    """A diffusers pipeline (a `DiffusionPipeline`, subclasses included)."""
    return "DiffusionPipeline" in _library_classes(model, "diffusers")


def is_diffusers_model(model: Any) -> bool:
    """Same as `is_diffusers_pipeline`: the host smashes diffusers models as whole pipelines."""
    return is_diffusers_pipeline(model)


def _has_denoiser(model: Any, attribute: str) -> bool:
    return is_diffusers_pipeline(model) and isinstance(
        getattr(model, attribute, None), torch.nn.Module
    )


def is_unet_pipeline(model: Any) -> bool:
    """A diffusers pipeline whose denoiser is a UNet under `unet`."""
    return _has_denoiser(model, "unet")


def is_transformer_pipeline(model: Any) -> bool:
    """A diffusers pipeline whose denoiser is a transformer under `transformer`."""
    return _has_denoiser(model, "transformer")


def _in_family(model: Any, family: frozenset[str]) -> bool:
    return not family.isdisjoint(_library_classes(model, "diffusers"))


def is_flux_pipeline(model: Any) -> bool:
    return _in_family(model, FLUX_PIPELINES)


def is_sd_pipeline(model: Any) -> bool:
    return _in_family(model, SD_PIPELINES)


def is_sdxl_pipeline(model: Any) -> bool:
    return _in_family(model, SDXL_PIPELINES)


def is_sana_pipeline(model: Any) -> bool:
    return _in_family(model, SANA_PIPELINES)


def is_causal_lm(model: Any) -> bool:
    """A transformers causal language model (``...ForCausalLM``)."""
    return any(name.endswith("ForCausalLM") for name in _library_classes(model, "transformers"))
