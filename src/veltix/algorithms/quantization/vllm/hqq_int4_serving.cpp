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
#include <string>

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
    py::object t = repack_to_gptq(self, loaded_weight, py::int_(-1), self.attr(VN_NAME("input_shape")));
    vn::call_with(G[VN_NAME("PackedvLLMParameter")].attr(operation), py::make_tuple(self, t), kwargs.dict());
}

void weight_load_row(py::handle self, py::handle loaded_weight) {
    py::object t = repack_to_gptq(self, loaded_weight, self.attr(VN_NAME("output_shape")), py::int_(-1));
    G[VN_NAME("PackedvLLMParameter")].attr("load_row_parallel_weight")(self, t);
}

void zero_scale_load_column(py::handle self, py::handle loaded_weight, vn::Kwargs kwargs, py::handle operation) {
    py::object groups = shape_at(self.attr(VN_NAME("data")), py::int_(1));
    py::object t = loaded_weight.attr("reshape")(-1, groups);
    vn::call_with(G[VN_NAME("GroupQuantScaleParameter")].attr(operation), py::make_tuple(self, t), kwargs.dict());
}

void zero_scale_load_row(py::handle self, py::handle loaded_weight) {
    py::object outputs = shape_at(self.attr(VN_NAME("data")), py::int_(0));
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

    py::object register_parameter = layer.attr("register_parameter");
    register_parameter(py::str("W_q"), w_q);
    register_parameter(py::str("zero"), zero);
    register_parameter(py::str("scale"), scale);
    for (const char* name : kIgnoreParameters) {
        py::object placeholder =
            vn::call_kw(G[VN_NAME("HQQEmptyParameter")], {},
                        {{VN_NAME("data"), empty(0)}, {VN_NAME("weight_loader"), weight_loader}});
        register_parameter(py::str(name), placeholder);
    }
}

// Each of the (n_out, groups) values repeated for the group's `group_size` inputs: (n_out, k_in).
py::object expand_groups(py::handle per_group, py::handle group_size, py::handle n_out, py::handle k_in) {
    return per_group.attr("unsqueeze")(2).attr("repeat")(1, 1, group_size).attr("reshape")(n_out, k_in);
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
    // Row-major (N, K): the unpacked weight arrives as a transposed view, and elementwise work on a
    // transposed operand beside contiguous ones runs several times slower.
    py::object w_q_hqq = to(w_q_original_hqq_int_wt_form, torch().attr("int32")).attr("contiguous")();
    py::object s_hqq = to(hqq_scales, target_compute_dtype);
    py::object z_hqq = to(hqq_zeros, target_compute_dtype);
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

    // Two values per byte: input 2j in the high nibble, input 2j + 1 in the low one.
    py::object even = vn::getitem(w_q_int32_temp, py::make_tuple(py::slice(), py::slice(py::int_(0), py::none(), py::int_(2))));
    py::object odd = vn::getitem(w_q_int32_temp, py::make_tuple(py::slice(), py::slice(py::int_(1), py::none(), py::int_(2))));
    py::object packed = ((even << py::int_(4)) | odd).attr("to")(torch().attr("uint8"));
    return py::make_tuple(packed.attr("contiguous")(), scales_torch_kernel, zeros_torch_kernel_transformed);
}

void method_process_weights(py::handle self, py::handle layer) {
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

    const auto as_compute = [&](const char* name) {
        return vn::call_kw(layer.attr(name).attr("data").attr("to"), {},
                           {{VN_NAME("device"), device_name}, {VN_NAME("dtype"), target_compute_dtype}});
    };
    py::object hqq_scales_orig_s = as_compute("scale");
    py::object hqq_zeros_orig_z = as_compute("zero");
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

    vn::Class(mod, "HQQEmptyParameter", py::make_tuple(G[VN_NAME("BasevLLMParameter")]), kEmptyDoc)
        .def("load_merged_column_weight", {"self", "loaded_weight", vn::varkw()},
             [](py::handle, py::handle, vn::Kwargs) {})
        .def("load_row_parallel_weight", {"self", "loaded_weight"}, [](py::handle, py::handle) {})
        .def("load_qkv_weight", {"self", "loaded_weight", vn::varkw()}, [](py::handle, py::handle, vn::Kwargs) {})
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
