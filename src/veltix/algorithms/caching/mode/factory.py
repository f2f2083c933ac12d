"""Stand-in for the sibling cache-mode factory: build a cache mode by name."""

from __future__ import annotations

from importlib import import_module
from typing import Any

# name -> (module below veltix.algorithms.caching.mode, class, constructor keywords)
CACHE_MODES: dict[str, tuple[str, str, dict[str, Any]]] = {
    "default": ("reuse_mode", "ReuseMode", {}),
    "taylor": ("taylor_mode", "TaylorMode", {}),
    "ab": ("linear_multistep_mode", "LinearMultistepMode", {"method_type": "ab"}),
    "bdf": ("linear_multistep_mode", "LinearMultistepMode", {"method_type": "bdf"}),
    "midpoint": ("midpoint", "MidpointCache", {}),
}


def create_cache(cache_mode: str) -> Any:
    """A new cache mode for `cache_mode`: "default", "taylor", "ab", "bdf" or "midpoint"."""
    if not isinstance(cache_mode, str) or cache_mode not in CACHE_MODES:
        names = ", ".join(map(repr, CACHE_MODES))
        raise ValueError(f"Unknown cache mode {cache_mode!r}; expected one of {names}.")
    module, class_name, kwargs = CACHE_MODES[cache_mode]
    cls = getattr(import_module(f"{__package__}.{module}"), class_name)
    return cls(**kwargs)
