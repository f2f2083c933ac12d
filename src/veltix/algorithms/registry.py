"""Stand-in for the sibling algorithm registry: every algorithm class of veltix, by algorithm name.

Importing this module also registers the classes with the host's configuration space, so that a
`SmashConfig` accepts their names and their hyperparameters.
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
