"""One metric's result for one evaluated model."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass
class MetricResult:
    name: str
    result: float | int

    def __str__(self) -> str:
        return f"{self.name}: {self.result}"
