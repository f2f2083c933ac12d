"""The HQQ serving method driven as the engine drives it: create the weights, load hqq's checkpoint
tensors across tensor-parallel ranks, convert them, run the layer on the int4 kernel."""

import math

import pytest
import torch
from serving_engine import (
    MergedColumnParallelLinear,
    RowParallelLinear,
    hqq_checkpoint,
    hqq_quantized,
    load_checkpoint,
    merged_layers,
    row_layers,
    tensor_parallel,
)
from vllm.model_executor.layers.linear import LinearBase

from veltix.algorithms.quantization.vllm.hqq_int4_serving import (
    HQQEmptyParameter,
    HqqVeltoConfig,
    HqqVeltoMethod,
    HQQweightParameter,
    HQQZeroScaleParameter,
    error_loader,
)

METADATA = ["axis", "channel_wise", "compute_dtype", "encoded_state_dict", "group_size", "nbits", "offload_meta",
            "optimize", "packing", "quant_scale", "quant_zero", "round_zero", "shape", "stores_quant_config",
            "unpack_view_dtype", "view_as_float"]
K = 256


def relative_error(y, reference):
    return ((y.float() - reference).norm() / reference.norm()).item()


@pytest.fixture(scope="module")
def row_checkpoint():
    return hqq_checkpoint(48, K, seed=0)


@pytest.fixture(scope="module")
def merged_checkpoints():
    return [hqq_checkpoint(64, K, seed=1), hqq_checkpoint(32, K, seed=2)]


@pytest.fixture(scope="module", params=[1, 2], ids=["1 rank", "2 ranks"])
def world_size(request):
    return request.param


@pytest.fixture(scope="module")
def row(row_checkpoint, world_size):
    state, _, _ = row_checkpoint
    return row_layers(HqqVeltoConfig(), state, K, 48, world_size)


@pytest.fixture(scope="module")
def merged(merged_checkpoints, world_size):
    return merged_layers(HqqVeltoConfig(), K, [64, 32], [state for state, _, _ in merged_checkpoints], world_size)


INPUTS = [
    pytest.param(torch.bfloat16, (5,), id="bf16 2-D"),
    pytest.param(torch.float32, (2, 3), id="fp32 3-D"),
    pytest.param(torch.float16, (), id="fp16 1-D"),
]


@pytest.mark.parametrize("dtype, batch", INPUTS)
def test_row_parallel_layer_matches_the_dequantized_weight(row, row_checkpoint, dtype, batch):
    _, weight, bias = row_checkpoint
    x = torch.randn(*batch, K, generator=torch.Generator().manual_seed(3)).to(dtype)
    parts = x.chunk(len(row), dim=-1)
    # Each rank holds its share of the inputs; the ranks' outputs are summed, the bias added on one.
    y = sum(layer.quant_method.apply(layer, part, bias if rank == 0 else None)
            for rank, (layer, part) in enumerate(zip(row, parts)))
    assert y.dtype == dtype
    assert y.shape == ((*batch, 48) if batch else (1, 48))  # one token comes back as a batch of one
    assert relative_error(y, x.float() @ weight.T + bias) < 1e-2


@pytest.mark.parametrize("dtype, batch", INPUTS)
def test_merged_layer_matches_each_sub_matrix(merged, merged_checkpoints, dtype, batch):
    x = torch.randn(*batch, K, generator=torch.Generator().manual_seed(4)).to(dtype)
    ranks = len(merged)
    outputs = [layer.quant_method.apply(layer, x) for layer in merged]
    assert all(y.shape == ((*batch, 96 // ranks) if batch else (1, 96 // ranks)) for y in outputs)
    # Each rank holds its share of both sub-matrices, side by side.
    start = 0
    for size, (_, weight, _) in zip([64, 32], merged_checkpoints):
        share = size // ranks
        y = torch.cat([out[..., start:start + share] for out in outputs], dim=-1)
        assert y.dtype == dtype and relative_error(y, x.float() @ weight.T) < 1e-2
        start += share


def test_parameters_and_kernel_tensors_after_processing(merged, world_size):
    layer = merged[-1]
    method, n_p = layer.quant_method, 96 // world_size
    assert (method.input_size_per_partition, method.output_size_per_partition, method.scales_and_zp_size) == (
        K, n_p, 4)
    names = [name for name, _ in layer.named_parameters()]
    assert names == ["W_q", "zero", "scale", *METADATA]
    assert type(layer.W_q) is HQQweightParameter and layer.W_q.shape == (K // 8, n_p)
    assert layer.W_q.dtype == torch.int32
    for name in ("zero", "scale"):
        parameter = getattr(layer, name)
        assert type(parameter) is HQQZeroScaleParameter and parameter.shape == (n_p, 4)
        assert parameter.dtype == torch.bfloat16
    assert all(type(getattr(layer, name)) is HQQEmptyParameter and getattr(layer, name).shape == (0,)
               for name in METADATA)
    kernel = layer.scales_and_zeros_for_kernel
    assert kernel.shape == (4, n_p, 2) and kernel.dtype == torch.bfloat16 and kernel.is_contiguous()
    assert layer.kernel_weight_for_apply.is_contiguous()

    # Converting again gives the same kernel tensors.
    weight, scales = layer.kernel_weight_for_apply, kernel
    method.process_weights_after_loading(layer)
    assert torch.equal(layer.kernel_weight_for_apply, weight) and torch.equal(layer.scales_and_zeros_for_kernel, scales)


def test_bias_is_added_in_the_input_dtype(row):
    layer = row[0]
    x = torch.randn(2, 5, K // len(row)).half()
    bias = torch.randn(48, dtype=torch.float64)
    plain = layer.quant_method.apply(layer, x)
    assert torch.equal(layer.quant_method.apply(layer, x, bias), plain + bias.half())


class Layer(LinearBase):
    def __init__(self):
        super().__init__(K, 48)


def created(input_size=K, sizes=(48,), config=None, params_dtype=torch.float16, **extra):
    layer = Layer()
    method = HqqVeltoMethod(config or HqqVeltoConfig())
    method.create_weights(layer, input_size, list(sizes), input_size, sum(sizes), params_dtype, **extra)
    return layer, method


def test_created_weights_share_the_engine_loader_or_refuse_loading():
    def loader(param, loaded_weight):
        pass

    layer, method = created(sizes=(16, 32), weight_loader=loader, other="ignored")
    assert method.output_size_per_partition == 48
    assert all(parameter.weight_loader is loader for parameter in layer.parameters())
    assert layer.zero.dtype == torch.float16 and layer.zero.shape == (48, 4)
    assert layer.W_q.shape == (K // 8, 48) and layer.W_q.input_shape == K and layer.W_q.output_shape == 48

    layer, _ = created()
    assert all(parameter.weight_loader is error_loader for parameter in layer.parameters())
    for name in ("W_q", "scale", "nbits"):
        parameter = getattr(layer, name)
        with pytest.raises(ValueError, match="^No loader provided for HQQ parameter!$"):
            parameter.weight_loader(parameter, torch.zeros(1))
    with pytest.raises(ValueError, match="No loader provided for HQQ parameter!"):
        error_loader(param=None, loaded_weight=None)


def words(*fields):
    """One int32 word per list of eight 4-bit fields, the first the least significant."""
    value = sum(field << (4 * i) for i, field in enumerate(fields))
    return value - (1 << 32) if value >= 1 << 31 else value


def test_gptq_words_unpack_field_by_field_whatever_the_sign_bit(monkeypatch):
    layer, method = created(input_size=16, sizes=(16,), config=HqqVeltoConfig(group_size=16))
    layer.W_q.data.zero_()
    layer.W_q.data[0, 0] = words(0, 1, 2, 3, 4, 5, 6, 7)
    layer.W_q.data[1, 1] = words(0, 0, 0, 0, 0, 0, 0, 15)  # a negative int32
    seen = []

    class Seen(Exception):
        pass

    def spy(w_q_original_hqq_int_wt_form, *args):
        seen.append(w_q_original_hqq_int_wt_form)
        raise Seen

    monkeypatch.setattr(method, "_transform_hqq_to_torch_kernel_params", spy)  # found through the instance
    with pytest.raises(Seen):
        method.process_weights_after_loading(layer)
    (unpacked,) = seen  # (N, K): input k of output n
    assert unpacked.dtype == torch.int32 and unpacked.shape == (16, 16)
    assert unpacked[0, :8].tolist() == list(range(8)) and unpacked[0, 8:].tolist() == [0] * 8
    assert unpacked[1, :15].tolist() == [0] * 15 and unpacked[1, 15].item() == 15


def test_conversion_to_the_kernel_conventions():
    method = HqqVeltoMethod(HqqVeltoConfig(group_size=2))
    # Values 1, 2, 3, 4 and out-of-range -3, 20 with scale 0.5 and zero 3 in each group of 2.
    weight = torch.tensor([[1, 2, 3, 4], [-3, 20, 0, 15]], dtype=torch.int32)
    scales = torch.full((2, 2), 0.5)
    zeros = torch.full((2, 2), 3.0)
    packed, kernel_scales, kernel_zeros = method._transform_hqq_to_torch_kernel_params(
        weight, scales, zeros, target_compute_dtype=torch.bfloat16, target_device=torch.device("cpu"))
    assert packed.dtype == torch.uint8 and packed.tolist() == [[0x12, 0x34], [0x0F, 0x0F]]
    assert kernel_scales.dtype == torch.bfloat16 and kernel_scales.tolist() == [[0.5, 0.5], [0.5, 0.5]]
    assert kernel_zeros.tolist() == [[2.5, 2.5], [2.5, 2.5]]  # 0.5 * 8 - 3 * 0.5

    with pytest.raises(ValueError, match="^Input dimension k_in must be even for uint8 packing.$"):
        HqqVeltoMethod(HqqVeltoConfig(group_size=1))._transform_hqq_to_torch_kernel_params(
            torch.zeros(2, 3, dtype=torch.int32), torch.ones(2, 3), torch.zeros(2, 3), torch.bfloat16,
            torch.device("cpu"))


def test_an_odd_partition_attaches_nothing():
    layer, method = created(input_size=9, sizes=(16,), config=HqqVeltoConfig(group_size=3))
    for parameter in (layer.W_q, layer.zero, layer.scale):
        parameter.data.zero_()
    with pytest.raises(ValueError, match="Input dimension k_in must be even for uint8 packing."):
        method.process_weights_after_loading(layer)
    assert not hasattr(layer, "kernel_weight_for_apply") and not hasattr(layer, "scales_and_zeros_for_kernel")
    with pytest.raises(AttributeError, match="kernel_weight_for_apply"):
        method.apply(layer, torch.zeros(1, 9))


def test_ranks_are_read_when_parameters_are_made():
    with tensor_parallel(1, 2):
        layer, _ = created()
    assert (layer.W_q.tp_rank, layer.W_q.tp_size, layer.nbits.tp_rank) == (1, 2, 1)


# ---------------------------------------------------------------------------------------------
# Checkpoints that do not fit the layer


def with_entries(state, **entries):
    return {**state, **entries}


MISFITS = [
    pytest.param(
        lambda: hqq_checkpoint(48, K, seed=5, group_size=32)[0], "row",
        "HQQ checkpoint of layer 'model.layers.0.mlp.down_proj': its group_size is 32, but the configuration's is 64.",
        id="group size"),
    pytest.param(
        lambda: hqq_checkpoint(48, K, seed=5, axis=0)[0], "row",
        "HQQ checkpoint of layer 'model.layers.0.mlp.down_proj': its axis is 0, but the configuration's is 1.",
        id="axis"),
    pytest.param(  # as many values as the layer holds, another layer's
        lambda: hqq_checkpoint(128, 96, seed=5)[0], "row",
        "HQQ checkpoint of layer 'model.layers.0.mlp.down_proj': its shape is (128, 96), but the layer expects "
        "(48, 256).",
        id="shape"),
    pytest.param(
        lambda: (lambda state: with_entries(state, W_q=state["W_q"][:-2]))(hqq_checkpoint(48, K, seed=5)[0]), "row",
        "HQQ checkpoint of layer 'model.layers.0.mlp.down_proj': W_q holds 12032 4-bit values, but the layer "
        "expects 12288 (48 outputs x 256 inputs).",
        id="truncated weight"),
    pytest.param(
        lambda: (lambda state: with_entries(state, zero=state["zero"][:-1]))(hqq_checkpoint(48, K, seed=5)[0]), "2 ranks",
        "HQQ checkpoint of layer 'model.layers.0.mlp.down_proj': zero holds 191 values, but the layer expects 192 "
        "(48 outputs x 4 groups).",
        id="truncated zeros"),
    pytest.param(  # the sub-matrices in the wrong order
        lambda: [hqq_checkpoint(32, K, seed=2)[0], hqq_checkpoint(64, K, seed=1)[0]], "merged",
        "HQQ checkpoint of layer 'model.layers.0.mlp.gate_up_proj': W_q holds 8192 4-bit values, but the layer "
        "expects 16384 (64 outputs x 256 inputs).",
        id="merged sub-matrix"),
]


@pytest.mark.parametrize("checkpoint, layout, message", MISFITS)
def test_checkpoints_that_do_not_fit_the_layer_are_refused(checkpoint, layout, message):
    state = checkpoint()
    with pytest.raises(ValueError) as refused:
        if layout == "merged":
            merged_layers(HqqVeltoConfig(), K, [64, 32], state, world_size=2)
        else:
            row_layers(HqqVeltoConfig(), state, K, 48, world_size=2 if layout == "2 ranks" else 1)
    assert str(refused.value) == message


@pytest.mark.parametrize("nbits", [8, 3, 2, 1])
@pytest.mark.parametrize("layout", ["row", "merged", "nbits entry first"])
def test_checkpoints_of_another_bit_width_are_refused_naming_it(nbits, layout):
    state = hqq_checkpoint(48, K, seed=5, nbits=nbits)[0]
    if layout == "nbits entry first":
        state = {"nbits": state["nbits"], **state}
    with tensor_parallel(0, 2 if layout == "merged" else 1):
        if layout == "merged":
            layer = MergedColumnParallelLinear(K, [48], HqqVeltoConfig(), "model.layers.0.mlp.gate_up_proj")
        else:
            layer = RowParallelLinear(K, 48, HqqVeltoConfig(), "model.layers.0.mlp.down_proj")
    layer.W_q.data.fill_(-1)
    with pytest.raises(ValueError) as refused:
        load_checkpoint(layer, state, 0 if layout == "merged" else None)
    assert str(refused.value) == (
        f"HQQ checkpoint of layer '{layer.prefix}': its weights are quantized to {nbits} bits, but this method "
        "serves 4-bit weights only.")
    assert (layer.W_q.data == -1).all()  # refused before anything was repacked or copied


def test_a_weight_packed_for_another_bit_width_with_no_nbits_entry_is_refused_before_conversion():
    state = hqq_checkpoint(48, K, seed=5, nbits=2)[0]
    del state["nbits"]
    with tensor_parallel(0, 1):
        layer = RowParallelLinear(K, 48, HqqVeltoConfig(), "model.layers.0.mlp.down_proj")
    load_checkpoint(layer, state)  # nothing names the bit width
    with pytest.raises(ValueError) as refused:
        layer.quant_method.process_weights_after_loading(layer)
    assert str(refused.value) == (
        "HQQ checkpoint of layer 'model.layers.0.mlp.down_proj': W_q holds 6144 4-bit values, but the layer expects "
        "12288 (48 outputs x 256 inputs).")
    assert not hasattr(layer, "kernel_weight_for_apply")


def test_settings_of_a_checkpoint_grouped_along_the_outputs_are_refused():
    from hqq.core.quantize import BaseQuantizeConfig

    settings = {"quant_config": BaseQuantizeConfig(nbits=4, group_size=64, axis=0), "skip_modules": ["lm_head"]}
    with pytest.raises(ValueError, match="^HQQ checkpoints quantized along axis 0 cannot be served"):
        HqqVeltoConfig.from_config(settings)


# ---------------------------------------------------------------------------------------------
# Conversion to the kernel's bf16 scales and zeros


def hqq_codes(state, shape):
    """hqq's 4-bit codes of a checkpoint's weight, (out, in)."""
    packed = state["W_q"]
    return torch.cat([packed >> 4, packed & 0x0F]).reshape(shape).to(torch.int32)


def served(packed, scales, zeros, group_size):
    """What the int4 kernel serves for each weight: (q - 8) * scale + zero, in float64."""
    codes = torch.stack([packed >> 4, packed & 0x0F], dim=-1).reshape(packed.shape[0], -1).double()
    return (codes - 8) * scales.double().repeat_interleave(group_size, 1) + zeros.double().repeat_interleave(
        group_size, 1)


def hqq_formula(codes, scales, zeros, group_size):
    """hqq's dequantisation (q - z) * s of each weight, in float64."""
    per_input = [t.double().repeat_interleave(group_size, 1) for t in (zeros, scales)]
    return (codes.double() - per_input[0]) * per_input[1]


def bf16_round_trip(codes, scales, zeros, group_size):
    """The conversion done in bf16 throughout: (packed codes, scales, kernel zeros)."""
    s, z = scales.bfloat16(), zeros.bfloat16()
    s_k, z_k = s.repeat_interleave(group_size, 1), z.repeat_interleave(group_size, 1)
    requantized = (((codes.bfloat16() - z_k) * s_k - (-z_k) * s_k) / s_k).round().clamp(0, 15).to(torch.int32)
    return (requantized[:, ::2] << 4 | requantized[:, 1::2]).to(torch.uint8), s, s * 8 - z * s


def best_largest_errors(levels, scales, width=64):
    """Per group of `levels`, the smallest largest error that any bf16 zero within `width` bf16 steps of the
    group's centre reaches with the given scales, each value served by its nearest code."""
    step = scales.double().unsqueeze(-1)
    centre = ((levels.amin(-1) + levels.amax(-1)) / 2 + scales.double() / 2).bfloat16()
    candidates, below, above = [centre], centre, centre
    for _ in range(width):
        below = torch.nextafter(below, torch.full_like(below, -math.inf))
        above = torch.nextafter(above, torch.full_like(above, math.inf))
        candidates += [below, above]
    best = torch.full(centre.shape, math.inf, dtype=torch.float64)
    for zero in candidates:
        z = zero.double().unsqueeze(-1)
        codes = ((levels - z) / step + 8).round().clamp(0, 15)
        best = torch.minimum(best, ((codes - 8) * step + z - levels).abs().amax(-1))
    return best


def test_narrow_groups_get_the_best_bf16_zero_and_zero_centred_ones_stay_as_they_were():
    generator = torch.Generator().manual_seed(7)
    weight = torch.cat([
        torch.randn(16, K, generator=generator) * 0.05,  # zero-centred
        1.0 + 0.05 * torch.rand(16, K, generator=generator),  # all positive, narrow: zero points near -300
        -0.5 - 0.01 * torch.rand(16, K, generator=generator),  # all negative, narrower: near +750
    ])
    state, _ = hqq_quantized(weight)
    codes = hqq_codes(state, weight.shape)
    scales, zeros = state["scale"].reshape(48, -1), state["zero"].reshape(48, -1)  # float16, as hqq keeps them
    packed, kernel_scales, kernel_zeros = HqqVeltoMethod(HqqVeltoConfig())._transform_hqq_to_torch_kernel_params(
        codes, scales, zeros, torch.bfloat16, torch.device("cpu"))

    # Zero points inside the code range: exactly the bf16 round trip, as before.
    round_trip = bf16_round_trip(codes, scales, zeros, 64)
    assert torch.equal(kernel_scales, round_trip[1])
    assert torch.equal(packed[:16], round_trip[0][:16]) and torch.equal(kernel_zeros[:16], round_trip[2][:16])

    # The others, in quantisation steps against hqq's formula (q - z) * s in float64: no bf16 zero serves a
    # group better.
    levels = hqq_formula(codes, scales, zeros, 64).reshape(48, -1, 64)
    steps = scales.double()

    def largest_errors(kernel):
        return (served(*kernel, 64).reshape(48, -1, 64) - levels).abs().amax(-1) / steps

    errors = largest_errors((packed, kernel_scales, kernel_zeros))
    assert (errors[16:] <= best_largest_errors(levels[16:], kernel_scales[16:]) / steps[16:] + 1e-9).all()
    assert errors.max() < largest_errors(round_trip).max() / 2


# ---------------------------------------------------------------------------------------------
# What a layer loaded as the engine loads it serves, against hqq's dequantisation


def served_weight(layer, group_size=64):
    """What the layer's int4 kernel serves for each weight, (out, in), in float64: its stored codes, read back
    through the kernel with scale 1 and zero 0, times its kernel scales plus its kernel zeros."""
    scales_and_zeros = layer.scales_and_zeros_for_kernel  # (groups, out, 2)
    unit = torch.zeros_like(scales_and_zeros)
    unit[..., 0] = 1
    eye = torch.eye(scales_and_zeros.shape[0] * group_size, dtype=torch.bfloat16)
    codes = torch.ops.aten._weight_int4pack_mm(eye, layer.kernel_weight_for_apply, group_size, unit)  # q - 8
    per_input = [scales_and_zeros[..., i].T.double().repeat_interleave(group_size, 1) for i in (0, 1)]
    return codes.T.double() * per_input[0] + per_input[1]


@pytest.fixture(scope="module")
def narrow_and_centred_checkpoint():
    """hqq's checkpoint of a layer whose first 16 outputs are zero-centred and whose others lie in narrow
    all-positive (offset 1.0, spread 0.05) or all-negative ranges, with hqq's own dequantisation."""
    generator = torch.Generator().manual_seed(11)
    weight = torch.cat([
        torch.randn(16, K, generator=generator) * 0.05,
        1.0 + 0.05 * torch.rand(16, K, generator=generator),
        -0.5 - 0.01 * torch.rand(16, K, generator=generator),
    ])
    return hqq_quantized(weight)


@pytest.mark.parametrize("params_dtype", [torch.bfloat16, torch.float16], ids=["bf16", "fp16"])
def test_a_loaded_layer_serves_no_group_worse_than_the_round_trip(narrow_and_centred_checkpoint, params_dtype):
    state, dequantized = narrow_and_centred_checkpoint
    (layer,) = row_layers(HqqVeltoConfig(), state, K, 48, 1, params_dtype)
    codes = hqq_codes(state, (48, K))
    scales, zeros = layer.scale.data, layer.zero.data  # as the layer loaded them
    round_trip = bf16_round_trip(codes, scales, zeros, 64)
    got, plain = served_weight(layer), served(*round_trip, 64)

    # Zero-centred groups: the round trip's codes, scales and zeros, bit for bit.
    assert torch.equal(layer.scales_and_zeros_for_kernel[:, :16, 0], round_trip[1][:16].T)
    assert torch.equal(layer.scales_and_zeros_for_kernel[:, :16, 1], round_trip[2][:16].T)
    assert torch.equal(got[:16], plain[:16])

    steps = scales.double().repeat_interleave(64, 1)

    def errors(weight, reference):
        """Per narrow group, in quantisation steps: (largest error, mean error)."""
        error = ((weight - reference).abs() / steps)[16:].reshape(32, -1, 64)
        return error.amax(-1), error.mean(-1)

    # Against hqq's formula on what the layer holds, (q - z) * s in float64, no group is worse by either measure.
    target = hqq_formula(codes, scales, zeros, 64)
    for ours, theirs in zip(errors(got, target), errors(plain, target)):
        assert (ours <= theirs + 1e-9).all()
    # Against hqq's own dequantisation the narrow groups come much closer than with the round trip. (bf16 zero
    # points of about -300 and +750 are already 2 and 4 apart when loaded: no conversion recovers that.)
    ours, theirs = errors(got, dequantized.double()), errors(plain, dequantized.double())
    assert ours[1].mean() < 0.7 * theirs[1].mean()
    if params_dtype == torch.float16:  # the layer holds hqq's own scales and zeros
        assert (ours[0] <= theirs[0] + 1e-9).all() and (ours[1] <= theirs[1] + 1e-9).all()
