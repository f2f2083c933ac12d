"""Stand-in for the sibling pipeline-adapter factory: pipeline adapters of resampling, chosen by the pipeline's class name.

`ADAPTERS` names, per pipeline class, the module below this package and the adapter class that
serves it and the sampling modes it accepts; the first mode is the one "default" selects.
Modules are imported only inside `get_pipeline_adapter`, so this package imports no adapter (the
adapters import `pipeline_adapter.pipeline_adapter` from it) and no cycle forms.
`SUPPORTED_PIPELINES` holds the names whose adapter module is present, so that every pipeline that
passes a resampling algorithm's model check gets an adapter.
"""

from __future__ import annotations

from importlib import import_module
from importlib.util import find_spec
from typing import Any, NamedTuple

# Image latents are resized as [B, C, H, W]; video latents as [B, C, F, H, W].
IMAGE_SAMPLING_MODES = ("bilinear", "bicubic", "area", "nearest")
VIDEO_SAMPLING_MODES = ("trilinear", "area", "nearest")


class AdapterEntry(NamedTuple):
    module: str
    class_name: str
    sampling_modes: tuple[str, ...]


ADAPTERS: dict[str, AdapterEntry] = {
    "FluxPipeline": AdapterEntry("flux", "FluxHelper", IMAGE_SAMPLING_MODES),
    "FluxKontextPipeline": AdapterEntry("kontext_adapter", "FluxKontextHelper", IMAGE_SAMPLING_MODES),
    "HiDreamImagePipeline": AdapterEntry("unpacked_latent_adapter", "HiDreamHelper", IMAGE_SAMPLING_MODES),
    "WanPipeline": AdapterEntry("wan", "WanHelper", VIDEO_SAMPLING_MODES),
    "WanImageToVideoPipeline": AdapterEntry("wan_image_to_video", "WanI2VHelper", VIDEO_SAMPLING_MODES),
    "HunyuanVideoPipeline": AdapterEntry("video_dit_adapter", "HunyuanHelper", VIDEO_SAMPLING_MODES),
    "QwenImagePipeline": AdapterEntry("token_grid_adapter", "QwenHelper", IMAGE_SAMPLING_MODES),
}


def _present(module: str) -> bool:
    return find_spec(f"{__name__}.{module}") is not None


SUPPORTED_PIPELINES: frozenset[str] = frozenset(
    name for name, entry in ADAPTERS.items() if _present(entry.module)
)


def get_pipeline_adapter(model: Any, sampling_mode: str = "default") -> Any:
    """A new adapter for `model`'s pipeline class, with `sampling_mode` ("default": the family's first).

    A pipeline class without an adapter raises `ValueError`; an unknown mode is refused by the
    adapter itself.
    """
    name = type(model).__name__
    if name not in SUPPORTED_PIPELINES:
        raise ValueError(f"No resampling adapter for the pipeline {name}.")
    entry = ADAPTERS[name]
    adapter_class = getattr(import_module(f"{__name__}.{entry.module}"), entry.class_name)
    modes = list(entry.sampling_modes)  # the adapter keeps the list it is given: a new one each time
    return adapter_class(model, modes[0] if sampling_mode == "default" else sampling_mode, modes)
