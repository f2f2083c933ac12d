"""The package's smash entry: apply the algorithms a configuration names to a model, and undo them.

Stands for the smash entry and model wrapper of the package's sibling modules.
"""

from __future__ import annotations

import logging
from typing import Any

from velto.config.smash_config import SmashConfig, SmashConfigPrefixWrapper
from velto.config.smash_space import ALGORITHM_GROUPS
from velto.engine.model_checks import is_diffusers_pipeline
from velto.logging.logger import velto_logger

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


def unsmash(model: Any) -> Any:
    """Undo, in place, what the algorithms of a smash attached to `model`: every helper is switched off
    (outermost first) and removed, so the model's callables are exactly what they were before and
    nothing of ours keeps it alive. Returns the model. Safe to call on a model that was never smashed.

    A smash changes the model's modules in place; pipelines built from another's `components` share
    them, so undo the smash of the pipeline that was smashed.
    """
    for attribute in reversed(HELPER_ATTRIBUTES):
        helper = vars(model).get(attribute)
        if helper is not None:
            helper.disable()
            delattr(model, attribute)
    return model


class VeltixModel:
    """A smashed model. Calling it calls the model through its `__call__` attribute, where the
    algorithms install their wrappers; other attributes are the model's. `smash_config` is a frozen
    copy of the configuration the smash used."""

    def __init__(self, model: Any, smash_config: SmashConfig) -> None:
        self.model = model
        self.smash_config = smash_config

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        if self.model is None:
            raise RuntimeError(
                "This smashed model was destroyed: its algorithms were undone and it no longer holds the model. "
                "Call the pipeline itself, or smash it again."
            )
        return self.model.__call__(*args, **kwargs)

    def __getattr__(self, name: str) -> Any:
        if name in ("model", "smash_config") or name.startswith("__"):
            raise AttributeError(name)
        if self.model is None:
            raise AttributeError(f"This smashed model was destroyed and has no attribute {name!r} any more.")
        return getattr(self.model, name)

    def destroy(self) -> None:
        """Undo the smash on the model (see `unsmash`) and let go of it."""
        if self.model is not None:
            unsmash(self.model)
        self.model = None


def _selected(smash_config: SmashConfig) -> list[tuple[str, Any]]:
    """(prefix, algorithm) of the configured algorithms, in the host's order of groups."""
    chosen = []
    for group in ALGORITHM_GROUPS:
        name = smash_config[group]
        if name is not None:
            # The host's own algorithms (its compilers, ...) come from the configuration's space.
            if name in VELTIX_ALGORITHMS:
                algorithm = VELTIX_ALGORITHMS[name]()
            else:
                algorithm = smash_config._space.algorithms[name]
            chosen.append((f"{name}_", algorithm))
    return chosen


class _Collect(logging.Handler):
    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.messages.append(record.getMessage())


def _why_unsupported(model: Any, logged: list[str]) -> str:
    """What the algorithm's check said, else the facts model checks look at."""
    if logged:
        return " ".join(logged)
    if not is_diffusers_pipeline(model):
        return "it is not a diffusers pipeline"
    denoisers = [name for name in ("transformer", "unet") if getattr(model, name, None) is not None]
    if not denoisers:
        return "the pipeline has neither a `transformer` nor a `unet`"
    described = ", ".join(f"`{name}` (a {type(getattr(model, name)).__name__})" for name in denoisers)
    return f"the algorithm does not support this pipeline family or its denoiser {described}"


def _check(model: Any, algorithms: list[Any]) -> None:
    for algorithm in algorithms:
        handler = _Collect()
        velto_logger.addHandler(handler)
        try:
            supported = algorithm.model_check_fn(model)
        finally:
            velto_logger.removeHandler(handler)
        if not supported:
            raise ValueError(
                f"The algorithm {algorithm.algorithm_name!r} does not support a {type(model).__name__}: "
                f"{_why_unsupported(model, handler.messages)}"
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
    (caching before resampling), each with its own view of the configuration. If an algorithm
    fails, the helpers this smash attached are undone before the error propagates.
    """
    if not isinstance(smash_config, SmashConfig):
        raise TypeError(
            f"smash_config must be a SmashConfig (from veltix import SmashConfig), not {type(smash_config).__name__}."
        )
    chosen = _selected(smash_config)
    _check(model, [algorithm for _, algorithm in chosen])
    attached_before = {attribute for attribute in HELPER_ATTRIBUTES if attribute in vars(model)}
    try:
        for prefix, algorithm in chosen:
            hook = getattr(algorithm, "_pre_smash_hook", None)
            if hook is not None:
                hook(model, SmashConfigPrefixWrapper(smash_config, prefix))
        for prefix, algorithm in chosen:
            algorithm.import_algorithm_packages()
            model = algorithm._apply(model, SmashConfigPrefixWrapper(smash_config, prefix))
    except BaseException:
        for attribute in reversed(HELPER_ATTRIBUTES):
            helper = vars(model).get(attribute)
            if attribute not in attached_before and helper is not None:
                helper.disable()
                delattr(model, attribute)
        raise
    return VeltixModel(model, smash_config.frozen_copy())
