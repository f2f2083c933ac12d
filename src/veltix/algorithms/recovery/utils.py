"""Stand-in for the sibling recovery utilities shared by the recoverers and finetuners."""

from __future__ import annotations

import inspect
from collections.abc import Callable, Mapping
from typing import Any

import torch


def _modules(x: Any) -> list[torch.nn.Module]:
    """The module itself, or every module among a pipeline's components."""
    if isinstance(x, torch.nn.Module):
        return [x]
    components = getattr(x, "components", None) or {}
    return [c for c in components.values() if isinstance(c, torch.nn.Module)]


def get_trainable_parameters(x: Any) -> list[torch.nn.Parameter]:
    """The parameters of a module, or of every module of a pipeline, whose `requires_grad` is true."""
    return [p for module in _modules(x) for p in module.parameters() if p.requires_grad]


def get_dtype(x: Any) -> torch.dtype:
    """The dtype of the first floating-point parameter of a module or of a pipeline's modules
    (float32 for a model without any)."""
    for module in _modules(x):
        for parameter in module.parameters():
            if parameter.is_floating_point():
                return parameter.dtype
    return torch.float32


def split_defaults(defaults: Mapping[str, Any]) -> tuple[dict[str, Any], dict[str, Any]]:
    """(the entries whose values are text, the other, numeric, entries), keys unchanged."""
    strings = {key: value for key, value in defaults.items() if isinstance(value, str)}
    numbers = {key: value for key, value in defaults.items() if not isinstance(value, str)}
    return strings, numbers


def filter_kwargs(function: Callable[..., Any], kwargs: Mapping[str, Any]) -> tuple[dict[str, Any], dict[str, Any]]:
    """(the keywords that `function`'s signature accepts, the others); a `**kwargs` takes them all."""
    parameters = inspect.signature(function).parameters.values()
    if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters):
        return dict(kwargs), {}
    names = {p.name for p in parameters if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)}
    accepted = {key: value for key, value in kwargs.items() if key in names}
    rejected = {key: value for key, value in kwargs.items() if key not in names}
    return accepted, rejected
