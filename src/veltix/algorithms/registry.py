"""Stand-in for the sibling algorithm registry: every algorithm class of veltix, by algorithm name.

Importing this module also registers the classes with the host's configuration space, so that a
`SmashConfig` accepts their names and their hyperparameters. `SUPPORTS`, `KEPT_BY_UNDO` and `DEPRECATED`
say what the algorithms' declarations do not: the reference docs/algorithms.md is made from them and from
the declarations by tools/algorithms_reference.py.
"""

from __future__ import annotations

import random

import numpy as np
import torch

# Importing and declaring the algorithms draws from the process-wide generators: each recoverer draws its
# "seed" default, and the first import of pytorch_lightning on the way advances Python's `random`. The
# caller's torch, `random` and NumPy states are put back afterwards, also when an import fails.
_saved_states = torch.random.get_rng_state(), random.getstate(), np.random.get_state()
try:
    from velto.config.smash_space import SMASH_SPACE

    from veltix.algorithms.caching.block_caching import BlockCachingCacher
    from veltix.algorithms.caching.interval_caching import PeriodicCacher
    from veltix.algorithms.caching.speed_caching import AutoCacher
    from veltix.algorithms.caching.taylor_interval_caching import TaylorCacher
    from veltix.algorithms.caching.taylor_speed_caching import TaylorAutoCacher
    from veltix.algorithms.caching.threshold_caching import AdaptiveCacher
    from veltix.algorithms.decoding.row_parallel_decoding import ZipARDecoder
    from veltix.algorithms.distributing.ring import RingDistributer
    from veltix.algorithms.enhancers.upscale import RealESRGANEnhancer
    from veltix.algorithms.pruning.prompt_trim import PaddingPruner
    from veltix.algorithms.quantization.float4_quant import Fp4Quantizer
    from veltix.algorithms.recovery.adapter_recovery import (
        TextToImageInPlacePERPRecoverer,
        TextToImageLoRARecoverer,
        TextToImagePERPRecoverer,
        TextToTextInPlacePERPRecoverer,
        TextToTextLoRARecoverer,
        TextToTextPERPRecoverer,
    )
    from veltix.algorithms.recovery.distill_perp import (
        TextToImageInPlacePERPDistillationRecoverer,
        TextToImageLoraDistillationRecoverer,
        TextToImagePERPDistillationRecoverer,
    )
    from veltix.algorithms.resampling.bottleneck import BottleneckResampler
    from veltix.algorithms.resampling.progressive_resolution import ProgressiveResolutionResampler

    CACHERS = (PeriodicCacher, AdaptiveCacher, AutoCacher, TaylorCacher, TaylorAutoCacher, BlockCachingCacher)
    RESAMPLERS = (ProgressiveResolutionResampler, BottleneckResampler)
    QUANTIZERS = (Fp4Quantizer,)
    TRANSFORMS = (RingDistributer, PaddingPruner, RealESRGANEnhancer, ZipARDecoder)
    RECOVERERS = (
        TextToImagePERPRecoverer,
        TextToImageInPlacePERPRecoverer,
        TextToImageLoRARecoverer,
        TextToTextPERPRecoverer,
        TextToTextInPlacePERPRecoverer,
        TextToTextLoRARecoverer,
        TextToImagePERPDistillationRecoverer,
        TextToImageInPlacePERPDistillationRecoverer,
        TextToImageLoraDistillationRecoverer,
    )

    VELTIX_ALGORITHMS: dict[str, type] = {
        cls.algorithm_name: cls for cls in CACHERS + RESAMPLERS + QUANTIZERS + TRANSFORMS + RECOVERERS
    }

    for _algorithm in VELTIX_ALGORITHMS.values():
        SMASH_SPACE.register_algorithm(_algorithm)
finally:
    torch.random.set_rng_state(_saved_states[0])
    random.setstate(_saved_states[1])
    np.random.set_state(_saved_states[2])
    del _saved_states

_CACHER_MODELS = "diffusers pipelines whose denoiser is a `unet` or a `transformer`; not language models"
_TEXT_TO_IMAGE = "Stable Diffusion, SDXL, Sana and FLUX pipelines; needs training data attached"
_TEXT_TO_TEXT = "causal language models (transformers); needs training data and the tokenizer attached"
_DISTILLATION = "Stable Diffusion, SDXL, Sana and FLUX pipelines; needs a recorded distillation data module attached"

# The models each algorithm's model check accepts, in words (the resamplers' list is their adapters').
SUPPORTS: dict[str, str] = {
    "periodic": _CACHER_MODELS + " (also ComfyUI models)",
    "adaptive": _CACHER_MODELS + " (also ComfyUI models)",
    "auto": _CACHER_MODELS + " (also ComfyUI models)",
    "taylor": _CACHER_MODELS,
    "taylor_auto": _CACHER_MODELS,
    "block_caching": "FLUX pipelines only",
    "prompt_trim": (
        "diffusers pipelines whose call takes `max_sequence_length` (FLUX, SD3, Wan, ...; not Stable Diffusion "
        "1.x/2.x or SDXL); needs the tokenizer that `max_sequence_length` applies to attached"
    ),
    "realesrgan_upscale": "diffusers image pipelines (not video); needs the `upscale` extra, which is for CUDA machines",
    "zipar": "Janus LlamaGen autoregressive image models (here a stand-in generator that only records being enabled)",
    "ring_attn": "FLUX and Wan pipelines, on 2 or more CUDA devices",
    "fp4": (
        "any torch module, and diffusers pipelines whose denoiser is a `unet` or a `transformer` (its linear "
        "layers); needs the `fp4` extra, and without CUDA Triton's interpreter (TRITON_INTERPRET=1)"
    ),
    "text_to_image_perp": _TEXT_TO_IMAGE,
    "text_to_image_inplace_perp": _TEXT_TO_IMAGE,
    "text_to_image_lora": _TEXT_TO_IMAGE,
    "text_to_text_perp": _TEXT_TO_TEXT,
    "text_to_text_inplace_perp": _TEXT_TO_TEXT,
    "text_to_text_lora": _TEXT_TO_TEXT,
    "text_to_image_distill_perp": _DISTILLATION,
    "text_to_image_distillation_inplace_perp": _DISTILLATION,
    "text_to_image_distillation_lora": _DISTILLATION,
}

# What undoing a smash leaves changed, for the algorithms that change the model in place; the others' undo
# puts the model's callables back exactly.
KEPT_BY_UNDO: dict[str, str] = {
    "fp4": "no: the FP4 layers stay (undoing warns, naming them)",
    "ring_attn": "no: its wrappers stay (undoing warns)",
    **{
        cls.algorithm_name: "no: the trained weights and any LoRA layers stay (undoing warns)"
        for cls in RECOVERERS
    },
}

# Deprecated algorithms (their apply warns) and what to use instead.
DEPRECATED: dict[str, str] = {
    "block_caching": "`periodic`",
    "taylor": "`periodic` with cache_mode 'taylor'",
    "taylor_auto": "`auto` with cache_mode 'taylor'",
}
