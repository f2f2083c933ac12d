"""Stand-in for the host framework's hyperparameter kinds (`velto.config.hyperparameters`): the kinds it adds to the configuration-space kinds."""

from __future__ import annotations

from collections.abc import Hashable, Mapping
from typing import Any

from ConfigSpace import CategoricalHyperparameter


class Boolean(CategoricalHyperparameter):
    """A switch: a categorical over False and True whose values come out as Python bools."""

    def __init__(
        self, name: str, default: bool = False, meta: Mapping[Hashable, Any] | None = None
    ) -> None:
        super().__init__(name, choices=[False, True], default_value=default, meta=meta)
        # Single values read back from a configuration come out as `bool`, not `numpy.bool_`.
        self._value_cast = bool
