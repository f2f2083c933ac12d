"""Evaluating a model on a task."""

from __future__ import annotations

from typing import Any

import torch

from velto.config.smash_space import ALGORITHM_GROUPS
from velto.evaluation.metrics.base import call_model
from velto.evaluation.metrics.result import MetricResult
from velto.evaluation.task import Task


def is_smashed(model: Any) -> bool:
    """Whether `model` comes with a configuration that chooses some algorithm (a smashed model, or
    one wrapped with such a configuration)."""
    config = getattr(model, "smash_config", None)
    return config is not None and any(config[group] is not None for group in ALGORITHM_GROUPS)


class EvaluationAgent:
    """Evaluates models on one task.

    The first model evaluated without a configuration is the base: its outputs become the
    reference of the pairwise metrics, which it does not report. Models with a configuration
    report every metric, the pairwise ones against that reference.
    """

    def __init__(self, task: Task) -> None:
        self.task = task
        self.reference_outputs: list[Any] | None = None

    def evaluate(self, model: Any) -> list[MetricResult]:
        """The results of the stateful metrics, then of the stateless ones, in the task's order."""
        task = self.task
        results = []
        stateful = task.get_stateful_metrics()
        if stateful:
            with torch.no_grad():
                outputs = [call_model(model, batch) for batch in task.dataloader]
            smashed = is_smashed(model)
            if not smashed and self.reference_outputs is None and task.is_pairwise_evaluation():
                self.reference_outputs = outputs
            for metric in stateful:
                references: list[Any] = [None] * len(outputs)
                if metric.is_pairwise:
                    if not smashed:
                        continue
                    if self.reference_outputs is None:
                        raise ValueError("Pairwise metrics need the base model evaluated first.")
                    references = self.reference_outputs
                metric.reset()
                for output, reference in zip(outputs, references):
                    metric.update(output, reference)
                results.append(metric.compute())
        for metric in task.get_stateless_metrics():
            results.append(metric.compute(model, task.dataloader))
        return results
