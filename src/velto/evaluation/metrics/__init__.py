"""Metric kinds and the host's efficiency metrics."""

from velto.evaluation.metrics.base import (
    BaseMetric,
    DiskMemoryMetric,
    LatencyMetric,
    StatefulMetric,
    call_model,
)
from velto.evaluation.metrics.result import MetricResult

__all__ = [
    "BaseMetric",
    "DiskMemoryMetric",
    "LatencyMetric",
    "MetricResult",
    "StatefulMetric",
    "call_model",
]
