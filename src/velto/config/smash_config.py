"""Stand-in for the host framework's configuration object and the per-algorithm view handed to `_apply`."""

from __future__ import annotations

import difflib
import json
import math
import os
import shutil
import tempfile
import weakref
from collections.abc import Iterator, Mapping
from pathlib import Path
from typing import Any

import numpy as np
from ConfigSpace import ConfigurationSpace, UniformFloatHyperparameter, UniformIntegerHyperparameter
from ConfigSpace.exceptions import ForbiddenValueError

from velto.config.smash_space import ALGORITHM_GROUPS, SMASH_SPACE, SmashSpace

# Where a user finds every algorithm with its hyperparameters, defaults and legal values.
ALGORITHMS_REFERENCE = "docs/algorithms.md"

# Keys that every view reads from the configuration itself, without the algorithm's prefix.
UNPREFIXED_KEYS = ("cache_dir", "device")


class ConfigKeyError(KeyError):
    """A key the configuration does not have; its message says why and which keys there are."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


def _unknown_key(space: SmashSpace, key: Any) -> ConfigKeyError:
    names = list(space._hyperparameters)
    message = f"{key!r} is not a key of this configuration."
    if isinstance(key, str):
        suffixed = [name for name in names if name.endswith("_" + key)]
        if suffixed:
            message += (
                f" Hyperparameters are named '<algorithm>_<name>': did you mean {', '.join(map(repr, suffixed))}?"
            )
        else:
            close = difflib.get_close_matches(key, [*ALGORITHM_GROUPS, *names], n=3)
            if close:
                message += f" Did you mean {', '.join(map(repr, close))}?"
    message += (
        f" The keys are the algorithm groups ({', '.join(ALGORITHM_GROUPS)}), 'cache_dir' and 'device' (read-only),"
        f" and the hyperparameters '<algorithm>_<name>' of the registered algorithms, listed with their defaults"
        f" and legal values in {ALGORITHMS_REFERENCE}."
    )
    return ConfigKeyError(message)


def _listed(values: Any) -> str:
    return ", ".join(map(repr, values))


def legal_values(hyperparameter: Any) -> str:
    """What `hyperparameter` accepts, in words: "an integer from 1 to 7", "one of 'default', 'taylor'"."""
    from velto.config.hyperparameters import Boolean
    from velto.config.target_modules import TargetModules

    if isinstance(hyperparameter, Boolean):
        return "True or False"
    if isinstance(hyperparameter, TargetModules):
        return (
            "None (the algorithm's own choice) or a dict with the keys 'include' and 'exclude', each a list of "
            "glob patterns of module paths"
        )
    options = getattr(hyperparameter, "sequence", None) or getattr(hyperparameter, "choices", None)
    if options is not None:
        options = [_plain(option) for option in options]
        whole = all(isinstance(option, int) and not isinstance(option, bool) for option in options)
        if whole and len(options) > 2 and options == list(range(options[0], options[0] + len(options))):
            return f"an integer from {options[0]} to {options[-1]}"
        return f"one of {_listed(options)}"
    if isinstance(hyperparameter, (UniformFloatHyperparameter, UniformIntegerHyperparameter)):
        kind = "a number" if isinstance(hyperparameter, UniformFloatHyperparameter) else "an integer"
        return f"{kind} from {_plain(hyperparameter.lower)!r} to {_plain(hyperparameter.upper)!r}"
    if hasattr(hyperparameter, "value"):  # a constant
        return f"only {_plain(hyperparameter.value)!r}"
    return "the values its declaration allows"


def _is_torch_device(value: Any) -> bool:
    import torch

    return isinstance(value, torch.device)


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
    raise ValueError(
        f"{value!r} is not a legal value of {hyperparameter.name!r}, which takes {legal_values(hyperparameter)}."
    )


class SmashConfig:
    """One chosen algorithm (or None) per algorithm group and the chosen values of hyperparameters.

    Keys are group names (value: an algorithm name or None) and full hyperparameter names
    ``<algorithm_name>_<short name>`` of the registered algorithms (value: the configured value, the
    declared default until one is set). Values are checked against their declarations and handed
    out as plain Python values.
    """

    def __init__(
        self,
        *args: Any,
        cache_dir: str | os.PathLike | None = None,
        device: Any = "cpu",
        space: SmashSpace | None = None,
    ) -> None:
        # Settings are keywords: a positional value is most often an algorithm name meant for a group
        # (`SmashConfig("periodic")`), which as a folder would be created silently.
        if args:
            known = (SMASH_SPACE if space is None else space).algorithms
            algorithm = known.get(args[0]) if isinstance(args[0], str) else None
            group, name = (algorithm.algorithm_group, args[0]) if algorithm is not None else ("cacher", "periodic")
            raise TypeError(
                f"SmashConfig takes its settings by keyword, not {args[0]!r} by position: give the cache folder "
                "as SmashConfig(cache_dir=...), and choose an algorithm by its group once the configuration is "
                f"made: smash_config[{group!r}] = {name!r}."
            )
        if not isinstance(device, str) and not _is_torch_device(device):
            raise TypeError(f"device must be a str or a torch.device (e.g. 'cpu', 'cuda'), not {type(device).__name__}.")
        self._space = SMASH_SPACE if space is None else space
        self._cache_dir: Path | None = None
        self._cleanup: Any = None
        self._frozen = False
        if cache_dir is not None:
            self.cache_dir = cache_dir
        self.device = device
        self._values: dict[str, Any] = {}

    @property
    def cache_dir(self) -> Path:
        """The folder algorithms write to; without one given, a temporary folder made on first use and
        removed when the configuration is dropped (or at exit)."""
        if self._cache_dir is None:
            path = Path(tempfile.mkdtemp(prefix="velto_cache_"))
            self._cleanup = weakref.finalize(self, shutil.rmtree, path, True)
            self._cache_dir = path
        return self._cache_dir

    @cache_dir.setter
    def cache_dir(self, value: str | os.PathLike) -> None:
        if not isinstance(value, (str, os.PathLike)):
            raise TypeError(f"cache_dir must be a folder path (a str or os.PathLike), not {type(value).__name__}.")
        path = Path(value)
        path.mkdir(parents=True, exist_ok=True)
        self._cache_dir = path

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        if state.pop("_cleanup", None) is not None:
            state["_cache_dir"] = None  # a copy makes its own temporary folder when it needs one
        state["_cleanup"] = None
        return state

    def frozen_copy(self) -> "SmashConfig":
        """A copy of the chosen algorithms and values that refuses changes (the record of a smash)."""
        copy = object.__new__(SmashConfig)
        copy.__dict__.update(self.__getstate__())
        copy._values = dict(self._values)
        if self._cleanup is not None:
            copy._cache_dir = self._cache_dir  # the record names the folder the smash used
        copy._frozen = True
        return copy

    @property
    def config_space(self) -> ConfigurationSpace:
        return self._space.config_space

    def _declaration(self, key: Any) -> Any:
        try:
            return self._space.hyperparameter(key)
        except (KeyError, TypeError):
            raise _unknown_key(self._space, key) from None

    def __getitem__(self, key: str) -> Any:
        if key in UNPREFIXED_KEYS:
            return getattr(self, key)
        if key in ALGORITHM_GROUPS:
            return self._values.get(key)
        hyperparameter = self._declaration(key)  # KeyError for an undeclared key
        return _plain(self._values.get(key, hyperparameter.default_value))

    def __setitem__(self, key: str, value: Any) -> None:
        if self._frozen:
            raise TypeError(
                "This configuration is the record of a smash and cannot change; change the SmashConfig you "
                "smashed with (or a copy of it) and smash again."
            )
        if key in UNPREFIXED_KEYS:
            raise ConfigKeyError(
                f"{key!r} is fixed when the configuration is made: SmashConfig({key}=...), not config[{key!r}] = ..."
            )
        value = _plain(value)
        if key in ALGORITHM_GROUPS:
            if value is not None and value not in self._space.algorithms_of(key):
                choices = ", ".join(map(repr, self._space.algorithms_of(key))) or "none registered"
                raise ValueError(
                    f"{value!r} is not a registered algorithm of the group {key!r}; its algorithms are: {choices}."
                )
            self._check_combination(key, value)
        else:
            hyperparameter = self._declaration(key)  # KeyError for an undeclared key
            value = _checked(hyperparameter, value)
        self._values[key] = value

    # The active configuration as a mapping: `dict(config)`, `config.keys()`, `config.items()`.
    def keys(self) -> list[str]:
        return list(self._configuration)

    def __iter__(self) -> Iterator[str]:
        return iter(self._configuration)

    def items(self) -> list[tuple[str, Any]]:
        return list(self._configuration.items())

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

    # What is attached to the configuration (kept by `flush_configuration`), and the saving flag.
    datamodule: Any = None
    tokenizer: Any = None
    processor: Any = None
    _prepare_saving: bool = False
    # The batch size of the recoverers' loaders; an algorithm applied earlier may fix it.
    batch_size: int = 1
    _batch_size_locked: bool = False

    def lock_batch_size(self) -> None:
        """Fixes `batch_size`: an algorithm applied earlier depends on it."""
        self._batch_size_locked = True

    def is_batch_size_locked(self) -> bool:
        return self._batch_size_locked

    @property
    def data(self) -> Any:
        """The attached data module (`datamodule`), as the recoverers read it."""
        return self.datamodule

    @data.setter
    def data(self, value: Any) -> None:
        self.datamodule = value

    def _data_module(self) -> Any:
        if self.datamodule is None:
            raise ValueError("No data is attached to this configuration: attach a data module first (`add_data`).")
        return self.datamodule

    def train_dataloader(self, **kwargs: Any) -> Any:
        """The attached data module's training loader, batched by `batch_size` unless given."""
        kwargs.setdefault("batch_size", self.batch_size)
        return self._data_module().train_dataloader(**kwargs)

    def val_dataloader(self, **kwargs: Any) -> Any:
        """The attached data module's validation loader, batched by `batch_size` unless given."""
        kwargs.setdefault("batch_size", self.batch_size)
        return self._data_module().val_dataloader(**kwargs)

    def _refuse_if_frozen(self) -> None:
        if self._frozen:
            raise TypeError("This configuration is the record of a smash and cannot change.")

    def _check_combination(self, group: str, algorithm: str | None) -> None:
        """`ForbiddenValueError` when `algorithm` does not combine with one chosen in another group."""
        if algorithm is None:
            return
        for other in ALGORITHM_GROUPS:
            chosen = self._values.get(other)
            if other != group and chosen is not None and not self._space.combinable(algorithm, chosen):
                raise ForbiddenValueError(
                    f"{algorithm!r} ({group}) cannot be combined with {chosen!r} ({other})."
                )

    def load_dict(self, mapping: Mapping[str, Any]) -> None:
        """Set the mapping's entries, in its order; other keys keep their values.

        A refused entry (an illegal value, an undeclared key, a forbidden combination) raises
        `ValueError` and leaves the configuration as it was.
        """
        previous = dict(self._values)
        try:
            for key, value in mapping.items():
                try:
                    self[key] = value
                except KeyError as error:
                    raise ValueError(f"{key!r} is not a key of the configuration.") from error
        except BaseException:
            self._values = previous
            raise

    def flush_configuration(self) -> None:
        """Clear every algorithm choice and hyperparameter value; attachments stay."""
        self._refuse_if_frozen()
        self._values = {}

    def reset_cache_dir(self) -> None:
        """Point `cache_dir` at a fresh temporary folder, removed like the first one when the
        configuration is dropped; the previous folder is left as it is."""
        self._refuse_if_frozen()
        self._cache_dir = None
        self.cache_dir  # noqa: B018 - makes the folder

    def save_to_json(self, folder: str | Path) -> None:
        """Write the active configuration to "smash_config.json" in the existing `folder`, and an attached
        tokenizer and processor into its subfolders "tokenizer" and "processor"."""
        values = {key: self[key] for key in self._configuration}
        with open(Path(folder) / "smash_config.json", "w", encoding="utf-8") as file:
            json.dump({"configuration": values, "device": str(self.device)}, file, indent=2)
        for name in ("tokenizer", "processor"):
            attached = getattr(self, name)
            if attached is not None:
                attached.save_pretrained(str(Path(folder) / name))

    def add_data(self, *args: Any, **kwargs: Any) -> None:
        """Attach data: a `VeltoDataModule`, or the arguments to build one."""
        from velto.data.datamodule import VeltoDataModule

        self.datamodule = VeltoDataModule.from_arguments(*args, **kwargs)

    def add_tokenizer(self, tokenizer: Any) -> None:
        self.tokenizer = tokenizer

    def add_processor(self, processor: Any) -> None:
        self.processor = processor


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
