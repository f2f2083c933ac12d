"""CPU forms of PyTorch's CUDA-only int4 operators, for the tests and benchmarks of the HQQ serving method.

torch has no CPU kernel for `aten::_convert_weight_to_int4pack` and `aten::_weight_int4pack_mm`; its CPU
twins (`..._for_cpu`) take the weight as int32 values instead of bytes, pack it into bytes, and accept
more than the CUDA kernel does. `register()` fills the CPU slots of the two operators with thin adapters
over the twins:

- packing takes the CUDA operator's input, uint8 (N, K / 2) with input 2j in the high and 2j + 1 in the
  low nibble of byte j, hands the values as int32 (N, K) to the CPU packer (which needs N % 16 == 0), and
  returns its bytes viewed as int32, (N, K / 8): like the CUDA operator, an int32 tensor whose layout
  only the product reads;
- the product first makes the CUDA kernel's checks (a 2-D, contiguous bfloat16 input; an int32 packed
  weight; a group size of 32, 64, 128 or 256), then runs the CPU kernel on the weight's bytes. Both
  kernels read a stored value q as (q - 8) * scale + zero.

Never part of the package: the tests and benchmarks register them.
"""

from __future__ import annotations

import torch

CUDA_GROUP_SIZES = (32, 64, 128, 256)

_library: torch.library.Library | None = None


def _convert_weight_to_int4pack(weight: torch.Tensor, inner_k_tiles: int) -> torch.Tensor:
    torch._check(weight.dim() == 2, lambda: "_convert_weight_to_int4pack: expected a 2-D weight")
    torch._check(
        weight.dtype == torch.uint8,
        lambda: f"_convert_weight_to_int4pack: expected a uint8 weight, got {weight.dtype}",
    )
    values = torch.stack([weight >> 4, weight & 0x0F], dim=-1).reshape(weight.shape[0], -1)
    packed = torch.ops.aten._convert_weight_to_int4pack_for_cpu(values.to(torch.int32), inner_k_tiles)
    return packed.view(torch.int32)


def _weight_int4pack_mm(
    x: torch.Tensor, weight: torch.Tensor, group_size: int, scales_and_zeros: torch.Tensor
) -> torch.Tensor:
    torch._check(x.dim() == 2, lambda: f"_weight_int4pack_mm: expected a 2-D input, got {x.dim()}-D")
    torch._check(x.is_contiguous(), lambda: "_weight_int4pack_mm: expected a contiguous input")
    torch._check(
        x.dtype == torch.bfloat16,
        lambda: f"_weight_int4pack_mm: expected a bfloat16 input, got {x.dtype}",
    )
    torch._check(
        weight.dtype == torch.int32,
        lambda: f"_weight_int4pack_mm: expected an int32 packed weight, got {weight.dtype}",
    )
    torch._check(
        group_size in CUDA_GROUP_SIZES,
        lambda: f"_weight_int4pack_mm: group size must be one of {CUDA_GROUP_SIZES}, got {group_size}",
    )
    return torch.ops.aten._weight_int4pack_mm_for_cpu(
        x, weight.view(torch.uint8), group_size, scales_and_zeros
    )


def register() -> None:
    """Registers the CPU forms once per process."""
    global _library
    if _library is None:
        library = torch.library.Library("aten", "IMPL")
        library.impl("_convert_weight_to_int4pack", _convert_weight_to_int4pack, "CPU")
        library.impl("_weight_int4pack_mm", _weight_int4pack_mm, "CPU")
        _library = library
