// The serving engine's quantization method "hqq_velto_torchaoint4": loads checkpoints whose linear layers
// hold HQQ 4-bit weights, shards them over the engine's tensor-parallel ranks and runs them on PyTorch's
// int4 matrix-multiply kernel.
//
// A weight passes through three layouts. The checkpoint holds HQQ's packing (two 4-bit values per byte,
// high nibbles first); the engine's loaders cut tensors along their input or output dimension, which
// HQQ's packing does not survive, so the weight parameter repacks each checkpoint tensor to the GPTQ layout
// (eight values per int32 along the input dimension) before the engine's loader takes this rank's part.
// After loading, the method unpacks the GPTQ words, moves the zero points into the kernel's convention and
// packs the weight for the int4 kernel.
//
// Importing the module registers the method with the engine, once per process.
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "../exact_types.hpp"
#include "veltix/algorithm_class.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;
namespace vq = veltix::quantization;

namespace {

vn::Globals G;

constexpr const char* kMethodName = "hqq_velto_torchaoint4";
constexpr const char* kOnly4Bit = "Only 4-bit weight quantization is supported for HQQVeltoConfig.";
constexpr const char* kSkipping = "Skipping HQQ quantization for layer: ";
constexpr const char* kNoLoader = "No loader provided for HQQ parameter!";
constexpr const char* kUnsupportedBits = "Unsupported quant bitsize (must be 4)";
constexpr const char* kOddInput = "Input dimension k_in must be even for uint8 packing.";
constexpr const char* kAxisHead = "HQQ checkpoints quantized along axis ";
constexpr const char* kAxisTail =
    " cannot be served: the int4 kernels read groups of consecutive input features, which is HQQ's axis 1.";
// "HQQ checkpoint of layer 'model.layers.0.mlp.down_proj': its group_size is 32, but the configuration's is 64."
constexpr const char* kLayerHead = "HQQ checkpoint of layer ";
constexpr const char* kMismatchIts = "its ";
constexpr const char* kMismatchIs = " is ";
constexpr const char* kMismatchConfig = ", but the configuration's is ";
constexpr const char* kMismatchShape = ", but the layer expects ";
constexpr const char* kHolds = " holds ";
constexpr const char* kCodesTail = " 4-bit values, but the layer expects ";
constexpr const char* kValuesTail = " values, but the layer expects ";
constexpr const char* kNotBytes = " is not HQQ's packed 4-bit form (uint8) but ";
// "HQQ checkpoint of layer 'model.layers.0.mlp.down_proj': its weights are quantized to 8 bits, but this method
// serves 4-bit weights only."
constexpr const char* kBitsHead = "its weights are quantized to ";
constexpr const char* kBitsTail = " bits, but this method serves 4-bit weights only.";
// The kernel's packing keeps eight k-tiles per inner block.
constexpr long long kInnerKTiles = 8;

// HQQ's per-layer metadata: stored beside each layer's W_q, zero and scale in a checkpoint, never loaded.
constexpr const char* kIgnoreParameters[] = {
    "axis",         "channel_wise",   "compute_dtype", "encoded_state_dict", "group_size",          "nbits",
    "offload_meta", "optimize",       "packing",       "quant_scale",        "quant_zero",          "round_zero",
    "shape",        "stores_quant_config", "unpack_view_dtype", "view_as_float"};

constexpr const char* kConfigDoc =
    "Settings of a checkpoint quantized with HQQ to 4 bits, served on PyTorch's int4 kernels.\n\n"
    "Linear layers whose dotted name contains an entry of `skip_modules` stay unquantized.";
constexpr const char* kEmptyDoc =
    "Empty HQQ parameter, will be ignored during loading.\n\n"
    "This is useful for parameters that are not weights like 'axis', 'group_size', 'nbits', etc.";
constexpr const char* kWeightDoc =
    "HQQ 4-bit weight, held in the GPTQ layout: int32 of shape (input features // 8, output features).\n\n"
    "HQQ's packing does not survive the engine's sharding, so the loaders unpack each checkpoint tensor, "
    "repack it to GPTQ and only then let the base loaders cut this rank's part.";
constexpr const char* kZeroScaleDoc =
    "HQQ zero points or scales, one per output feature and group of input features: (output features, "
    "groups). The loaders bring a checkpoint tensor into that shape before the base loaders cut it.";
constexpr const char* kMethodDoc =
    "Quantized method for vllm.\n\n"
    "Loads a linear layer's HQQ 4-bit weight, zero points and scales, converts them once to the packed form "
    "of PyTorch's int4 kernel and runs every forward pass as one `_weight_int4pack_mm`.";

py::object torch() { return G[VN_NAME("torch")]; }
py::object bfloat16() { return torch().attr("bfloat16"); }

using vn::floordiv;  // a // b on Python ints (exact, with Python's rounding and errors)

// 2**bits - 1 and 2**(bits - 1), computed on Python ints.
py::object low_bits_mask(py::object bits) { return (py::int_(1) << bits) - py::int_(1); }
py::object half_range(py::object bits) { return py::int_(1) << (bits - py::int_(1)); }

py::object shape_at(py::handle tensor, py::handle dim) { return vn::getitem(tensor.attr("shape"), dim); }

// ---------------------------------------------------------------------------------------------
// Configuration

void config_init(py::handle self, vn::Int weight_bits, vn::Int group_size, vn::Int axis, py::handle skip_modules) {
    if (!skip_modules.is_none()) vq::require_list(skip_modules, "skip_modules");
    G[VN_NAME("QuantizationConfig")].attr("__init__")(self);
    if (!weight_bits.fits || weight_bits.value != 4) vn::raise(PyExc_ValueError, kOnly4Bit);
    // The loaders and the kernels group along the input features; a checkpoint grouped along the outputs
    // would load without complaint and serve wrong results.
    if (!axis.fits || axis.value != 1) vn::raise(PyExc_ValueError, kAxisHead + vn::str_of(axis.obj) + kAxisTail);

    vn::set(self, VN_NAME("weight_bits"), weight_bits.obj);
    vn::set(self, VN_NAME("group_size"), group_size.obj);
    vn::set(self, VN_NAME("axis"), axis.obj);
    vn::set(self, VN_NAME("pack_factor"), 32 / weight_bits.value);
    // The caller's list itself: changing it later changes which layers are skipped.
    vn::set(self, VN_NAME("skip_modules"),
            skip_modules.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(skip_modules));

    G[VN_NAME("velto_logger")].attr("debug")(
        py::str("HqqVeltoConfig initialized: bits=" + vn::str_of(weight_bits.obj) + ", group_size=" +
                vn::str_of(group_size.obj) + ", axis=" + vn::str_of(axis.obj) +
                ", pack_factor=" + vn::str_of(self.attr(VN_NAME("pack_factor")))));
}

py::object config_from_config(py::handle cls, py::handle config) {
    vq::require_dict(config, "config");
    py::object params = vn::getitem(vn::getitem(config, py::str("quant_config")), py::str("weight_quant_params"));
    const auto lookup = [&](const char* key) {
        py::list keys;
        keys.append(py::str(key));
        return vn::call_method(cls, VN_NAME("get_from_keys"), params, keys);
    };
    py::object bits = lookup("nbits");
    py::object group_size = lookup("group_size");
    py::object axis = lookup("axis");
    py::object skip_modules = vn::getitem(config, py::str("skip_modules"));
    return vn::call(cls, bits, group_size, axis, skip_modules);
}

bool config_is_layer_skipped(py::handle self, py::handle prefix) {
    vq::require_str(prefix, "prefix");
    for (py::handle entry : py::iter(self.attr(VN_NAME("skip_modules"))))
        if (vn::contains(prefix, entry)) return true;
    return false;
}

py::object config_get_quant_method(py::handle self, py::handle layer, py::handle prefix) {
    vq::require_str(prefix, "prefix");
    if (!vn::isinstance(layer, G[VN_NAME("LinearBase")])) return py::none();
    if (vn::truthy(vn::call_method(self, VN_NAME("is_layer_skipped"), prefix))) {
        G[VN_NAME("velto_logger")].attr("debug")(py::str(kSkipping) + py::str(prefix));
        return vn::call(G[VN_NAME("UnquantizedLinearMethod")]);
    }
    return vn::call(G[VN_NAME("HqqVeltoMethod")], self);
}

// ---------------------------------------------------------------------------------------------
// What a checkpoint hands a layer, checked before it is loaded: a tensor that merely has the right number of
// elements in total (another layer's, or one quantized with other settings) would load and serve wrong results.

// The layer's dotted name and the checkpoint entry, as `create_weights` noted them on the parameter.
std::string layer_of(py::handle param) { return vn::repr_of(py::getattr(param, "hqq_layer", py::str(""))); }
std::string entry_of(py::handle param, const char* fallback) {
    return vn::str_of(py::getattr(param, "hqq_entry", py::str(fallback)));
}

std::string misfit(py::handle param, const std::string& what) { return kLayerHead + layer_of(param) + ": " + what; }
[[noreturn]] void refuse(py::handle param, const std::string& what) { vn::raise(PyExc_ValueError, misfit(param, what)); }

py::object tp_size(py::handle param) { return py::getattr(param, "tp_size", py::int_(1)); }

// Output features of the whole sub-matrix a merged-column or qkv load hands over: this rank's share times
// the ranks, divided among the ranks that share one key or value head. None when the engine names no share.
py::object sub_matrix_outputs(py::handle param, vn::Kwargs kwargs) {
    py::handle shard_size = kwargs.get(VN_NAME("shard_size"));
    if (!shard_size || shard_size.is_none()) return py::none();
    py::object outputs = py::reinterpret_borrow<py::object>(shard_size) * tp_size(param);
    py::handle shard_id = kwargs.get(VN_NAME("shard_id"));
    py::handle replicas = kwargs.get(VN_NAME("num_heads"));
    const bool key_or_value = shard_id && (vn::compare(shard_id, py::str("k"), Py_EQ) ||
                                           vn::compare(shard_id, py::str("v"), Py_EQ));
    if (key_or_value && replicas && !replicas.is_none()) outputs = floordiv(outputs, replicas);
    return outputs;
}

// Whether `loaded_weight` holds `values` weights in one of hqq's packings for other bit widths: 8, 2 and 1 bits
// in bytes (1, 4 or 8 values each), 3 bits ten to an int32 word, the rows of groups padded to a multiple of ten.
bool packed_for_other_bits(py::handle loaded_weight, py::handle values) {
    py::object t = torch();
    py::object dtype = loaded_weight.attr("dtype");
    py::object count = loaded_weight.attr("numel")();
    if (vn::compare(dtype, t.attr("uint8"), Py_EQ)) {
        for (int per_byte : {1, 4, 8})
            if (vn::compare(count * py::int_(per_byte), values, Py_EQ)) return true;
    } else if (vn::compare(dtype, t.attr("int32"), Py_EQ) && vn::compare(loaded_weight.attr("dim")(), py::int_(0), Py_GT)) {
        py::object word_row = vn::getitem(loaded_weight.attr("shape"), -1LL);
        return vn::compare(count * py::int_(10), values, Py_GE) &&
               vn::compare((count - word_row) * py::int_(10), values, Py_LT);
    }
    return false;
}

// The packed weight: HQQ's bytes, two 4-bit values each, `outputs` x `inputs` of them. False when it is not, but
// would be in hqq's packing for another bit width: only the checkpoint's nbits entry can tell that from a weight
// of another shape, so the weight is not loaded and the mismatch waits on the parameter. The nbits entry, which
// follows W_q in hqq's checkpoints, then names the bit width, or, saying 4, raises the mismatch;
// `process_weights_after_loading` raises one that is still waiting.
bool codes_fit(py::handle param, py::handle loaded_weight, py::handle outputs, py::handle inputs) {
    py::object dtype = loaded_weight.attr("dtype");
    py::object expected = outputs.is_none() ? py::object(py::none())
                                            : py::reinterpret_borrow<py::object>(outputs) *
                                                  py::reinterpret_borrow<py::object>(inputs);
    std::string what;
    if (!vn::compare(dtype, torch().attr("uint8"), Py_EQ)) {
        what = entry_of(param, "W_q") + kNotBytes + vn::str_of(dtype) + ".";
    } else if (!outputs.is_none()) {
        py::object codes = loaded_weight.attr("numel")() * py::int_(2);
        if (!vn::compare(codes, expected, Py_EQ))
            what = entry_of(param, "W_q") + kHolds + vn::str_of(codes) + kCodesTail + vn::str_of(expected) + " (" +
                   vn::str_of(outputs) + " outputs x " + vn::str_of(inputs) + " inputs).";
    }
    if (what.empty()) return true;
    if (expected.is_none() || !packed_for_other_bits(loaded_weight, expected)) refuse(param, what);
    if (!vn::hasattr(param, VN_NAME("hqq_misfit"))) vn::set(param, VN_NAME("hqq_misfit"), py::str(misfit(param, what)));
    return false;
}

// A weight mismatch waiting on the layer's W_q (see `codes_fit`) is raised.
void raise_waiting_misfit(py::handle w_q) {
    py::object waiting = py::getattr(w_q, "hqq_misfit", py::none());
    if (!waiting.is_none()) vn::raise(PyExc_ValueError, vn::str_of(waiting));
}

// Zero points or scales: one per output feature and group.
void check_groups(py::handle param, py::handle loaded_weight, py::handle outputs, py::handle groups) {
    if (outputs.is_none()) return;
    py::object count = loaded_weight.attr("numel")();
    py::object expected = py::reinterpret_borrow<py::object>(outputs) * py::reinterpret_borrow<py::object>(groups);
    if (!vn::compare(count, expected, Py_EQ))
        refuse(param, entry_of(param, "zero or scale") + kHolds + vn::str_of(count) + kValuesTail +
                          vn::str_of(expected) + " (" + vn::str_of(outputs) + " outputs x " + vn::str_of(groups) +
                          " groups).");
}

// HQQ's per-layer settings: the bit width, group size and axis must be the configuration's, the shape the
// (sub-)matrix's the load fills. `outputs` is that matrix's output count, None for a row-parallel load.
void check_setting(py::handle param, py::handle loaded_weight, py::handle outputs, bool row) {
    py::object entry = py::getattr(param, "hqq_entry", py::none());
    if (entry.is_none()) return;
    py::object expected = param.attr("hqq_expected");
    py::object values = vn::call(torch().attr("as_tensor"), loaded_weight).attr("reshape")(-1).attr("tolist")();
    if (vn::compare(entry, py::str("shape"), Py_EQ)) {
        py::tuple partition = vn::unpack(expected, 2);  // (N_p, K_p)
        py::object wanted;
        if (row)
            wanted = py::make_tuple(partition[0], py::object(partition[1]) * tp_size(param));
        else if (!outputs.is_none())
            wanted = py::make_tuple(outputs, partition[1]);
        else
            return;
        py::tuple got = vn::as_tuple(values);
        if (!vn::compare(got, wanted, Py_EQ))
            refuse(param, std::string("its shape is ") + vn::str_of(got) + kMismatchShape + vn::str_of(wanted) + ".");
        return;
    }
    py::list wanted;
    wanted.append(expected);
    if (!vn::compare(values, wanted, Py_EQ)) {
        py::object shown = vn::length(values) == 1 ? vn::getitem(values, 0LL) : values;
        if (vn::compare(entry, py::str("nbits"), Py_EQ)) refuse(param, kBitsHead + vn::str_of(shown) + kBitsTail);
        refuse(param, kMismatchIts + vn::str_of(entry) + kMismatchIs + vn::str_of(shown) + kMismatchConfig +
                          vn::str_of(expected) + ".");
    }
    // The checkpoint's bit width is the method's: a weight that did not fit has another shape.
    if (vn::compare(entry, py::str("nbits"), Py_EQ)) raise_waiting_misfit(py::getattr(param, "hqq_weight", py::none()));
}

// ---------------------------------------------------------------------------------------------
// Parameters

void weight_init(py::handle self, vn::Int packed_factor, vn::Int packed_dim, vn::Int weight_bits, vn::Kwargs kwargs) {
    vn::call_with(G[VN_NAME("PackedvLLMParameter")].attr("__init__"),
                  py::make_tuple(self, packed_factor.obj, packed_dim.obj, py::none()), kwargs.dict());
    vn::set(self, VN_NAME("weight_bits"), weight_bits.obj);
    py::object data = self.attr(VN_NAME("data"));
    vn::set(self, VN_NAME("input_shape"),
            shape_at(data, self.attr(VN_NAME("input_dim"))) * py::reinterpret_borrow<py::object>(packed_factor.obj));
    vn::set(self, VN_NAME("output_shape"), shape_at(data, self.attr(VN_NAME("output_dim"))));
}

// High nibbles give the first R rows, low nibbles the last R rows of a (2R, C) matrix of 4-bit values.
py::object unpack_4bit_u8(py::handle self, py::handle w_q) {
    if (!vn::compare(self.attr(VN_NAME("weight_bits")), py::int_(4), Py_EQ))
        vn::raise(PyExc_AssertionError, kUnsupportedBits);
    py::tuple rc = vn::unpack(w_q.attr("shape"), 2);
    py::object rows = rc[0];
    py::object out = vn::call_kw(torch().attr("empty"), {py::make_tuple(rows * py::int_(2), rc[1])},
                                 {{VN_NAME("dtype"), torch().attr("uint8")}, {VN_NAME("device"), w_q.attr("device")}});
    py::object packed = py::reinterpret_borrow<py::object>(w_q);
    vn::setitem(out, py::slice(py::none(), rows, py::none()), (packed & py::int_(0xF0)) >> py::int_(4));
    vn::setitem(out, py::slice(rows, py::none(), py::none()), packed & py::int_(0x0F));
    return out;
}

// GPTQ words of a (rows, K) or (N, K) weight given as HQQ-packed bytes: unpack, view as the weight matrix
// with `rows` rows, transpose to (K, N), pack eight values per int32 along K.
py::object repack_to_gptq(py::handle self, py::handle loaded_weight, py::object rows, py::object columns) {
    py::object t = vn::call_method(self, VN_NAME("unpack_4bit_u8"), loaded_weight);
    t = t.attr("reshape")(rows, columns);
    t = t.attr("transpose")(1, 0);
    py::object shape = t.attr("shape");
    return vn::call(G[VN_NAME("gptq_pack")], t, self.attr(VN_NAME("weight_bits")), vn::getitem(shape, 0LL),
                    vn::getitem(shape, 1LL));
}

void weight_load_column(py::handle self, py::handle loaded_weight, vn::Kwargs kwargs, py::handle operation) {
    if (!codes_fit(self, loaded_weight, sub_matrix_outputs(self, kwargs), self.attr(VN_NAME("input_shape")))) return;
    py::object t = repack_to_gptq(self, loaded_weight, py::int_(-1), self.attr(VN_NAME("input_shape")));
    vn::call_with(G[VN_NAME("PackedvLLMParameter")].attr(operation), py::make_tuple(self, t), kwargs.dict());
}

void weight_load_row(py::handle self, py::handle loaded_weight) {
    if (!codes_fit(self, loaded_weight, self.attr(VN_NAME("output_shape")),
                   py::object(self.attr(VN_NAME("input_shape"))) * tp_size(self)))
        return;
    py::object t = repack_to_gptq(self, loaded_weight, self.attr(VN_NAME("output_shape")), py::int_(-1));
    G[VN_NAME("PackedvLLMParameter")].attr("load_row_parallel_weight")(self, t);
}

void zero_scale_load_column(py::handle self, py::handle loaded_weight, vn::Kwargs kwargs, py::handle operation) {
    py::object groups = shape_at(self.attr(VN_NAME("data")), py::int_(1));
    check_groups(self, loaded_weight, sub_matrix_outputs(self, kwargs), groups);
    py::object t = loaded_weight.attr("reshape")(-1, groups);
    vn::call_with(G[VN_NAME("GroupQuantScaleParameter")].attr(operation), py::make_tuple(self, t), kwargs.dict());
}

void zero_scale_load_row(py::handle self, py::handle loaded_weight) {
    py::object outputs = shape_at(self.attr(VN_NAME("data")), py::int_(0));
    check_groups(self, loaded_weight, outputs, shape_at(self.attr(VN_NAME("data")), py::int_(1)) * tp_size(self));
    py::object t = loaded_weight.attr("reshape")(outputs, -1);
    G[VN_NAME("GroupQuantScaleParameter")].attr("load_row_parallel_weight")(self, t);
}

// ---------------------------------------------------------------------------------------------
// Linear method

void method_create_weights(py::handle self, py::handle layer, py::handle input_size_per_partition,
                           py::handle output_partition_sizes, py::handle, py::handle, py::handle params_dtype,
                           vn::Kwargs extra_weight_attrs) {
    py::object output_size = py::int_(0);
    for (py::handle size : py::iter(output_partition_sizes)) output_size = output_size + py::reinterpret_borrow<py::object>(size);
    vn::set(self, VN_NAME("output_size_per_partition"), output_size);
    vn::set(self, VN_NAME("input_size_per_partition"), input_size_per_partition);

    py::handle given = extra_weight_attrs.get(VN_NAME("weight_loader"));
    py::object weight_loader = given ? py::reinterpret_borrow<py::object>(given) : G[VN_NAME("error_loader")];

    py::object config = self.attr(VN_NAME("quant_config"));
    vn::set(self, VN_NAME("scales_and_zp_size"), floordiv(input_size_per_partition, config.attr("group_size")));

    py::object k = self.attr(VN_NAME("input_size_per_partition"));
    py::object n = self.attr(VN_NAME("output_size_per_partition"));
    py::object empty = torch().attr("empty");
    py::object w_q = vn::call_kw(
        G[VN_NAME("HQQweightParameter")], {},
        {{VN_NAME("data"), vn::call_kw(empty, {py::make_tuple(floordiv(k, config.attr("pack_factor")), n)},
                                       {{VN_NAME("dtype"), torch().attr("int32")}})},
         {VN_NAME("input_dim"), py::int_(0)},
         {VN_NAME("output_dim"), py::int_(1)},
         {VN_NAME("packed_dim"), py::int_(0)},
         {VN_NAME("packed_factor"), config.attr("pack_factor")},
         {VN_NAME("weight_bits"), config.attr("weight_bits")},
         {VN_NAME("weight_loader"), weight_loader}});
    const auto group_parameter = [&]() {
        py::object data = vn::call_kw(empty, {py::make_tuple(n, self.attr(VN_NAME("scales_and_zp_size")))},
                                      {{VN_NAME("dtype"), params_dtype}});
        return vn::call_kw(G[VN_NAME("HQQZeroScaleParameter")], {},
                           {{VN_NAME("data"), data},
                            {VN_NAME("input_dim"), py::int_(1)},
                            {VN_NAME("output_dim"), py::int_(0)},
                            {VN_NAME("weight_loader"), weight_loader}});
    };
    py::object zero = group_parameter();
    py::object scale = group_parameter();

    // Each parameter notes its layer and entry, for the loaders' messages; the settings the layer depends on
    // also note the value it expects.
    py::object prefix = py::getattr(layer, "prefix", py::none());
    py::object layer_name = py::isinstance<py::str>(prefix) ? prefix : py::str("");
    const auto note = [&](py::handle parameter, const char* entry, py::handle expected) {
        vn::set(parameter, VN_NAME("hqq_layer"), layer_name);
        vn::set(parameter, VN_NAME("hqq_entry"), py::str(entry));
        if (expected) vn::set(parameter, VN_NAME("hqq_expected"), expected);
    };
    note(w_q, "W_q", py::handle());
    note(zero, "zero", py::handle());
    note(scale, "scale", py::handle());
    const std::pair<const char*, py::object> settings[] = {{"nbits", config.attr("weight_bits")},
                                                           {"group_size", config.attr("group_size")},
                                                           {"axis", config.attr("axis")},
                                                           {"shape", py::make_tuple(n, k)}};

    py::object register_parameter = layer.attr("register_parameter");
    register_parameter(py::str("W_q"), w_q);
    register_parameter(py::str("zero"), zero);
    register_parameter(py::str("scale"), scale);
    for (const char* name : kIgnoreParameters) {
        py::object placeholder =
            vn::call_kw(G[VN_NAME("HQQEmptyParameter")], {},
                        {{VN_NAME("data"), empty(0)}, {VN_NAME("weight_loader"), weight_loader}});
        vn::set(placeholder, VN_NAME("hqq_layer"), layer_name);
        for (const auto& [setting, expected] : settings)
            if (std::string(setting) == name) note(placeholder, setting, expected);
        if (std::string("nbits") == name) vn::set(placeholder, VN_NAME("hqq_weight"), w_q);  // see `codes_fit`
        register_parameter(py::str(name), placeholder);
    }
}

// Each of the (n_out, groups) values repeated for the group's `group_size` inputs: (n_out, k_in).
py::object expand_groups(py::handle per_group, py::handle group_size, py::handle n_out, py::handle k_in) {
    return per_group.attr("unsqueeze")(2).attr("repeat")(1, 1, group_size).attr("reshape")(n_out, k_in);
}

// Groups whose zero point lies outside the code range (weights all of one sign in a narrow range) get their
// kernel zero and codes chosen again. There the bf16 round trip moves codes by whole steps, and the kernel's
// zero, hundreds of steps away from the codes, is rounded twice. The target is hqq's dequantization of what the
// layer holds, (q - z) * s computed in float64: in bf16 that product is itself several steps off. Each
// candidate zero is one of the two bf16 values around the exact offset that centres the group, for each way
// the group's codes may shift as a whole; each code becomes the nearest one the kernel serves with that zero,
// and the candidate whose largest error in the group is smallest wins. A candidate replaces the round trip's
// result only where neither its largest nor its mean error is larger than the round trip's, so no group is
// served worse than by the plain conversion. The kernel's scale stays hqq's scale in bf16, and groups whose
// zero point lies inside the code range (zero-centred weights) keep the round trip's result, which is exact
// there to a tenth of a step.
void refine_outside_groups(py::handle codes, py::handle kernel_zeros, py::handle kernel_scales, py::handle w_q,
                           py::handle s_given, py::handle z_given, py::handle group_size, py::handle nbits,
                           py::handle compute_dtype) {
    py::object t = torch();
    py::object f64 = t.attr("float64");
    py::object maxq = low_bits_mask(py::reinterpret_borrow<py::object>(nbits));
    py::object half = half_range(py::reinterpret_borrow<py::object>(nbits));
    py::object z = py::reinterpret_borrow<py::object>(z_given);
    py::object scales = py::reinterpret_borrow<py::object>(kernel_scales);
    py::object isfinite = t.attr("isfinite");
    // (Comparisons through the tensors' methods: pybind11's operators compare to a bool.)
    py::object outside = (z.attr("lt")(0) | z.attr("gt")(maxq)) & scales.attr("gt")(0) & vn::call(isfinite, scales) &
                         vn::call(isfinite, z);
    if (!vn::truthy(outside.attr("any")())) return;

    py::tuple ng = vn::unpack(kernel_zeros.attr("shape"), 2);
    const auto grouped = [&](py::handle per_input) {
        return vn::getitem(per_input.attr("view")(ng[0], ng[1], group_size), outside);  // (M, group_size)
    };
    const auto in_f64 = [&](py::handle tensor) { return tensor.attr("to")(f64); };
    py::object q = in_f64(grouped(w_q));
    py::object so = in_f64(vn::getitem(s_given, outside)).attr("unsqueeze")(1);
    py::object zo = in_f64(vn::getitem(z_given, outside)).attr("unsqueeze")(1);
    py::object levels = (q - zo) * so;
    py::object step = in_f64(vn::getitem(kernel_scales, outside)).attr("unsqueeze")(1);

    // Largest and mean distance of what the kernel serves to the target, per group.
    const auto errors = [&](py::handle group_codes, py::handle zero) {
        py::object served = (py::reinterpret_borrow<py::object>(group_codes) - half) * step +
                            in_f64(zero).attr("unsqueeze")(1);
        py::object distance = (served - levels).attr("abs")();
        return std::pair{distance.attr("amax")(1), distance.attr("mean")(1)};
    };
    py::object best_zero = vn::getitem(kernel_zeros, outside);
    py::object best_codes = in_f64(grouped(codes));
    auto [best_error, plain_mean] = errors(best_codes, best_zero);  // the round trip's

    // How far the group's codes may shift as a whole and stay in range.
    py::object clamped = grouped(w_q).attr("clamp")(0, maxq);
    py::object down = -clamped.attr("amin")(1), up = maxq - clamped.attr("amax")(1);
    const long long lowest = vn::expect_int(down.attr("min")().attr("item")(), "shift");
    const long long highest = vn::expect_int(up.attr("max")().attr("item")(), "shift");
    std::vector<long long> shifts{0};  // nearest first: on equal errors the smaller shift stays
    for (long long d = 1; d <= std::max(-lowest, highest); ++d) {
        if (-d >= lowest) shifts.push_back(-d);
        if (d <= highest) shifts.push_back(d);
    }
    py::object where = t.attr("where"), full_like = t.attr("full_like");
    const py::float_ infinity(std::numeric_limits<double>::infinity()), minus_infinity(-std::numeric_limits<double>::infinity());
    for (long long k : shifts) {
        py::object shift = py::int_(k);
        py::object fits = down.attr("le")(shift) & up.attr("ge")(shift);
        py::object offsets = levels - (q + (shift - half)) * step;
        py::object exact = (offsets.attr("amax")(1) + offsets.attr("amin")(1)) / py::int_(2);
        py::object nearest = exact.attr("to")(compute_dtype);
        py::object nearest64 = in_f64(nearest);
        py::object beyond = vn::call(where, nearest64.attr("gt")(exact), vn::call(full_like, nearest, minus_infinity),
                                     vn::call(full_like, nearest, infinity));
        py::object other = vn::call(where, nearest64.attr("eq")(exact), nearest, vn::call(t.attr("nextafter"), nearest, beyond));
        for (py::object zero : {nearest, other}) {
            py::object served_codes = ((levels - in_f64(zero).attr("unsqueeze")(1)) / step + half)
                                          .attr("round")()
                                          .attr("clamp")(0, maxq);
            auto [largest, mean] = errors(served_codes, zero);
            py::object better = fits & largest.attr("lt")(best_error) & mean.attr("le")(plain_mean);
            best_error = vn::call(where, better, largest, best_error);
            best_zero = vn::call(where, better, zero, best_zero);
            best_codes = vn::call(where, better.attr("unsqueeze")(1), served_codes, best_codes);
        }
    }
    vn::setitem(codes.attr("view")(ng[0], ng[1], group_size), outside, best_codes.attr("to")(t.attr("int32")));
    vn::setitem(kernel_zeros, outside, best_zero);
}

py::tuple method_transform(py::handle self, py::handle w_q_original_hqq_int_wt_form, py::handle hqq_scales,
                           py::handle hqq_zeros, py::handle target_compute_dtype, py::handle target_device) {
    py::tuple nk = vn::unpack(w_q_original_hqq_int_wt_form.attr("shape"), 2);
    py::object n_out = nk[0], k_in = nk[1];
    py::object config = self.attr(VN_NAME("quant_config"));
    py::object group_size = config.attr("group_size");
    py::object nbits = config.attr("weight_bits");

    const auto to = [&](py::handle tensor, py::handle dtype) {
        return vn::call_kw(tensor.attr("to"), {}, {{VN_NAME("device"), target_device}, {VN_NAME("dtype"), dtype}});
    };
    const auto on_device = [&](py::handle tensor) {
        return vn::call_kw(tensor.attr("to"), {}, {{VN_NAME("device"), target_device}});
    };
    // Row-major (N, K): the unpacked weight arrives as a transposed view, and elementwise work on a
    // transposed operand beside contiguous ones runs several times slower.
    py::object w_q_hqq = to(w_q_original_hqq_int_wt_form, torch().attr("int32")).attr("contiguous")();
    // Scales and zeros in the precision they were given in (hqq's), and in the compute dtype.
    py::object s_given = on_device(hqq_scales), z_given = on_device(hqq_zeros);
    py::object s_hqq = s_given.attr("to")(target_compute_dtype);
    py::object z_hqq = z_given.attr("to")(target_compute_dtype);
    py::object s_hqq_expanded = expand_groups(s_hqq, group_size, n_out, k_in);
    py::object z_hqq_expanded = expand_groups(z_hqq, group_size, n_out, k_in);

    // HQQ's dequantisation: (q - z) * s.
    py::object w_r_dequant = (w_q_hqq.attr("to")(target_compute_dtype) - z_hqq_expanded) * s_hqq_expanded;
    // The kernel reads a stored value q as (q - 2**(bits-1)) * scale + zero; this zero makes that (q - z) * s.
    py::object scales_torch_kernel = s_hqq;
    py::object zeros_torch_kernel_transformed =
        scales_torch_kernel * half_range(nbits) - z_hqq * scales_torch_kernel;

    py::object scales_torch_kernel_expanded = expand_groups(scales_torch_kernel, group_size, n_out, k_in);
    py::object min_val_torch_expanded = (-z_hqq_expanded) * s_hqq_expanded;
    py::object w_q_torch_kernel_float = (w_r_dequant - min_val_torch_expanded) / scales_torch_kernel_expanded;
    py::object w_q_int32_temp = w_q_torch_kernel_float.attr("round")()
                                    .attr("clamp_")(0, low_bits_mask(nbits))
                                    .attr("to")(torch().attr("int32"));

    if (vn::truthy(k_in & py::int_(1))) vn::raise(PyExc_ValueError, kOddInput);
    refine_outside_groups(w_q_int32_temp, zeros_torch_kernel_transformed, scales_torch_kernel, w_q_hqq, s_given,
                          z_given, group_size, nbits, target_compute_dtype);

    // Two values per byte: input 2j in the high nibble, input 2j + 1 in the low one.
    py::object even = vn::getitem(w_q_int32_temp, py::make_tuple(py::slice(), py::slice(py::int_(0), py::none(), py::int_(2))));
    py::object odd = vn::getitem(w_q_int32_temp, py::make_tuple(py::slice(), py::slice(py::int_(1), py::none(), py::int_(2))));
    py::object packed = ((even << py::int_(4)) | odd).attr("to")(torch().attr("uint8"));
    return py::make_tuple(packed.attr("contiguous")(), scales_torch_kernel, zeros_torch_kernel_transformed);
}

void method_process_weights(py::handle self, py::handle layer) {
    raise_waiting_misfit(layer.attr("W_q"));
    py::object w_q_packed_fsdp_style = layer.attr("W_q").attr("data");
    py::object target_device = w_q_packed_fsdp_style.attr("device");
    py::str device_name(target_device);
    py::object target_compute_dtype = bfloat16();
    py::object k_in_orig = self.attr(VN_NAME("input_size_per_partition"));
    py::object n_out_orig = self.attr(VN_NAME("output_size_per_partition"));
    py::object config = self.attr(VN_NAME("quant_config"));
    py::object bits = config.attr("weight_bits");
    py::object pack_factor = config.attr("pack_factor");

    // GPTQ words: bits [bits*i, bits*i + bits) of word (r, n) hold input pack_factor*r + i. The shift is
    // arithmetic, the mask drops the sign bits it brings in.
    py::object w_as_matrix_0_15_kt =
        vn::call_kw(torch().attr("zeros"), {py::make_tuple(k_in_orig, n_out_orig)},
                    {{VN_NAME("dtype"), torch().attr("int32")}, {VN_NAME("device"), device_name}});
    py::object mask = low_bits_mask(bits);
    const long long count = vn::expect_int(pack_factor, "pack_factor");
    for (long long i = 0; i < count; ++i) {
        py::object shift = py::int_(i) * bits;
        py::object val = (w_q_packed_fsdp_style >> shift) & mask;
        vn::setitem(w_as_matrix_0_15_kt, py::make_tuple(py::slice(py::int_(i), py::none(), pack_factor), py::slice()),
                    val);
    }

    // Scales and zeros go on in the parameters' own precision: the conversion reads hqq's dequantized values
    // from them (and takes the compute dtype's copies itself).
    const auto on_device = [&](const char* name) { return layer.attr(name).attr("data").attr("to")(device_name); };
    py::object hqq_scales_orig_s = on_device("scale");
    py::object hqq_zeros_orig_z = on_device("zero");
    py::object w_q_original_hqq_int_wt_form = w_as_matrix_0_15_kt.attr("t")();

    py::object as_tensor = torch().attr("as_tensor");
    py::tuple converted = vn::unpack(
        vn::call_method(self, VN_NAME("_transform_hqq_to_torch_kernel_params"), w_q_original_hqq_int_wt_form,
                        vn::call(as_tensor, hqq_scales_orig_s), vn::call(as_tensor, hqq_zeros_orig_z),
                        target_compute_dtype, vn::call(torch().attr("device"), device_name)),
        3);

    py::object aten = torch().attr("ops").attr("aten");
    py::object w_packed_native_format = aten.attr("_convert_weight_to_int4pack")(converted[0], kInnerKTiles);
    vn::set(layer, VN_NAME("kernel_weight_for_apply"), w_packed_native_format.attr("contiguous")());

    py::object num_groups_local_shard = floordiv(self.attr(VN_NAME("input_size_per_partition")), config.attr("group_size"));
    py::object scales_final_reshaped = converted[1].attr("reshape")(n_out_orig, num_groups_local_shard, 1);
    py::object zeros_final_reshaped = converted[2].attr("reshape")(n_out_orig, num_groups_local_shard, 1);
    // (groups, outputs, 2): the scale at index 0, the kernel's zero at index 1.
    py::object s_z_cat = vn::call_kw(torch().attr("cat"), {py::make_tuple(scales_final_reshaped, zeros_final_reshaped)},
                                     {{VN_NAME("dim"), py::int_(-1)}})
                             .attr("transpose")(0, 1)
                             .attr("contiguous")();
    vn::set(layer, VN_NAME("scales_and_zeros_for_kernel"), s_z_cat.attr("to")(device_name).attr("to")(target_compute_dtype));
    vn::call(G[VN_NAME("safe_memory_cleanup")]);
}

py::object method_apply(py::handle self, py::handle layer, py::handle x_in, py::handle bias) {
    py::object x = py::reinterpret_borrow<py::object>(x_in);
    py::object orig_dtype = x.attr("dtype");
    py::object orig_x_shape = x.attr("shape");
    py::object kernel_w_q = layer.attr("kernel_weight_for_apply");
    py::str device_name(kernel_w_q.attr("device"));

    // The kernel takes bfloat16 activations only: every other dtype is computed in bfloat16 and the
    // result converted back.
    py::object x_compute_dtype = bfloat16();
    if (!vn::compare(orig_dtype, x_compute_dtype, Py_EQ)) x = x.attr("to")(x_compute_dtype);
    x = x.attr("to")(device_name);

    const long long ndim = vn::expect_int(x.attr("dim")(), "dim");
    py::object in_features = vn::getitem(orig_x_shape, -1LL);
    py::object x_2d = x;
    if (ndim > 2)
        x_2d = x.attr("reshape")(-1, in_features);
    else if (ndim == 1)
        x_2d = x.attr("reshape")(1, in_features);  // one token: a (1, K) batch, giving (1, N)
    x_2d = x_2d.attr("contiguous")();

    py::object int32 = torch().attr("int32");
    if (!vn::compare(kernel_w_q.attr("dtype"), int32, Py_EQ)) kernel_w_q = kernel_w_q.attr("to")(int32);
    py::object final_scales_and_zeros_tensor =
        layer.attr("scales_and_zeros_for_kernel").attr("to")(device_name).attr("to")(x_compute_dtype);

    py::object aten = torch().attr("ops").attr("aten");
    py::object y = aten.attr("_weight_int4pack_mm")(x_2d, kernel_w_q, self.attr(VN_NAME("quant_config")).attr("group_size"),
                                                    final_scales_and_zeros_tensor);

    if (ndim > 2) {
        py::object output_shape = vn::concat(vn::getitem(orig_x_shape, py::slice(py::none(), py::int_(-1), py::none())),
                                             py::make_tuple(self.attr(VN_NAME("output_size_per_partition"))));
        y = y.attr("reshape")(output_shape);
    }
    if (!vn::compare(y.attr("dtype"), orig_dtype, Py_EQ)) y = y.attr("to")(orig_dtype);
    if (!bias.is_none()) y.attr("add_")(bias.attr("to")(device_name).attr("to")(orig_dtype));
    return y;
}

[[noreturn]] void error_loader(py::handle, py::handle) { vn::raise(PyExc_ValueError, kNoLoader); }

}  // namespace

PYBIND11_MODULE(hqq_int4_serving, m) {
    vn::Module mod(m, G);
    mod.import_module("torch", "torch");
    mod.import("vllm.model_executor.layers.linear", "WEIGHT_LOADER_V2_SUPPORTED");
    mod.import("vllm.model_executor.layers.linear", "LinearBase");
    mod.import("vllm.model_executor.layers.linear", "LinearMethodBase");
    mod.import("vllm.model_executor.layers.linear", "UnquantizedLinearMethod");
    mod.import("vllm.model_executor.layers.quantization", "register_quantization_config");
    mod.import("vllm.model_executor.layers.quantization.base_config", "QuantizationConfig");
    mod.import("vllm.model_executor.layers.quantization.base_config", "QuantizeMethodBase");
    mod.import("vllm.model_executor.layers.quantization.utils.quant_utils", "gptq_pack");
    mod.import("vllm.model_executor.parameter", "BasevLLMParameter");
    mod.import("vllm.model_executor.parameter", "GroupQuantScaleParameter");
    mod.import("vllm.model_executor.parameter", "PackedvLLMParameter");
    mod.import("velto.engine.utils", "safe_memory_cleanup");
    mod.import("velto.logging.logger", "velto_logger");

    // The engine loads a layer through its parameters' own loaders only for methods named in this list.
    G[VN_NAME("WEIGHT_LOADER_V2_SUPPORTED")].attr("append")(py::str("HqqVeltoMethod"));

    mod.def("error_loader", {"param", "loaded_weight"}, error_loader,
            "The weight loader of parameters created without one: loading into them is an error.");

    py::object config =
        vn::Class(mod, "HqqVeltoConfig", py::make_tuple(G[VN_NAME("QuantizationConfig")]), kConfigDoc)
            .def("__init__", {"self", vn::opt("weight_bits", 4), vn::opt("group_size", 64), vn::opt("axis", 1),
                              vn::opt("skip_modules", py::none())},
                 config_init)
            .def_classmethod("get_name", {"cls"}, [](py::handle) { return std::string(kMethodName); })
            .def_classmethod("get_supported_act_dtypes", {"cls"},
                             [](py::handle) {
                                 py::list out;
                                 out.append(torch().attr("bfloat16"));
                                 out.append(torch().attr("float16"));
                                 return out;
                             })
            .def_classmethod("get_min_capability", {"cls"}, [](py::handle) { return 80LL; })
            .def_classmethod("get_config_filenames", {"cls"},
                             [](py::handle) { return va::str_list({"quantize_config.json", "config.json"}); })
            .def_classmethod("from_config", {"cls", "config"}, config_from_config)
            .def("is_layer_skipped", {"self", "prefix"}, config_is_layer_skipped)
            .def("get_quant_method", {"self", "layer", "prefix"}, config_get_quant_method)
            .finish();
    mod.attr("HqqVeltoConfig", vn::call(vn::call(G[VN_NAME("register_quantization_config")], py::str(kMethodName)), config));

    // The loaders keep nothing; the settings a layer depends on are compared with what it expects.
    vn::Class(mod, "HQQEmptyParameter", py::make_tuple(G[VN_NAME("BasevLLMParameter")]), kEmptyDoc)
        .def("load_merged_column_weight", {"self", "loaded_weight", vn::varkw()},
             [](py::handle self, py::handle loaded_weight, vn::Kwargs kwargs) {
                 check_setting(self, loaded_weight, sub_matrix_outputs(self, kwargs), false);
             })
        .def("load_row_parallel_weight", {"self", "loaded_weight"},
             [](py::handle self, py::handle loaded_weight) { check_setting(self, loaded_weight, py::none(), true); })
        .def("load_qkv_weight", {"self", "loaded_weight", vn::varkw()},
             [](py::handle self, py::handle loaded_weight, vn::Kwargs kwargs) {
                 check_setting(self, loaded_weight, sub_matrix_outputs(self, kwargs), false);
             })
        .finish();

    vn::Class(mod, "HQQweightParameter", py::make_tuple(G[VN_NAME("PackedvLLMParameter")]), kWeightDoc)
        .def("__init__", {"self", "packed_factor", "packed_dim", "weight_bits", vn::varkw()}, weight_init)
        .def("unpack_4bit_u8", {"self", "w_q"}, unpack_4bit_u8)
        .def("load_merged_column_weight", {"self", "loaded_weight", vn::varkw()},
             [](py::handle self, py::handle loaded_weight, vn::Kwargs kwargs) {
                 weight_load_column(self, loaded_weight, kwargs, VN_NAME("load_merged_column_weight"));
             })
        .def("load_row_parallel_weight", {"self", "loaded_weight"}, weight_load_row)
        .def("load_qkv_weight", {"self", "loaded_weight", vn::varkw()},
             [](py::handle self, py::handle loaded_weight, vn::Kwargs kwargs) {
                 weight_load_column(self, loaded_weight, kwargs, VN_NAME("load_qkv_weight"));
             })
        .finish();

    vn::Class(mod, "HQQZeroScaleParameter", py::make_tuple(G[VN_NAME("GroupQuantScaleParameter")]), kZeroScaleDoc)
        .def("load_merged_column_weight", {"self", "loaded_weight", vn::varkw()},
             [](py::handle self, py::handle loaded_weight, vn::Kwargs kwargs) {
                 zero_scale_load_column(self, loaded_weight, kwargs, VN_NAME("load_merged_column_weight"));
             })
        .def("load_row_parallel_weight", {"self", "loaded_weight"}, zero_scale_load_row)
        .def("load_qkv_weight", {"self", "loaded_weight", vn::varkw()},
             [](py::handle self, py::handle loaded_weight, vn::Kwargs kwargs) {
                 zero_scale_load_column(self, loaded_weight, kwargs, VN_NAME("load_qkv_weight"));
             })
        .finish();

    vn::Class(mod, "HqqVeltoMethod", py::make_tuple(G[VN_NAME("LinearMethodBase")]), kMethodDoc)
        .def("__init__", {"self", "quant_config"},
             [](py::handle self, py::handle quant_config) { vn::set(self, VN_NAME("quant_config"), quant_config); })
        .def("create_weights",
             {"self", "layer", "input_size_per_partition", "output_partition_sizes", "input_size", "output_size",
              "params_dtype", vn::varkw("extra_weight_attrs")},
             method_create_weights)
        .def("process_weights_after_loading", {"self", "layer"}, method_process_weights)
        .def("_transform_hqq_to_torch_kernel_params",
             {"self", "w_q_original_hqq_int_wt_form", "hqq_scales", "hqq_zeros", "target_compute_dtype",
              "target_device"},
             method_transform)
        .def("apply", {"self", "layer", "x", vn::opt("bias", py::none())}, method_apply)
        .finish();
}
