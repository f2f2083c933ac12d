"""Stand-in for the sibling module that builds cache drivers: build the cache driver for a pipeline."""

from __future__ import annotations

from importlib import import_module
from typing import Any

from veltix.algorithms.caching.utils import get_model_backbone


def _load(module: str, name: str) -> Any:
    return getattr(import_module(f"veltix.algorithms.caching.{module}"), name)


def create_step_driver(model: Any, schedule: Any, cache: Any, custom_model: bool) -> Any:
    """A new, not yet enabled cache driver for `model`.

    A custom model gets a `CustomDriver`, which its caller configures by hand; a pipeline gets a
    `MidpointDriver` for a `MidpointCache`, else a `DiffusersDriver`, around its denoiser.
    """
    if custom_model:
        return _load("helper.custom_driver", "CustomDriver")(schedule, cache)
    backbone = get_model_backbone(model)
    if isinstance(cache, _load("mode.midpoint", "MidpointCache")):
        return _load("helper.midpoint_driver", "MidpointDriver")(schedule, cache, model, backbone)
    return _load("helper.diffusers_driver", "DiffusersDriver")(schedule, cache, model, backbone)
