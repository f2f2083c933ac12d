"""Stand-in for the sibling adapter utilities: switching parameters between frozen and trainable, counted in parameter
elements."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

import torch


def _modules(x: Any) -> Iterator[torch.nn.Module]:
    """`x` itself if it is a module, else the module components of a pipeline."""
    if isinstance(x, torch.nn.Module):
        yield x
        return
    components = getattr(x, "components", None)
    if isinstance(components, dict):
        yield from (c for c in components.values() if isinstance(c, torch.nn.Module))


def is_trainable(param: torch.Tensor) -> bool:
    """Whether the parameter can take gradients: floating or complex (quantized integers cannot)."""
    return param.dtype.is_floating_point or param.dtype.is_complex


def freeze_parameters(x: Any) -> None:
    """Every parameter of a module, or of every module of a pipeline, stops requiring gradients."""
    for module in _modules(x):
        for param in module.parameters():
            param.requires_grad = False


def _unfreeze(params: Iterable[torch.nn.Parameter]) -> tuple[int, int]:
    activated = skipped = 0
    seen: set[int] = set()
    for param in params:
        if id(param) in seen:
            continue
        seen.add(id(param))
        if is_trainable(param):
            param.requires_grad = True
            activated += param.numel()
        else:
            skipped += param.numel()
    return activated, skipped


def unfreeze_parameters_by_name(
    model: torch.nn.Module, target_modules: tuple[str, ...] = ()
) -> tuple[int, int]:
    """Make trainable the parameters whose name holds one of the fragments; return the element
    counts (activated, skipped as untrainable)."""
    return _unfreeze(
        param
        for name, param in model.named_parameters()
        if any(fragment in name for fragment in target_modules)
    )


def unfreeze_submodules_by_class_name(
    model: torch.nn.Module, target_classes: tuple[str, ...] = ()
) -> tuple[int, int]:
    """Make trainable the parameters of the submodules whose own class name is listed; return the
    element counts (activated, skipped as untrainable)."""
    return _unfreeze(
        param
        for module in model.modules()
        if type(module).__name__ in target_classes
        for param in module.parameters()
    )
