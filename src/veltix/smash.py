"""The package's smash entry: apply the algorithms a configuration names to a model, and undo them.

Stands for the smash entry and model wrapper of the package's sibling modules.
"""

from __future__ import annotations

import logging
import warnings
import weakref
from typing import Any

from velto.config.smash_config import ALGORITHMS_REFERENCE, SmashConfig, SmashConfigPrefixWrapper
from velto.config.smash_space import ALGORITHM_GROUPS
from velto.engine.model_checks import is_diffusers_model
from velto.logging.logger import velto_logger

from veltix._native import hold_for_undo
from veltix.algorithms import HELPER_ATTRIBUTES, HELPERS
from veltix.algorithms.registry import VELTIX_ALGORITHMS

__all__ = ["HELPER_ATTRIBUTES", "VeltixModel", "smash", "unsmash"]

UNDO_FIRST_SMASH = (
    "Undo the first smash with veltix.smash.unsmash(pipe) (or destroy() on the smashed model), then smash again."
)

NOTHING_SELECTED = (
    "The configuration selects no algorithm, so smash() leaves the model as it is. Choose one per group first, "
    f"e.g. smash_config[\"cacher\"] = \"periodic\" (every algorithm: {ALGORITHMS_REFERENCE})."
)

# The smashes not undone yet, by the model's id: a weak reference to the model and the algorithm chosen
# for each group. Kept here rather than on the model, so that an undone model carries nothing of ours;
# only names are kept (a configuration's attached data may hold the model itself), so nothing here keeps
# a model alive, and an entry goes with its model.
_SMASHED: dict[int, tuple[weakref.ref, dict[str, str]]] = {}


def _remember(model: Any, smash_config: SmashConfig) -> None:
    record = {group: smash_config[group] for group in ALGORITHM_GROUPS if smash_config[group] is not None}
    if not record:
        return  # a configuration that selects nothing changed nothing: there is no smash to undo or refuse
    key = id(model)
    try:
        ref = weakref.ref(model, lambda _ref, key=key: _SMASHED.pop(key, None))
    except TypeError:
        return  # a model that cannot be weakly referenced is known by its helpers alone
    _SMASHED[key] = (ref, record)


def _record_of(model: Any) -> dict[str, str] | None:
    entry = _SMASHED.get(id(model))
    return entry[1] if entry is not None and entry[0]() is model else None


def _modules(model: Any) -> list[tuple[str, Any]]:
    """(name, module) of every torch module of a model or of a pipeline's components."""
    import torch

    if isinstance(model, torch.nn.Module):
        return list(model.named_modules())
    components = getattr(model, "components", None)
    found = []
    for name, component in (components.items() if isinstance(components, dict) else ()):
        if isinstance(component, torch.nn.Module):
            found += [(f"{name}.{inner}" if inner else name, module) for inner, module in component.named_modules()]
    return found


_ADAPTER_NAMES = {"NormAdapter": "norm", "BiasAdapter": "bias", "HeadAdapter": "head", "LoraAdapter": "LoRA"}


def _changed_in_place(model: Any, record: dict[str, str]) -> list[str]:
    """What the recorded smash changed in the model's weights and layers, which undoing cannot put back."""
    changed = []
    quantizer, recoverer = record.get("quantizer"), record.get("recoverer")
    if quantizer == "fp4":
        layers = [name for name, module in _modules(model) if type(module).__name__ == "FPQuantLinear"]
        if layers:
            shown = ", ".join(layers[:3]) + (", ..." if len(layers) > 3 else "")
            changed.append(f"{len(layers)} linear layers exchanged for FP4 layers by fp4 ({shown})")
    if recoverer in VELTIX_ALGORITHMS:
        adapters = [_ADAPTER_NAMES.get(name, name) for name in VELTIX_ALGORITHMS[recoverer]().adapters]
        listed = adapters[0] if len(adapters) == 1 else ", ".join(adapters[:-1]) + " and " + adapters[-1]
        changed.append(f"the {listed} adapters trained by {recoverer}")
    if record.get("distributer") == "ring_attn":
        changed.append("the ring-attention wrappers on the transformer and the call entry, which ring_attn installs for good")
    return changed


def _take_off_helpers(model: Any) -> None:
    """Switch every helper on the model off, outermost first, and remove it."""
    for attribute in reversed(HELPER_ATTRIBUTES):
        helper = vars(model).get(attribute)
        if helper is not None:
            helper.disable()
            delattr(model, attribute)


UNDO_WHILE_RUNNING = (
    "cannot undo a smash while its pipeline runs: its wrappers are part of the run under way, which would go on "
    "half undone. Undo it once the run has returned."
)

UNDO_WHILE_SHARED = (
    "cannot undo a smash while a call passes through its wrappers: this pipeline does not run, but another that "
    "shares its parts (built from its components, say) or a caller of those parts runs through them, and would go "
    "on half undone. Undo it once that call has returned."
)


def _hold_for_undo(model: Any) -> None:
    """Refuse the undo while the model runs in any thread (a call through one of its own wrappers, or its class's
    call `model(...)`, which reaches none of them at its entry), or while others' calls pass through its helpers'
    wrappers. Otherwise, in the same step, every wrapper of its helpers passes calls straight through until it is
    taken off, so a run that starts while the undo goes on runs plain throughout."""
    helpers = [helper for helper in (vars(model).get(attribute) for attribute in HELPER_ATTRIBUTES) if helper is not None]
    state = hold_for_undo(model, helpers)
    if state == 1:
        raise RuntimeError(UNDO_WHILE_RUNNING)
    if state == 2:
        raise RuntimeError(UNDO_WHILE_SHARED)


def _undo(model: Any, stacklevel: int) -> None:
    _hold_for_undo(model)
    _take_off_helpers(model)
    record = _record_of(model)
    if record is None:
        return
    del _SMASHED[id(model)]
    changed = _changed_in_place(model, record)
    if changed:
        warnings.warn(
            "The smash was undone, but what it changed in place stays in the model: "
            + "; ".join(changed)
            + ". Weights and layers changed in place cannot be put back: load or build the model again to start "
            "from its original weights.",
            UserWarning,
            stacklevel=stacklevel + 1,
        )


def unsmash(model: Any) -> Any:
    """Undo, in place, what the algorithms of a smash attached to `model`: every helper is switched off
    (outermost first) and removed, so the model's callables are exactly what they were before and
    nothing of ours keeps it alive. Returns the model. Safe to call on a model that was never smashed.

    What a smash changed in place (layers exchanged by a quantizer, adapters trained by a recoverer) stays
    as it is; undoing such a smash warns once, naming it. A smash changes the model's modules in place;
    pipelines built from another's `components` share them, so undo the smash of the pipeline that was
    smashed.
    """
    _undo(model, stacklevel=2)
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
        # A smash that selected nothing changed nothing: a later smash of the model is not this one's to undo.
        selected = any(self.smash_config[group] is not None for group in ALGORITHM_GROUPS)
        if self.model is not None and selected:
            _undo(self.model, stacklevel=2)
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
    if not is_diffusers_model(model):  # video pipelines included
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


def _refuse_smashed(model: Any) -> None:
    """A model smashed and not undone is refused: a second smash would stack on the first."""
    if isinstance(model, VeltixModel):
        raise ValueError(
            "This is a smashed model, as smash() returned it; smashing it again would stack a second smash on the "
            "first. " + UNDO_FIRST_SMASH
        )
    for attribute in HELPER_ATTRIBUTES:
        if getattr(model, attribute, None) is not None:
            raise ValueError(
                f"This model already carries a veltix {HELPERS[attribute]} (`{attribute}`); smashing it again would "
                "stack a second one. " + UNDO_FIRST_SMASH
            )
    record = _record_of(model)
    if record is not None:
        applied = ", ".join(record.values())
        raise ValueError(
            f"This model was smashed already ({applied}) and the smash was not undone; smashing it again would "
            "apply those algorithms a second time. " + UNDO_FIRST_SMASH
        )


def smash(model: Any, smash_config: SmashConfig) -> VeltixModel:
    """Apply the configured algorithms to `model` in place and return it wrapped.

    A model that is still smashed is refused first. A configuration that selects no algorithm changes
    nothing (with a warning) and records no smash: the search agent's draws may select nothing, and the
    model can be smashed for real afterwards. Every algorithm's model check and pairwise
    compatibility are checked next; then the recoverers' pre-smash hooks run, then each algorithm's
    `_apply` in the host's group order (caching before resampling), each with its own view of the
    configuration. If an algorithm fails, the helpers this smash attached are undone before the error
    propagates.
    """
    if not isinstance(smash_config, SmashConfig):
        raise TypeError(
            f"smash_config must be a SmashConfig (from veltix import SmashConfig), not {type(smash_config).__name__}."
        )
    _refuse_smashed(model)
    given = model
    chosen = _selected(smash_config)
    if not chosen:
        warnings.warn(NOTHING_SELECTED, UserWarning, stacklevel=2)
    _check(model, [algorithm for _, algorithm in chosen])
    applied: list[str] = []
    try:
        for prefix, algorithm in chosen:
            hook = getattr(algorithm, "_pre_smash_hook", None)
            if hook is not None:
                hook(model, SmashConfigPrefixWrapper(smash_config, prefix))
        for prefix, algorithm in chosen:
            algorithm.import_algorithm_packages()
            model = algorithm._apply(model, SmashConfigPrefixWrapper(smash_config, prefix))
            applied.append(algorithm.algorithm_name)
    except BaseException:
        # Ring attention keeps no helper attribute: its own function takes it off, first, while its wrappers
        # still sit over the cache driver that is disabled below.
        if "ring_attn" in applied:
            from veltix.algorithms.distributing.ring import undo_ring_attention

            undo_ring_attention(model)
        _take_off_helpers(model)  # all of them this smash's: a model carrying one was refused above
        raise
    for smashed in {id(given): given, id(model): model}.values():
        _remember(smashed, smash_config)
    return VeltixModel(model, smash_config.frozen_copy())
