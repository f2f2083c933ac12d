"""Stand-in for the sibling pipeline helpers of diffusion training: where the denoiser sits, how prompts
are encoded, and moving the components around it."""

from __future__ import annotations

from typing import Any

import torch

from velto.engine.model_checks import (
    is_flux_pipeline,
    is_sana_pipeline,
    is_sd_pipeline,
    is_sdxl_pipeline,
)

DENOISER_ATTRIBUTES = ("unet", "transformer")


def get_denoiser_attr(pipeline: Any) -> tuple[Any, str | None]:
    """(the denoiser the pipeline calls, the name of the attribute holding it).

    The denoiser is the very module under `unet` or `transformer` (a `PeftModel` where peft wraps it);
    (None, None) when the pipeline has neither.
    """
    for attribute in DENOISER_ATTRIBUTES:
        denoiser = getattr(pipeline, attribute, None)
        if isinstance(denoiser, torch.nn.Module):
            return denoiser, attribute
    return None, None


def uses_prompt_2(pipeline: Any) -> bool:
    """Whether `encode_prompt` takes the captions a second time as `prompt_2` (SDXL, FLUX)."""
    return bool(is_sdxl_pipeline(pipeline) or is_flux_pipeline(pipeline))


def get_encode_arguments(pipeline: Any) -> dict[str, Any]:
    """Extra keywords of `encode_prompt`: no negative prompt encoding for SD, SDXL and Sana."""
    if is_sd_pipeline(pipeline) or is_sdxl_pipeline(pipeline) or is_sana_pipeline(pipeline):
        return {"do_classifier_free_guidance": False}
    return {}


def move_secondary_components(pipeline: Any, device: Any) -> None:
    """Moves every module of the pipeline except its denoiser to `device`."""
    denoiser, _ = get_denoiser_attr(pipeline)
    for component in getattr(pipeline, "components", {}).values():
        if isinstance(component, torch.nn.Module) and component is not denoiser:
            component.to(device)


def get_denoiser_output_class(denoiser: Any) -> type:
    """The structured output class of the denoiser's `forward`, built as ``cls(sample=tensor)``."""
    from diffusers.models.modeling_outputs import Transformer2DModelOutput
    from diffusers.models.unets.unet_2d_condition import UNet2DConditionModel, UNet2DConditionOutput

    model = getattr(denoiser, "get_base_model", lambda: denoiser)()
    if isinstance(model, UNet2DConditionModel):
        return UNet2DConditionOutput
    return Transformer2DModelOutput


def check_resolution_mismatch(pipeline: Any, dataloader: Any) -> None:
    """Would warn when the training images' size differs from the pipeline's default resolution;
    nothing to check here (the loader is not iterated)."""
    return None
