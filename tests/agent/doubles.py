"""Test doubles of the search agent's tests: a recording logger, algorithm classes that leave the model
alone, a configuration over a space of such classes, and optuna trials built by hand."""

from __future__ import annotations

from typing import Any

import optuna

from velto.algorithms.caching import VeltoCacher
from velto.config.smash_config import SmashConfig
from velto.config.smash_space import SmashSpace


class LogRecorder:
    """Stands for `velto_logger`: keeps (level, text) of every message, whatever the level."""

    def __init__(self) -> None:
        self.records: list[tuple[str, str]] = []

    def debug(self, message: Any) -> None:
        self.records.append(("debug", str(message)))

    def info(self, message: Any) -> None:
        self.records.append(("info", str(message)))

    def warning(self, message: Any) -> None:
        self.records.append(("warning", str(message)))

    def error(self, message: Any) -> None:
        self.records.append(("error", str(message)))

    def texts(self, level: str | None = None) -> list[str]:
        return [text for lvl, text in self.records if level is None or lvl == level]


def algorithm(name: str, base: type = VeltoCacher, hyperparameters=(), supports=True, **attributes):
    """An algorithm class of the host protocol that leaves the model alone."""
    namespace = {
        "algorithm_name": name,
        "references": {},
        "tokenizer_required": False,
        "processor_required": False,
        "dataset_required": False,
        "runs_on": ["cpu"],
        "compatible_algorithms": {},
        "get_hyperparameters": lambda self: list(hyperparameters),
        "model_check_fn": lambda self, model: supports,
        "_apply": lambda self, model, smash_config: model,
        **attributes,
    }
    return type(name, (base,), namespace)


def config_over(*classes: type, **kwargs: Any) -> SmashConfig:
    """A configuration over its own space of the given algorithm classes."""
    space = SmashSpace()
    for cls in classes:
        space.register_algorithm(cls)
    return SmashConfig(space=space, **kwargs)


def complete(values: list[float], params: dict[str, Any] | None = None) -> optuna.trial.FrozenTrial:
    """A finished trial with categorical parameters (None for every group of a base trial)."""
    params = {"cacher": "c"} if params is None else params
    distributions = {
        key: optuna.distributions.CategoricalDistribution([value]) for key, value in params.items()
    }
    return optuna.trial.create_trial(values=values, params=params, distributions=distributions)
