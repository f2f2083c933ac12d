"""Test doubles for the cache drivers: fixed schedules, recording cache modes, counted backbones."""

from __future__ import annotations

from typing import Any

import torch

from veltix.algorithms.caching.mode.cache import Cache
from veltix.algorithms.caching.schedule.step_schedule import StepSchedule


class FixedSchedule(StepSchedule):
    """Rebuilds to the given entries (padded with 1) and records the hook calls it receives."""

    def __init__(self, entries: list[int] | None = None) -> None:
        super().__init__()
        self.entries = list(entries or [])
        self.hooks: list[tuple[str, dict[str, Any]]] = []

    def rescale(self, num_steps: int, **kwargs: Any) -> None:
        self.schedule = (self.entries + [1] * num_steps)[:num_steps]

    def adapt_before_step(self, step: int, latent: Any = None, **kwargs: Any) -> None:
        self.hooks.append(("before", dict(kwargs, step=step, latent=latent)))

    def adapt_after_step(self, step: int, noise_pred: Any, latent: Any = None, **kwargs: Any) -> None:
        self.hooks.append(("after", dict(kwargs, step=step, latent=latent, noise_pred=noise_pred)))


class RecordingMode(Cache):
    """Reuses the last prediction and records every call with its keywords."""

    def __init__(self) -> None:
        self.calls: list[tuple[str, dict[str, Any]]] = []
        self.cache: Any = None

    def put(self, noise_pred: Any, **kwargs: Any) -> None:
        self.calls.append(("put", dict(kwargs, noise_pred=noise_pred)))
        self.cache = noise_pred

    def get(self, **kwargs: Any) -> Any:
        self.calls.append(("get", kwargs))
        return self.cache

    def reset(self) -> None:
        self.calls.append(("reset", {}))
        self.cache = None

    def set_params(self, **kwargs: Any) -> None:
        self.calls.append(("set_params", kwargs))


class CountedForward:
    """Stands in for a backbone's `forward` before a driver saves it: counts and keeps the outputs."""

    def __init__(self, forward: Any) -> None:
        self.forward = forward
        self.outputs: list[Any] = []

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        out = self.forward(*args, **kwargs)
        self.outputs.append(out[0] if isinstance(out, tuple) else out)
        return out

    @property
    def calls(self) -> int:
        return len(self.outputs)


def count_backbone(backbone: torch.nn.Module) -> CountedForward:
    """Installs a counting `forward` on the instance; a driver built afterwards saves and runs it."""
    counted = CountedForward(backbone.forward)
    backbone.forward = counted
    return counted
