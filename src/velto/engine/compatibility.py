"""Whether a configuration fits a model and what is attached to the configuration."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

from velto.config.smash_config import SmashConfig
from velto.config.smash_space import ALGORITHM_GROUPS

# Attachments an algorithm may require: its flag, the configuration attribute, the word in messages.
_REQUIREMENTS = (
    ("tokenizer_required", "tokenizer", "a tokenizer"),
    ("processor_required", "processor", "a processor"),
    ("dataset_required", "datamodule", "a dataset"),
)


def check_model_compatibility(
    model: Any, smash_config: SmashConfig, algorithms: Mapping[str, type]
) -> None:
    """Raise `ValueError` when the configured algorithms do not fit `model` or the configuration.

    Each chosen algorithm (found in `algorithms`, a registry of classes by name, else among the
    configuration's registered algorithms) must accept the model and find what it requires
    attached; every two of them must combine.
    """
    chosen = []
    for group in ALGORITHM_GROUPS:
        name = smash_config[group]
        if name is None:
            continue
        if name in algorithms:
            algorithm = algorithms[name]()
        else:
            algorithm = smash_config._space.algorithms[name]
        if not algorithm.model_check_fn(model):
            raise ValueError(f"{name!r} does not support a {type(model).__name__}.")
        for flag, attribute, what in _REQUIREMENTS:
            if getattr(algorithm, flag, False) and getattr(smash_config, attribute, None) is None:
                raise ValueError(f"{name!r} requires {what}: attach one to the configuration.")
        chosen.append(name)
    for i, first in enumerate(chosen):
        for second in chosen[i + 1 :]:
            if not smash_config._space.combinable(first, second):
                raise ValueError(f"{first!r} and {second!r} cannot be combined.")
