"""Packing of quantized integer weights."""

from __future__ import annotations

import numpy
import torch


def gptq_pack(q_w: torch.Tensor, num_bits: int, size_k: int, size_n: int) -> torch.Tensor:
    """Packs a (size_k, size_n) matrix of `num_bits`-bit values into int32 (size_k // pack, size_n).

    Row `pack * r + i` of a column lands in bits `num_bits * i` and up of element (r, n).
    """
    assert q_w.shape == (size_k, size_n)

    pack_factor = 32 // num_bits
    assert size_k % pack_factor == 0

    orig_device = q_w.device

    q_w = q_w.cpu().numpy().astype(numpy.uint32)

    q_res = numpy.zeros((size_k // pack_factor, size_n), dtype=numpy.uint32)

    i = 0
    row = 0
    while row < q_res.shape[0]:
        for j in range(i, i + pack_factor):
            q_res[row] |= q_w[j] << num_bits * (j - i)
        i += pack_factor
        row += 1

    q_res = torch.from_numpy(q_res.astype(numpy.int32)).to(orig_device)
    return q_res
