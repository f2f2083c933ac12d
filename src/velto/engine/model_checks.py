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


# Video pipelines whose class names do not say "Video", by the diffusers package they live in.
VIDEO_PIPELINE_PACKAGES = frozenset(
    {"wan", "skyreels_v2", "ltx", "ltx2", "mochi", "allegro", "latte", "animatediff", "i2vgen_xl"}
)


def _is_video_pipeline(model: Any) -> bool:
    for cls in type(model).__mro__:
        parts = cls.__module__.split(".")
        if parts[:2] == ["diffusers", "pipelines"] and (
            "Video" in cls.__name__ or (len(parts) > 2 and parts[2] in VIDEO_PIPELINE_PACKAGES)
        ):
            return True
    return False


def is_diffusers_pipeline(model: Any, include_video: bool = False) -> bool:
    """A diffusers pipeline (a `DiffusionPipeline`, subclasses included); video pipelines (Wan,
    HunyuanVideo, ...) only with `include_video`."""
    if "DiffusionPipeline" not in _library_classes(model, "diffusers"):
        return False
    return include_video or not _is_video_pipeline(model)


def is_diffusers_model(model: Any) -> bool:
    """Any diffusers pipeline, video included: the host smashes diffusers models as whole pipelines."""
    return is_diffusers_pipeline(model, include_video=True)


def _has_denoiser(model: Any, attribute: str) -> bool:
    return is_diffusers_pipeline(model, include_video=True) and isinstance(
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


def is_janus_llamagen_ar(model: Any) -> bool:
    """A Janus model with its LlamaGen-style autoregressive image head (transformers'
    `JanusForConditionalGeneration`, subclasses included)."""
    return "JanusForConditionalGeneration" in _library_classes(model, "transformers")


def is_causal_lm(model: Any) -> bool:
    """A transformers causal language model (``...ForCausalLM``)."""
    return any(name.endswith("ForCausalLM") for name in _library_classes(model, "transformers"))
