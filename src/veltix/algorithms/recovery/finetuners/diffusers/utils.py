"""Stand-in for the sibling pipeline helpers of diffusion training."""

from __future__ import annotations

from typing import Any

import torch

# Pipeline attributes that hold the denoiser, in the order they are looked for.
DENOISER_ATTRIBUTES = ("unet", "transformer")


def get_denoiser_attr(pipeline: Any) -> tuple[torch.nn.Module | None, str | None]:
    """(the denoiser the pipeline holds, the name of its attribute), or (None, None)."""
    for name in DENOISER_ATTRIBUTES:
        denoiser = getattr(pipeline, name, None)
        if isinstance(denoiser, torch.nn.Module):
            return denoiser, name
    return None, None
