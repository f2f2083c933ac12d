"""Metric kinds.

A stateless metric (`BaseMetric`) measures the model itself (`compute(model, dataloader)`), such as
its latency or its size. A stateful metric (`StatefulMetric`) is fed the model's outputs batch by
batch and computes its result from what it gathered; a pairwise one compares the outputs with the
base model's outputs for the same batches. Metrics compare and hash by identity.
"""

from __future__ import annotations

import time
from typing import Any

import torch

from velto.evaluation.metrics.result import MetricResult


def call_model(model: Any, batch: Any) -> Any:
    """Run the model on one batch: a dict gives keywords, a tuple or list positional arguments.

    The model is called through its `__call__` attribute, where smashing installs its wrappers.
    """
    if isinstance(batch, dict):
        return model.__call__(**batch)
    if isinstance(batch, (tuple, list)):
        return model.__call__(*batch)
    return model.__call__(batch)


class BaseMetric:
    """A metric computed from the model and the evaluation data in one call."""

    metric_name: str = ""
    higher_is_better: bool = True

    def compute(self, model: Any, dataloader: Any) -> MetricResult:
        raise NotImplementedError

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"


class StatefulMetric:
    """A metric gathered over the model's outputs; `is_pairwise` ones also get the base outputs."""

    metric_name: str = ""
    higher_is_better: bool = True
    is_pairwise: bool = False

    def reset(self) -> None:
        raise NotImplementedError

    def update(self, outputs: Any, reference: Any = None) -> None:
        raise NotImplementedError

    def compute(self) -> MetricResult:
        raise NotImplementedError

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"


class LatencyMetric(BaseMetric):
    """Mean wall time of one model call on the first batch, in milliseconds, after warm-up calls."""

    metric_name = "latency"
    higher_is_better = False

    def __init__(self, n_iterations: int = 100, n_warmup_iterations: int = 10) -> None:
        self.n_iterations = n_iterations
        self.n_warmup_iterations = n_warmup_iterations

    def measure(self, model: Any, batch: Any) -> float:
        """The cost of one call (here: its wall time in milliseconds)."""
        start = time.perf_counter()
        with torch.no_grad():
            call_model(model, batch)
        return (time.perf_counter() - start) * 1000.0

    def compute(self, model: Any, dataloader: Any) -> MetricResult:
        batch = next(iter(dataloader))
        for _ in range(self.n_warmup_iterations):
            self.measure(model, batch)
        costs = [self.measure(model, batch) for _ in range(self.n_iterations)]
        return MetricResult(self.metric_name, sum(costs) / max(len(costs), 1))


def _modules(model: Any) -> list[torch.nn.Module]:
    model = getattr(model, "model", model)  # a wrapped model
    if isinstance(model, torch.nn.Module):
        return [model]
    components = getattr(model, "components", None)  # a diffusers pipeline
    if isinstance(components, dict):
        return [c for c in components.values() if isinstance(c, torch.nn.Module)]
    return []


class DiskMemoryMetric(BaseMetric):
    """Bytes of the model's parameters and buffers, in megabytes."""

    metric_name = "disk_memory"
    higher_is_better = False

    def compute(self, model: Any, dataloader: Any) -> MetricResult:
        total = 0
        for module in _modules(model):
            for tensor in [*module.parameters(), *module.buffers()]:
                total += tensor.numel() * tensor.element_size()
        return MetricResult(self.metric_name, total / 2**20)
