"""Stand-in for the host framework's algorithm registry and the configuration space built from it.

Each algorithm group is a categorical over None and the names of the group's registered
algorithms. Each algorithm's hyperparameters are registered under ``<algorithm_name>_<short name>``
and are active only while their algorithm is the one chosen for its group.
"""

from __future__ import annotations

import copy
from typing import Any

from ConfigSpace import CategoricalHyperparameter, ConfigurationSpace, EqualsCondition

# The algorithm groups, in the order in which the host applies them.
ALGORITHM_GROUPS = [
    "factorizer",
    "pruner",
    "quantizer",
    "distiller",
    "kernel",
    "recoverer",
    "cacher",
    "resampler",
    "distributer",
    "enhancer",
    "decoder",
    "compiler",
]


class SmashSpace:
    """Registered algorithms (one instance each) and their prefixed hyperparameter declarations."""

    def __init__(self) -> None:
        self.algorithms: dict[str, Any] = {}
        # full hyperparameter name -> (owning algorithm name, declaration under the full name)
        self._hyperparameters: dict[str, tuple[str, Any]] = {}
        self._config_space: ConfigurationSpace | None = None

    def register_algorithm(self, algorithm: Any) -> Any:
        """Register an algorithm class (built here without arguments) or instance; return it.

        Registering a name again replaces the earlier algorithm of that name.
        """
        if isinstance(algorithm, type):
            algorithm = algorithm()
        name, group = algorithm.algorithm_name, algorithm.algorithm_group
        if group not in ALGORITHM_GROUPS:
            raise ValueError(f"Algorithm {name!r} names the unknown algorithm group {group!r}.")
        declared = {}
        for hyperparameter in algorithm.get_hyperparameters():
            prefixed = copy.deepcopy(hyperparameter)
            prefixed.name = f"{name}_{hyperparameter.name}"
            if prefixed.name in declared or prefixed.name in ALGORITHM_GROUPS:
                raise ValueError(f"Algorithm {name!r} declares {hyperparameter.name!r} twice.")
            declared[prefixed.name] = (name, prefixed)
        clashes = [
            key for key in declared if key in self._hyperparameters and self.owner(key) != name
        ]
        if clashes:
            raise ValueError(
                f"Hyperparameter {clashes[0]!r} is already registered by another algorithm."
            )

        self._forget(name)
        self.algorithms[name] = algorithm
        self._hyperparameters.update(declared)
        self._config_space = None
        return algorithm

    def _forget(self, name: str) -> None:
        self.algorithms.pop(name, None)
        for key in self.hyperparameter_names(name):
            del self._hyperparameters[key]

    def algorithms_of(self, group: str) -> list[str]:
        """Names of the registered algorithms of `group`, in registration order."""
        return [name for name, a in self.algorithms.items() if a.algorithm_group == group]

    def combinable(self, first: str, second: str) -> bool:
        """Whether two registered algorithms may be chosen together: either names the other among its
        `compatible_algorithms`."""
        a, b = self.algorithms[first], self.algorithms[second]
        return second in getattr(a, "compatible_algorithms", {}).get(
            b.algorithm_group, []
        ) or first in getattr(b, "compatible_algorithms", {}).get(a.algorithm_group, [])

    def hyperparameter_names(self, algorithm_name: str) -> list[str]:
        """Full names of an algorithm's hyperparameters, in declaration order."""
        return [key for key, (owner, _) in self._hyperparameters.items() if owner == algorithm_name]

    def hyperparameter(self, name: str) -> Any:
        """The declaration registered under the full `name`; `KeyError` if there is none."""
        return self._hyperparameters[name][1]

    def owner(self, name: str) -> str:
        """The algorithm that declared the full hyperparameter `name`."""
        return self._hyperparameters[name][0]

    def __reduce_ex__(self, protocol: Any) -> Any:
        # The host's registry is referred to by name, not copied: a copied or unpickled configuration
        # keeps using the live algorithms.
        if self is SMASH_SPACE:
            return "SMASH_SPACE"
        return super().__reduce_ex__(protocol)

    @property
    def config_space(self) -> ConfigurationSpace:
        """The configuration space of all registered algorithms, rebuilt after each registration."""
        if self._config_space is None:
            space = ConfigurationSpace()
            groups = {
                group: CategoricalHyperparameter(
                    group, choices=[None, *self.algorithms_of(group)], default_value=None
                )
                for group in ALGORITHM_GROUPS
            }
            space.add(list(groups.values()))
            for owner, hyperparameter in self._hyperparameters.values():
                group = groups[self.algorithms[owner].algorithm_group]
                space.add([hyperparameter, EqualsCondition(hyperparameter, group, owner)])
            self._config_space = space
        return self._config_space


# The host's own registry; a `SmashConfig` uses it unless it is given another one.
SMASH_SPACE = SmashSpace()


def _register_host_algorithms() -> None:
    from velto.algorithms.compilation import TorchCompileCompiler

    SMASH_SPACE.register_algorithm(TorchCompileCompiler)


_register_host_algorithms()
