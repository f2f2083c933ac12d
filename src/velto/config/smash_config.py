"""The host's configuration object and the per-algorithm view handed to `_apply`."""

from __future__ import annotations

import math
import tempfile
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any

import numpy as np
from ConfigSpace import ConfigurationSpace, UniformFloatHyperparameter, UniformIntegerHyperparameter

from velto.config.smash_space import ALGORITHM_GROUPS, SMASH_SPACE, SmashSpace

# Keys that every view reads from the configuration itself, without the algorithm's prefix.
UNPREFIXED_KEYS = ("cache_dir", "device")


def _plain(value: Any) -> Any:
    """Numpy scalars (as ConfigSpace samples them) become the matching Python scalars."""
    return value.item() if isinstance(value, np.generic) else value


def _checked(hyperparameter: Any, value: Any) -> Any:
    """`value` in the declared form of `hyperparameter`; `ValueError` if it is not a legal value.

    A value of a categorical or ordinal is stored as the declared option it equals, so 2.0 given
    for the option 2 comes back as 2; a bool never stands for a number, nor a number for a bool.
    """
    options = getattr(hyperparameter, "choices", None) or getattr(hyperparameter, "sequence", None)
    if options is not None:
        for option in options:
            if isinstance(option, bool) == isinstance(value, bool) and option == value:
                return option
    elif isinstance(hyperparameter, (UniformFloatHyperparameter, UniformIntegerHyperparameter)):
        numeric = float if isinstance(hyperparameter, UniformFloatHyperparameter) else int
        if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
            if numeric(value) == value and hyperparameter.legal_value(numeric(value)):
                return numeric(value)
    elif hyperparameter.legal_value(value):
        return value
    raise ValueError(f"{value!r} is not a legal value of {hyperparameter.name!r}.")


class SmashConfig:
    """One chosen algorithm (or None) per algorithm group and the chosen values of hyperparameters.

    Keys are group names (value: an algorithm name or None) and full hyperparameter names
    ``<algorithm_name>_<short name>`` of the registered algorithms (value: the configured value, the
    declared default until one is set). Values are checked against their declarations and handed
    out as plain Python values.
    """

    def __init__(
        self,
        cache_dir: str | Path | None = None,
        device: Any = "cpu",
        space: SmashSpace | None = None,
    ) -> None:
        self._space = SMASH_SPACE if space is None else space
        if cache_dir is None:
            cache_dir = tempfile.mkdtemp(prefix="velto_cache_")
        self.cache_dir = Path(cache_dir)
        self.cache_dir.mkdir(parents=True, exist_ok=True)
        self.device = device
        self.tokenizer: Any = None
        self._values: dict[str, Any] = {}

    @property
    def config_space(self) -> ConfigurationSpace:
        return self._space.config_space

    def __getitem__(self, key: str) -> Any:
        if key in UNPREFIXED_KEYS:
            return getattr(self, key)
        if key in ALGORITHM_GROUPS:
            return self._values.get(key)
        hyperparameter = self._space.hyperparameter(key)  # KeyError for an undeclared key
        return _plain(self._values.get(key, hyperparameter.default_value))

    def __setitem__(self, key: str, value: Any) -> None:
        value = _plain(value)
        if key in ALGORITHM_GROUPS:
            if value is not None and value not in self._space.algorithms_of(key):
                raise ValueError(f"{value!r} is not a registered algorithm of the group {key!r}.")
        else:
            hyperparameter = self._space.hyperparameter(key)  # KeyError for an undeclared key
            value = _checked(hyperparameter, value)
        self._values[key] = value

    def add_tokenizer(self, tokenizer: Any) -> None:
        """Attach the tokenizer that algorithms with `tokenizer_required` read as `tokenizer`."""
        self.tokenizer = tokenizer

    def __contains__(self, key: object) -> bool:
        try:
            self[key]  # type: ignore[index]
        except (KeyError, TypeError):
            return False
        return True

    @property
    def _configuration(self) -> "ActiveConfiguration":
        """The active part: every group, and the hyperparameters of the chosen algorithms."""
        return ActiveConfiguration(self)

    def __repr__(self) -> str:
        items = ", ".join(f"{key}={value!r}" for key, value in self._configuration.items())
        return f"SmashConfig({items})"


class ActiveConfiguration(Mapping):
    """Read-only map of the active names of a configuration to their values; has `config_space`."""

    def __init__(self, smash_config: SmashConfig) -> None:
        self._smash_config = smash_config
        self.config_space = smash_config.config_space

    def __iter__(self) -> Iterator[str]:
        space = self._smash_config._space
        yield from ALGORITHM_GROUPS
        for group in ALGORITHM_GROUPS:
            algorithm = self._smash_config[group]
            if algorithm is not None:
                yield from space.hyperparameter_names(algorithm)

    def __len__(self) -> int:
        return sum(1 for _ in self)

    def __getitem__(self, key: str) -> Any:
        if key not in list(self):
            raise KeyError(key)
        return self._smash_config[key]


class SmashConfigPrefixWrapper:
    """The view of one algorithm: item access by its short keys, ``base[prefix + key]``.

    "cache_dir" and "device" are read unprefixed; attributes not found on the view come from the
    configuration behind it (`cache_dir`, `device`, ...), which is `_base_config`.
    """

    def __init__(self, base_config: SmashConfig, prefix: str) -> None:
        self._base_config = base_config
        self._prefix = prefix

    def __getitem__(self, key: str) -> Any:
        if key in UNPREFIXED_KEYS:
            return self._base_config[key]
        return self._base_config[self._prefix + key]

    def __getattr__(self, name: str) -> Any:
        # Reached only for names not on the view; guard the view's own slots against recursion
        # while the object is half-built (copying, unpickling).
        if name in ("_base_config", "_prefix") or name.startswith("__"):
            raise AttributeError(name)
        return getattr(self._base_config, name)

    def __repr__(self) -> str:
        return f"SmashConfigPrefixWrapper(prefix={self._prefix!r}, base={self._base_config!r})"
