"""Stand-in for the host framework's target-modules hyperparameter: which of a model's modules an algorithm acts on."""

from __future__ import annotations

from collections.abc import Hashable, Mapping
from typing import Any, Optional

from ConfigSpace import Constant

# None (the algorithm picks its own default) or glob patterns of module paths under the keys
# "include" and "exclude", e.g. {"include": ["transformer.*"], "exclude": ["*norm*"]}.
TARGET_MODULES_TYPE = Optional[dict[str, list[str]]]

_KEYS = ("include", "exclude")


def is_target_modules(value: Any) -> bool:
    """Whether `value` is a valid `TARGET_MODULES_TYPE` value."""
    if value is None:
        return True
    if not isinstance(value, Mapping) or not set(value) <= set(_KEYS):
        return False
    return all(
        isinstance(patterns, (list, tuple)) and all(isinstance(p, str) for p in patterns)
        for patterns in value.values()
    )


class TargetModules(Constant):
    """A constant-valued hyperparameter holding a `TARGET_MODULES_TYPE` value (default None).

    The configuration may replace the value by any other valid target-modules value.
    """

    documentation_name_with_link = "target modules"

    def __init__(
        self,
        name: str,
        default_value: TARGET_MODULES_TYPE = None,
        meta: Mapping[Hashable, Any] | None = None,
    ) -> None:
        if not is_target_modules(default_value):
            raise ValueError(f"Invalid target modules for {name}: {default_value!r}")
        super().__init__(name, value=default_value, meta=meta)

    def legal_value(self, value: Any) -> bool:
        return is_target_modules(value)
