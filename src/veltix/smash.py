"""The package's smash entry: apply the algorithms a configuration names to a model."""

from __future__ import annotations

from typing import Any

from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper
from velto.config.smash_space import ALGORITHM_GROUPS

from veltix.algorithms.registry import VELTIX_ALGORITHMS

# Helpers that algorithms attach to a model, innermost first (the order in which they are applied).
HELPER_ATTRIBUTES = (
    "prompt_trim_helper",
    "step_driver",
    "flux_step_driver",
    "resampling_helper",
    "upscale_helper",
    "zipar_helper",
)


class VeltixModel:
    """A smashed model. Calling it calls the model through its `__call__` attribute, where the
    algorithms install their wrappers; other attributes are the model's."""

    def __init__(self, model: Any, smash_config: SmashConfig) -> None:
        self.model = model
        self.smash_config = smash_config

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self.model.__call__(*args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        if name in ("model", "smash_config") or name.startswith("__"):
            raise AttributeError(name)
        return getattr(self.model, name)

    def destroy(self) -> None:
        """Switch the attached helpers off (outermost first) and let go of the model."""
        for attribute in reversed(HELPER_ATTRIBUTES):
            helper = getattr(self.model, attribute, None)
            if helper is not None:
                helper.disable()
        self.model = None


def _selected(smash_config: SmashConfig) -> list[tuple[str, Any]]:
    """(prefix, algorithm) of the configured algorithms, in the host's order of groups."""
    chosen = []
    for group in ALGORITHM_GROUPS:
        name = smash_config[group]
        if name is not None:
            chosen.append((f"{name}_", VELTIX_ALGORITHMS[name]()))
    return chosen


def _check(model: Any, algorithms: list[Any]) -> None:
    for algorithm in algorithms:
        if not algorithm.model_check_fn(model):
            raise ValueError(
                f"The algorithm {algorithm.algorithm_name!r} does not support a {type(model).__name__}."
            )
    for i, first in enumerate(algorithms):
        for second in algorithms[i + 1 :]:
            if second.algorithm_name not in first.compatible_algorithms.get(
                second.algorithm_group, []
            ) and first.algorithm_name not in second.compatible_algorithms.get(
                first.algorithm_group, []
            ):
                raise ValueError(
                    f"The algorithms {first.algorithm_name!r} and {second.algorithm_name!r} "
                    "cannot be combined."
                )


def smash(model: Any, smash_config: SmashConfig) -> VeltixModel:
    """Apply the configured algorithms to `model` in place and return it wrapped.

    Every algorithm's model check and pairwise compatibility are checked first; then the
    recoverers' pre-smash hooks run, then each algorithm's `_apply` in the host's group order
    (caching before resampling), each with its own view of the configuration.
    """
    chosen = _selected(smash_config)
    _check(model, [algorithm for _, algorithm in chosen])
    for prefix, algorithm in chosen:
        hook = getattr(algorithm, "_pre_smash_hook", None)
        if hook is not None:
            hook(model, SmashConfigPrefixWrapper(smash_config, prefix))
    for prefix, algorithm in chosen:
        algorithm.import_algorithm_packages()
        model = algorithm._apply(model, SmashConfigPrefixWrapper(smash_config, prefix))
    return VeltixModel(model, smash_config)
