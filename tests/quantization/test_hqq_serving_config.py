"""The HQQ serving method's registration, configuration and checkpoint parameters, on the engine's
stand-in."""

import logging
import subprocess
import sys
from pathlib import Path

import pytest
import torch
from vllm.model_executor.layers.linear import WEIGHT_LOADER_V2_SUPPORTED, LinearBase, UnquantizedLinearMethod
from vllm.model_executor.layers.quantization import get_quantization_config
from vllm.model_executor.layers.quantization.base_config import QuantizationConfig
from vllm.model_executor.layers.quantization.utils.quant_utils import gptq_pack
from vllm.model_executor.parameter import (
    BasevLLMParameter,
    GroupQuantScaleParameter,
    PackedvLLMParameter,
)

from veltix.algorithms.quantization.vllm.hqq_int4_serving import (
    HQQEmptyParameter,
    HqqVeltoConfig,
    HqqVeltoMethod,
    HQQweightParameter,
    HQQZeroScaleParameter,
)

PLATFORM = str(Path(__file__).resolve().parents[1] / "platform")
ONLY_4_BIT = "Only 4-bit weight quantization is supported for HQQVeltoConfig."


class Linear(LinearBase):
    def __init__(self):
        super().__init__(8, 8)


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="velto")
    return caplog


def messages(caplog):
    return [record.getMessage() for record in caplog.records if record.name == "velto"]


def settings(skip_modules=None, **params):
    return {"quant_config": {"weight_quant_params": {"nbits": 4, "group_size": 64, "axis": 1, **params}},
            "skip_modules": skip_modules}


def test_importing_registers_the_method_once():
    assert WEIGHT_LOADER_V2_SUPPORTED.count("HqqVeltoMethod") == 1
    assert get_quantization_config("hqq_velto_torchaoint4") is HqqVeltoConfig
    assert issubclass(HqqVeltoConfig, QuantizationConfig)
    assert HqqVeltoMethod.__doc__.startswith("Quantized method for vllm.")


def test_without_the_engine_the_import_names_it_and_a_retry_with_the_engine_works():
    # A fresh interpreter without the engine's stand-in on the path (only this folder's tests add it), which
    # then retries the import with the stand-in there, as a user who installs the engine would.
    script = (
        "import importlib.util, sys, traceback\n"
        "if importlib.util.find_spec('vllm'):\n"
        "    sys.exit('installed')\n"
        "try:\n"
        "    import veltix.algorithms.quantization.vllm.hqq_int4_serving\n"
        "except ImportError:\n"
        "    print(traceback.format_exc().splitlines()[-1])\n"
        f"sys.path.insert(0, {PLATFORM!r})\n"
        "from veltix.algorithms.quantization.vllm.hqq_int4_serving import HqqVeltoConfig\n"
        "from vllm.model_executor.layers.quantization import get_quantization_config\n"
        "print(get_quantization_config('hqq_velto_torchaoint4') is HqqVeltoConfig)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    if done.stderr.strip() == "installed":
        pytest.skip("vLLM is installed")
    assert done.stdout.splitlines() == ["ModuleNotFoundError: No module named 'vllm'", "True"], done.stderr


def test_defaults_and_the_initialisation_line(debug_log):
    config = HqqVeltoConfig()
    assert (config.weight_bits, config.group_size, config.axis, config.pack_factor) == (4, 64, 1, 8)
    assert config.skip_modules == [] and config.packed_modules_mapping == {}  # the base constructor ran
    assert messages(debug_log) == ["HqqVeltoConfig initialized: bits=4, group_size=64, axis=1, pack_factor=8"]


class Strs(list):
    pass


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((8,), {}, ValueError, ONLY_4_BIT),
        ((2**70,), {}, ValueError, ONLY_4_BIT),
        ((True,), {}, TypeError, "argument 'weight_bits' must be int, not bool"),
        ((), {"group_size": 64.0}, TypeError, "argument 'group_size' must be int, not float"),
        ((), {"axis": "1"}, TypeError, "argument 'axis' must be int, not str"),
        ((), {"skip_modules": ("lm_head",)}, TypeError, "argument 'skip_modules' must be list, not tuple"),
        ((), {"skip_modules": Strs()}, TypeError, "argument 'skip_modules' must be list, not Strs"),
        # Types are tested before the bit width.
        ((8, 64, 1, ("x",)), {}, TypeError, "argument 'skip_modules' must be list, not tuple"),
        # The kernels group along the input features; checkpoints grouped otherwise would serve wrong results.
        ((), {"axis": 0}, ValueError, "HQQ checkpoints quantized along axis 0 cannot be served: the int4 kernels "
                                      "read groups of consecutive input features, which is HQQ's axis 1."),
    ],
)
def test_refused_settings(args, kwargs, error, message):
    config = HqqVeltoConfig.__new__(HqqVeltoConfig)
    with pytest.raises(error) as raised:
        config.__init__(*args, **kwargs)
    assert str(raised.value) == message
    # A wrong type fails before the base constructor; a wrong bit width after it, before any field.
    assert hasattr(config, "packed_modules_mapping") == (error is ValueError)
    assert not hasattr(config, "weight_bits") and not hasattr(config, "skip_modules")


def test_from_config_takes_the_checkpoint_settings_as_they_stand():
    config = HqqVeltoConfig.from_config(settings(skip_modules=["lm_head"], group_size=128))
    assert (config.weight_bits, config.group_size, config.axis) == (4, 128, 1)
    assert config.skip_modules == ["lm_head"]
    assert HqqVeltoConfig.from_config(settings(None)).skip_modules == []

    nested_only = settings()
    del nested_only["skip_modules"]
    nested_only["quant_config"]["skip_modules"] = []
    with pytest.raises(KeyError, match="skip_modules"):
        HqqVeltoConfig.from_config(nested_only)
    with pytest.raises(KeyError, match="weight_quant_params"):
        HqqVeltoConfig.from_config({"quant_config": {}, "skip_modules": None})
    with pytest.raises(ValueError, match=r"Cannot find any of \['axis'\]"):  # the engine's lookup
        HqqVeltoConfig.from_config({"quant_config": {"weight_quant_params": {"nbits": 4, "group_size": 64}},
                                    "skip_modules": None})
    with pytest.raises(TypeError, match="argument 'weight_bits' must be int, not float"):
        HqqVeltoConfig.from_config(settings(nbits=4.0))
    with pytest.raises(ValueError, match=ONLY_4_BIT):
        HqqVeltoConfig.from_config(settings(nbits=8))
    with pytest.raises(TypeError, match="argument 'config' must be dict, not list"):
        HqqVeltoConfig.from_config([])


def test_class_operations_answer_alike_on_class_and_instance():
    for owner in (HqqVeltoConfig, HqqVeltoConfig()):
        assert owner.get_name() == "hqq_velto_torchaoint4"
        assert owner.get_min_capability() == 80
        assert owner.get_supported_act_dtypes() == [torch.bfloat16, torch.float16]
        assert owner.get_config_filenames() == ["quantize_config.json", "config.json"]
    assert HqqVeltoConfig.get_config_filenames() is not HqqVeltoConfig.get_config_filenames()


@pytest.mark.parametrize(
    "entry, skipped",
    [
        ("mlp", True),  # a middle component
        ("down_proj", True),  # the last one
        ("own_pr", True),  # part of one
        ("0.mlp", True),  # across a dot
        ("MLP", False),  # case-sensitive
        ("attn", False),
    ],
)
def test_skipping_matches_entries_as_substrings(entry, skipped):
    config = HqqVeltoConfig(skip_modules=[entry])
    assert config.is_layer_skipped("model.layers.0.mlp.down_proj") is skipped


def test_skip_list_is_the_callers_and_is_read_at_each_test():
    entries = []
    config = HqqVeltoConfig(skip_modules=entries)
    assert config.skip_modules is entries and not config.is_layer_skipped("lm_head")
    entries.append("lm_head")
    assert config.is_layer_skipped("lm_head")
    entries.append(3)  # never reached: the first hit ends the test
    assert config.is_layer_skipped("lm_head")
    with pytest.raises(TypeError):
        config.is_layer_skipped("embed")
    with pytest.raises(TypeError, match="argument 'prefix' must be str, not NoneType"):
        HqqVeltoConfig().is_layer_skipped(None)


def test_each_linear_layer_gets_a_new_method_unless_skipped(debug_log):
    config = HqqVeltoConfig(skip_modules=["lm_head"])
    debug_log.clear()
    layer = Linear()
    first, second = config.get_quant_method(layer, "model.q_proj"), config.get_quant_method(layer, "model.q_proj")
    assert type(first) is HqqVeltoMethod and first is not second and first.quant_config is config
    assert messages(debug_log) == []

    skipped = config.get_quant_method(layer, "model.lm_head")
    assert type(skipped) is UnquantizedLinearMethod
    assert messages(debug_log) == ["Skipping HQQ quantization for layer: model.lm_head"]

    assert config.get_quant_method(torch.nn.Linear(2, 2), "model.lm_head") is None
    assert len(messages(debug_log)) == 1
    with pytest.raises(TypeError, match="argument 'prefix' must be str, not int"):
        config.get_quant_method(torch.nn.Linear(2, 2), 0)

    class SkipAll(HqqVeltoConfig):
        def is_layer_skipped(self, prefix):
            return True

    assert type(SkipAll().get_quant_method(layer, "x")) is UnquantizedLinearMethod


# ---------------------------------------------------------------------------------------------
# Parameters


def weight_parameter(rows, columns, **kwargs):
    """A W_q parameter as the method creates it: int32 (K / 8, N)."""
    return HQQweightParameter(data=torch.zeros(rows, columns, dtype=torch.int32), input_dim=0, output_dim=1,
                              packed_dim=0, packed_factor=8, weight_bits=4, weight_loader=None, **kwargs)


def test_parameter_classes_and_the_weight_fields():
    assert issubclass(HQQEmptyParameter, BasevLLMParameter)
    assert issubclass(HQQweightParameter, PackedvLLMParameter)
    assert issubclass(HQQZeroScaleParameter, GroupQuantScaleParameter)
    assert type(HQQweightParameter) is type(PackedvLLMParameter)
    assert HQQEmptyParameter.__doc__.startswith("Empty HQQ parameter, will be ignored during loading.")

    w_q = weight_parameter(32, 48)
    assert (w_q.input_shape, w_q.output_shape, w_q.weight_bits) == (256, 48, 4)
    assert (w_q.packed_factor, w_q.packed_dim, w_q.marlin_tile_size, w_q.input_dim, w_q.output_dim) == (8, 0, None, 0, 1)
    with pytest.raises(TypeError, match="argument 'weight_bits' must be int, not bool"):
        HQQweightParameter(data=torch.zeros(1, 1), input_dim=0, output_dim=1, packed_dim=0, packed_factor=8,
                           weight_bits=True, weight_loader=None)


def test_unpacking_hqq_bytes():
    w_q = weight_parameter(1, 2)
    packed = torch.tensor([[0xAB, 0x3C]], dtype=torch.uint8)
    unpacked = w_q.unpack_4bit_u8(packed)
    assert unpacked.dtype == torch.uint8 and unpacked.tolist() == [[0xA, 0x3], [0xB, 0xC]]
    assert packed.tolist() == [[0xAB, 0x3C]]
    assert w_q.unpack_4bit_u8(torch.zeros(1, 5, dtype=torch.uint8)).tolist() == [[0] * 5] * 2

    w_q.weight_bits = 8
    with pytest.raises(AssertionError, match=r"^Unsupported quant bitsize \(must be 4\)$"):
        w_q.unpack_4bit_u8(packed)


def hqq_bytes(values):
    """HQQ's packing of an (2R, C) matrix of 4-bit values: high nibbles the first R rows."""
    half = values.shape[0] // 2
    return ((values[:half] << 4) | values[half:]).to(torch.uint8)


@pytest.fixture
def base_calls(monkeypatch):
    """What the engine's loaders receive: (operation, tensor, keywords)."""
    calls = []
    for cls in (PackedvLLMParameter, GroupQuantScaleParameter):
        for name in ("load_merged_column_weight", "load_qkv_weight", "load_row_parallel_weight"):
            original = getattr(cls, name)

            def spy(self, loaded_weight, _name=name, _original=original, **kwargs):
                calls.append((_name, loaded_weight, kwargs))
                return _original(self, loaded_weight, **kwargs)

            monkeypatch.setattr(cls, name, spy)
    return calls


def test_weight_loaders_repack_to_gptq_before_the_engine_cuts(base_calls):
    generator = torch.Generator().manual_seed(0)
    weight = torch.randint(0, 16, (48, 256), generator=generator, dtype=torch.uint8)  # (N, K)
    # The checkpoint's (2R, C) matrix reads, row-major, as the (N, K) weight.
    checkpoint = hqq_bytes(weight.reshape(-1, 64))  # (96, 64)
    expected = gptq_pack(weight.T.contiguous(), 4, 256, 48)

    for operation, keywords in [("load_merged_column_weight", {"shard_offset": 0, "shard_size": 48}),
                                ("load_qkv_weight", {"shard_offset": 0, "shard_size": 48, "shard_id": "q"})]:
        w_q = weight_parameter(32, 48)
        getattr(w_q, operation)(loaded_weight=checkpoint, **keywords)
        name, handed, given = base_calls[-1]
        assert name == operation and given == keywords
        assert handed.dtype == torch.int32 and handed.shape == (256 // 8, 2 * 96 * 64 // 256)
        assert torch.equal(w_q.data, expected)

    w_q = weight_parameter(32, 48)
    w_q.load_row_parallel_weight(checkpoint)
    name, handed, given = base_calls[-1]
    assert name == "load_row_parallel_weight" and given == {}
    assert handed.shape == (2 * 96 * 64 // 48 // 8, 48) and torch.equal(w_q.data, expected)


def test_zero_and_scale_loaders_reshape_to_the_parameter(base_calls):
    values = torch.arange(48 * 4, dtype=torch.float32)
    merged = HQQZeroScaleParameter(data=torch.zeros(48, 4), input_dim=1, output_dim=0, weight_loader=None)
    merged.load_merged_column_weight(values.reshape(-1, 1), shard_offset=0, shard_size=48)
    row = HQQZeroScaleParameter(data=torch.zeros(48, 4), input_dim=1, output_dim=0, weight_loader=None)
    row.load_row_parallel_weight(loaded_weight=values.reshape(-1, 1))
    assert torch.equal(merged.data, values.reshape(48, 4)) and torch.equal(row.data, values.reshape(48, 4))
    assert [call[1].shape for call in base_calls] == [(48, 4), (48, 4)]

    with pytest.raises(ValueError, match=r"^HQQ checkpoint of layer '': zero or scale holds 47 values, but the "
                                         r"layer expects 192 \(48 outputs x 4 groups\)\.$"):  # nothing copied
        row.load_row_parallel_weight(torch.ones(47))
    assert torch.equal(row.data, values.reshape(48, 4))


def test_row_loaders_take_the_tensor_alone_and_empty_parameters_keep_their_data():
    empty = HQQEmptyParameter(data=torch.empty(0), weight_loader=None)
    empty.load_merged_column_weight(torch.ones(3), shard_id=0, shard_offset=0, shard_size=3)
    empty.load_qkv_weight(loaded_weight=torch.ones(2, 2), anything="goes")
    empty.load_row_parallel_weight(torch.tensor(4))
    assert empty.shape == (0,)

    parameters = [
        empty,
        weight_parameter(1, 16),
        HQQZeroScaleParameter(data=torch.zeros(1, 1), input_dim=1, output_dim=0, weight_loader=None),
    ]
    for parameter in parameters:
        with pytest.raises(TypeError, match="unexpected keyword argument 'shard_id'"):
            parameter.load_row_parallel_weight(torch.zeros(1), shard_id=0)
