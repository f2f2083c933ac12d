"""Stand-in for the host framework's target-modules hyperparameter: which of a model's modules an algorithm acts on."""

from __future__ import annotations

from collections.abc import Callable, Hashable, Mapping
from fnmatch import fnmatch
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


def _roots(model: Any) -> list[tuple[str | None, Any]]:
    """(attribute name, module) of each root: the model itself if it is a module, else its module
    components (a diffusers pipeline's `components`, or the object's module attributes)."""
    import torch

    if isinstance(model, torch.nn.Module):
        return [(None, model)]
    components = getattr(model, "components", None)
    if not isinstance(components, Mapping):
        components = vars(model)
    return [(name, value) for name, value in components.items() if isinstance(value, torch.nn.Module)]


def is_targeted(path: str, target_modules: dict[str, list[str]]) -> bool:
    """Whether the dotted module path matches an "include" pattern and no "exclude" pattern."""
    return any(fnmatch(path, p) for p in target_modules.get("include", ())) and not any(
        fnmatch(path, p) for p in target_modules.get("exclude", ())
    )


def map_targeted_nn_roots(
    fn: Callable[[str | None, Any, list[str]], Any], model: Any, target_modules: dict[str, list[str]]
) -> Any:
    """Call ``fn(attr_name, root, subpaths)`` once for each root module that holds targeted modules.

    A `torch.nn.Module` is its own root (`attr_name` None); a pipeline's roots are its module
    components, and patterns match their paths prefixed by the component's name ("unet.conv_in").
    `subpaths` lists the targeted modules' dotted paths below the root, in module order. Each result
    takes its root's place; the model to go on with is returned.
    """
    for attr_name, root in _roots(model):
        prefix = "" if attr_name is None else attr_name + "."
        subpaths = [
            path for path, _ in root.named_modules() if path and is_targeted(prefix + path, target_modules)
        ]
        if not subpaths:
            continue
        result = fn(attr_name, root, subpaths)
        if attr_name is None:
            model = result
        else:
            setattr(model, attr_name, result)
    return model
