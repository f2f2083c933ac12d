"""Stand-in for the host framework's device and memory utilities."""

from __future__ import annotations

import gc
from typing import Any

import torch

from velto.logging.logger import velto_logger

# What `get_device_type` answers for a model that accelerate has spread over several devices.
ACCELERATE = "accelerator"


def _spread_devices(model: Any) -> set[str]:
    """Devices of an accelerate device map, if the model (or its denoiser) carries one."""
    for candidate in (model, getattr(model, "transformer", None), getattr(model, "unet", None)):
        device_map = getattr(candidate, "hf_device_map", None)
        if isinstance(device_map, dict):
            return {str(device) for device in device_map.values()}
    return set()


def get_device(model: Any) -> str:
    """The device that holds the model's parameters, e.g. "cpu" or "cuda:0".

    A model spread over several devices by accelerate gives "accelerator". Raises `ValueError` for
    an object whose device cannot be told.
    """
    if len(_spread_devices(model)) > 1:
        return ACCELERATE
    if isinstance(model, torch.nn.Module):
        parameter = next(model.parameters(), None)
        return str(parameter.device) if parameter is not None else "cpu"
    device = getattr(model, "device", None)  # diffusers pipelines, tensors
    if isinstance(device, (torch.device, str)):
        return str(device)
    raise ValueError(f"Cannot tell the device of a {type(model).__name__}.")


def get_device_type(model: Any) -> str:
    """The kind of device the model runs on: "cpu", "cuda", "mps", ... or "accelerator"."""
    device = get_device(model)
    return device if device == ACCELERATE else torch.device(device).type


def move_to_device(model: Any, device: Any, raise_error: bool = True) -> None:
    """Move the model (a module or a pipeline) to `device` in place.

    A move that fails raises `ValueError` when `raise_error`, else it is logged as a warning.
    """
    try:
        model.to(device)
    except Exception as error:  # noqa: BLE001 - any failure to move is reported the same way
        message = f"Could not move the model to {device}: {error}"
        if raise_error:
            raise ValueError(message) from error
        velto_logger.warning(message)


def safe_memory_cleanup() -> None:
    """Free memory that is no longer referenced, on the host and on the GPU if there is one."""
    gc.collect()
    if torch.cuda.is_available():
        torch.cuda.empty_cache()
