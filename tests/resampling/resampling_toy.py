"""A resampling adapter for the toy pipeline, and recorders that see what the resampler hands on.

The toy pipeline's latents are [1, C, H / 8, W / 8] images, denoised by a flow-matching Euler
scheduler. `ToyAdapter` draws the first latent at a stage's size, rewrites the latent and the
timestep of the denoiser's keywords, resizes with `interpolate` and re-times the scheduler with
sigmas that depend on the scale factor, so that tests can tell which timesteps were read when.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import torch
import torch.nn.functional as F
from diffusers import FlowMatchEulerDiscreteScheduler

from veltix.algorithms.resampling.pipeline_adapter.pipeline_adapter import PipelineAdapter


class ToyAdapter(PipelineAdapter):
    def __init__(self, pipe: Any, sampling_mode: str = "bilinear", valid_sampling_modes: Any = None) -> None:
        modes = ["bilinear", "nearest"] if valid_sampling_modes is None else valid_sampling_modes
        super().__init__(pipe, sampling_mode, modes, spatial_scaling_factor=pipe.vae_scale_factor)

    def latent_size(self, scale_factor: float) -> tuple[int, int]:
        factor = int(self.spatial_scaling_factor)
        return int(self.h * scale_factor) // factor, int(self.w * scale_factor) // factor

    def generate_first_latent(self, scale_factor, generator, kwargs):
        reference = kwargs["hidden_states"]
        shape = (1, reference.shape[1], *self.latent_size(scale_factor))
        self.latent = torch.randn(shape, generator=generator, dtype=reference.dtype)

    def overwrite_kwargs(self, step, scale_factor, kwargs):
        if step == 0:
            kwargs["hidden_states"] = self.latent
        kwargs["timestep"] = self.timesteps[step].expand(kwargs["hidden_states"].shape[0]) / 1000
        return kwargs

    def scale(self, latent, scale_factor, scale_factor_next):
        return F.interpolate(latent, size=self.latent_size(scale_factor_next), mode=self.sampling_mode)

    def change_scheduler_timesteps(self, scale_factor):
        self.scheduler.set_timesteps(sigmas=toy_sigmas(self.num_steps, scale_factor))


def toy_sigmas(num_steps: int, scale_factor: float) -> np.ndarray:
    """Noise levels of a stage: lower for a lower resolution, as a flow-matching shift would make them."""
    return np.linspace(1.0, 1 / num_steps, num_steps) * (0.5 + 0.5 * scale_factor)


def toy_timesteps(num_steps: int, scale_factor: float) -> torch.Tensor:
    """The timesteps that `ToyAdapter` gives the scheduler for a stage."""
    scheduler = FlowMatchEulerDiscreteScheduler()
    scheduler.set_timesteps(sigmas=toy_sigmas(num_steps, scale_factor))
    return scheduler.timesteps


class Recorder:
    """Stands in front of a callable and keeps the arguments and the result of every call."""

    def __init__(self, target: Any) -> None:
        self.target = target
        self.calls: list[tuple[tuple, dict]] = []
        self.results: list[Any] = []

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, dict(kwargs)))
        self.results.append(self.target(*args, **kwargs))
        return self.results[-1]


def record_pipeline(pipe: Any) -> tuple[Recorder, Recorder]:
    """Recorders on the denoiser's `forward` and the scheduler's `step`, installed before a resampler
    is built, so that it captures them as the originals and they see what it hands on."""
    backbone = Recorder(pipe.transformer.forward)
    step = Recorder(pipe.scheduler.step)
    pipe.transformer.forward = backbone
    pipe.scheduler.step = step
    return backbone, step
