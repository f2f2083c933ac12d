"""An evaluation task: the metrics, the data they run on and the device."""

from __future__ import annotations

from typing import Any

import torch

from velto.evaluation.metrics.base import StatefulMetric


class Task:
    """`metrics` (metric objects) evaluated on `dataloader` (the data module's test loader when a
    data module is given) on `device` (default: "cuda" when available, else "cpu")."""

    def __init__(
        self,
        metrics: list[Any],
        datamodule: Any = None,
        device: Any = None,
    ) -> None:
        self.metrics = metrics
        self.dataloader = None if datamodule is None else datamodule.test_dataloader()
        if device is None:
            device = "cuda" if torch.cuda.is_available() else "cpu"
        self.device = device

    def is_pairwise_evaluation(self) -> bool:
        """Whether some metric compares against the base model's outputs."""
        return any(getattr(metric, "is_pairwise", False) for metric in self.metrics)

    def get_stateless_metrics(self) -> list[Any]:
        """The metrics that measure the model itself, in the task's order."""
        return [metric for metric in self.metrics if not isinstance(metric, StatefulMetric)]

    def get_stateful_metrics(self) -> list[Any]:
        """The metrics fed with the model's outputs, in the task's order."""
        return [metric for metric in self.metrics if isinstance(metric, StatefulMetric)]
