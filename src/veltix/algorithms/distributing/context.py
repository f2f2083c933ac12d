"""Stand-in for the ring-attention context of the distributing algorithms.

While a `RingDistributedContext` is entered, `torch.nn.functional.scaled_dot_product_attention` (which
diffusers' attention backends look up at every call) runs torch's ring attention over the process
group of the mesh: each rank holds its own slice of the queries, keys and values along the sequence,
the key/value slices travel around the ring, and every query attends to the keys and values of all
ranks. Calls with a mask, dropout or causal masking go to the original function. The original is put
back on exit, also when the body raised.
"""

from __future__ import annotations

from types import TracebackType
from typing import Any

import torch

try:  # torch's experimental context-parallel attention; missing from some builds
    from torch.distributed.tensor.experimental import _attention
except ImportError:  # pragma: no cover - not on the pinned torch
    _attention = None

# Sequence axis of the (batch, heads, sequence, head_dim) tensors scaled_dot_product_attention takes.
SEQ_DIM = 2


def _attention_op(device: torch.device) -> Any:
    if device.type == "cpu":
        return torch.ops.aten._scaled_dot_product_flash_attention_for_cpu
    return torch.ops.aten._scaled_dot_product_flash_attention


class RingDistributedContext:
    """Attention computed inside covers the keys and values of every rank of `mesh`."""

    def __init__(self, mesh: Any, smash_config: Any) -> None:
        self.mesh = mesh
        self.smash_config = smash_config
        self._original: Any = None

    def __enter__(self) -> "RingDistributedContext":
        original = torch.nn.functional.scaled_dot_product_attention
        group = self.mesh.get_group()

        def ring_attention(
            query: torch.Tensor,
            key: torch.Tensor,
            value: torch.Tensor,
            attn_mask: torch.Tensor | None = None,
            dropout_p: float = 0.0,
            is_causal: bool = False,
            scale: float | None = None,
            enable_gqa: bool = False,
        ) -> torch.Tensor:
            if attn_mask is not None or dropout_p or is_causal:
                return original(
                    query, key, value, attn_mask=attn_mask, dropout_p=dropout_p,
                    is_causal=is_causal, scale=scale, enable_gqa=enable_gqa,
                )
            out = _attention._templated_ring_attention(
                group, SEQ_DIM, _attention_op(query.device), query, key, value,
                is_causal=False, scale=scale,
            )[0]
            return out.to(query.dtype)

        self._original = original
        torch.nn.functional.scaled_dot_product_attention = ring_attention
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        torch.nn.functional.scaled_dot_product_attention = self._original
        self._original = None
