"""Stand-in for the sibling recovery utilities shared by the recoverers and finetuners."""

from __future__ import annotations

from typing import Any

import torch


def get_trainable_parameters(x: Any) -> list[torch.nn.Parameter]:
    """The parameters of a module, or of every module of a pipeline, whose `requires_grad` is true."""
    if isinstance(x, torch.nn.Module):
        modules = [x]
    else:
        components = getattr(x, "components", None) or {}
        modules = [c for c in components.values() if isinstance(c, torch.nn.Module)]
    return [p for module in modules for p in module.parameters() if p.requires_grad]
