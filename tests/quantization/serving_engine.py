"""The serving engine's side of loading a layer with a quantization method, as the tests drive it.

The engine builds a linear layer per tensor-parallel rank; the layer asks the quantization config for
its method and lets the method create its parameters, with the layer's newer weight loader. The model
loader then hands every checkpoint tensor to the loader of the parameter of its name (with the
sub-matrix's index for merged layers), and finally the method converts the loaded parameters. The two
layer kinds here load and cut tensors as the engine's merged column-parallel and row-parallel layers do.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator

import torch
from vllm import distributed
from vllm.model_executor.layers.linear import LinearBase


@contextlib.contextmanager
def tensor_parallel(rank: int, world_size: int) -> Iterator[None]:
    """This process is `rank` of `world_size` while layers are built."""
    saved = distributed.get_tensor_model_parallel_rank, distributed.get_tensor_model_parallel_world_size
    distributed.get_tensor_model_parallel_rank = lambda: rank
    distributed.get_tensor_model_parallel_world_size = lambda: world_size
    try:
        yield
    finally:
        distributed.get_tensor_model_parallel_rank, distributed.get_tensor_model_parallel_world_size = saved


class MergedColumnParallelLinear(LinearBase):
    """Sub-matrices stacked along the outputs (gate and up projections); each is split over the ranks."""

    def __init__(self, input_size, output_sizes, quant_config, prefix="", params_dtype=torch.bfloat16):
        super().__init__(input_size, sum(output_sizes), params_dtype=params_dtype,
                         quant_config=quant_config, prefix=prefix)
        self.output_sizes = list(output_sizes)
        self.quant_method.create_weights(
            self, input_size, [size // self.tp_size for size in output_sizes], input_size,
            sum(output_sizes), params_dtype, weight_loader=self.weight_loader_v2,
        )

    def weight_loader_v2(self, param, loaded_weight, loaded_shard_id):
        shard_offset = sum(self.output_sizes[:loaded_shard_id]) // self.tp_size
        shard_size = self.output_sizes[loaded_shard_id] // self.tp_size
        param.load_merged_column_weight(
            loaded_weight=loaded_weight, shard_id=loaded_shard_id, shard_offset=shard_offset,
            shard_size=shard_size, tp_rank=self.tp_rank,
        )


class RowParallelLinear(LinearBase):
    """Inputs split over the ranks; the ranks' outputs are summed, the bias added once."""

    def __init__(self, input_size, output_size, quant_config, prefix="", params_dtype=torch.bfloat16):
        super().__init__(input_size, output_size, params_dtype=params_dtype,
                         quant_config=quant_config, prefix=prefix)
        self.quant_method.create_weights(
            self, input_size // self.tp_size, [output_size], input_size, output_size, params_dtype,
            weight_loader=self.weight_loader_v2,
        )

    def weight_loader_v2(self, param, loaded_weight):
        if len(loaded_weight.shape) == 0:  # scalars on disk
            loaded_weight = loaded_weight.reshape(1)
        param.load_row_parallel_weight(loaded_weight=loaded_weight)


def load_checkpoint(layer, state_dict, shard_id=None):
    """Every checkpoint tensor to the loader of the layer's parameter of that name (the engine keeps
    biases in parameters of its own)."""
    params = dict(layer.named_parameters())
    for name, tensor in state_dict.items():
        if name == "bias":
            continue
        param = params[name]
        if shard_id is None:
            param.weight_loader(param, tensor)
        else:
            param.weight_loader(param, tensor, shard_id)


def hqq_quantized(weight, bias=None, group_size=64, axis=1, nbits=4):
    """`weight` (out, in) quantized by hqq (to 4 bits unless `nbits` says otherwise): (its checkpoint entries,
    the weight hqq's dequantization gives, in float32)."""
    from hqq.core.quantize import BaseQuantizeConfig, HQQLinear

    linear = torch.nn.Linear(weight.shape[1], weight.shape[0], bias=bias is not None)
    with torch.no_grad():
        linear.weight.copy_(weight)
        if bias is not None:
            linear.bias.copy_(bias)
    quantized = HQQLinear(linear, BaseQuantizeConfig(nbits=nbits, group_size=group_size, axis=axis), device="cpu")
    return quantized.state_dict(), quantized.dequantize().float()


def hqq_checkpoint(out_features, in_features, seed, group_size=64, axis=1, nbits=4):
    """A random linear layer quantized by hqq (to 4 bits unless `nbits` says otherwise): (its checkpoint
    entries, the weight hqq's dequantization gives in float32, the bias)."""
    generator = torch.Generator().manual_seed(seed)
    weight = torch.randn(out_features, in_features, generator=generator) * 0.05
    bias = torch.randn(out_features, generator=generator) * 0.1
    state, dequantized = hqq_quantized(weight, bias, group_size, axis, nbits)
    return state, dequantized, bias


def processed_layers(world_size, build, load):
    """One layer per rank: built as that rank, loaded from the checkpoint, converted by its method."""
    layers = []
    for rank in range(world_size):
        with tensor_parallel(rank, world_size):
            layer = build()
        load(layer)
        layer.quant_method.process_weights_after_loading(layer)
        layers.append(layer)
    return layers


def merged_layers(config, input_size, output_sizes, checkpoints, world_size, params_dtype=torch.bfloat16):
    """Merged layers from one checkpoint per sub-matrix."""

    def load(layer):
        for shard_id, state in enumerate(checkpoints):
            load_checkpoint(layer, state, shard_id)

    return processed_layers(
        world_size,
        lambda: MergedColumnParallelLinear(input_size, output_sizes, config, "model.layers.0.mlp.gate_up_proj",
                                           params_dtype),
        load,
    )


def row_layers(config, state, input_size, output_size, world_size, params_dtype=torch.bfloat16):
    """Row-parallel layers from one checkpoint."""
    return processed_layers(
        world_size,
        lambda: RowParallelLinear(input_size, output_size, config, "model.layers.0.mlp.down_proj", params_dtype),
        lambda layer: load_checkpoint(layer, state),
    )
