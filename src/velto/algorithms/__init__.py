"""Stand-in for the host framework's algorithm protocol (`velto.algorithms`).

An algorithm is a class built without arguments. It describes itself through class attributes
and answers the host through four operations; `_apply` rewrites the model and returns the model
to go on with. Each algorithm group has a base class (`VeltoCacher`, `VeltoQuantizer`, ...) that
files its subclasses under the group's name.

The bases are ordinary ABCs with no constructor and no subclass hooks, so algorithm classes can
also be created with ``type(base)(name, bases, namespace)``.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any, ClassVar


class VeltoAlgorithmBase(ABC):
    """Base of every algorithm class.

    Subclasses declare `algorithm_name`, `references`, `tokenizer_required`,
    `processor_required`, `dataset_required`, `runs_on`, `compatible_algorithms` and optionally
    `save_fn` (a `SAVE_FUNCTIONS` member); each group base declares `algorithm_group`.
    """

    algorithm_group: ClassVar[str]
    algorithm_name: ClassVar[str]
    references: ClassVar[dict[str, str]]
    tokenizer_required: ClassVar[bool]
    processor_required: ClassVar[bool]
    dataset_required: ClassVar[bool]
    runs_on: ClassVar[list[str]]
    compatible_algorithms: ClassVar[dict[str, list[str]]]
    save_fn: ClassVar[Any] = None

    def get_hyperparameters(self) -> list:
        """The algorithm's hyperparameter declarations, under their short names."""
        return []

    @abstractmethod
    def model_check_fn(self, model: Any) -> bool:
        """Whether the algorithm applies to `model`."""

    def import_algorithm_packages(self) -> dict[str, Any]:
        """Optional packages the algorithm needs, imported on demand."""
        return {}

    @abstractmethod
    def _apply(self, model: Any, smash_config: Any) -> Any:
        """Apply the algorithm to `model` with its configuration view; return the model to use."""
