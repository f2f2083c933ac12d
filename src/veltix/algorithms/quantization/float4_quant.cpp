// Fp4Quantizer, the quantizer "fp4": replaces a model's targeted linear layers by FP-Quant layers that hold
// weights and activations in 4-bit floats (E2M1) behind a Hadamard transform. Real FP4 kernels need a
// CUDA device of compute capability 12 or more; anywhere else the layers run in pseudo-quantization.
#include <string>

#include "exact_types.hpp"
#include "veltix/algorithm_class.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;
namespace vq = veltix::quantization;

namespace {

vn::Globals G;

constexpr const char* kDoc =
    "Quantize linear layers to FP4 weights and activations with FP-Quant.\n\n"
    "The targeted `torch.nn.Linear` layers become FP-Quant linear layers (MXFP4 or NVFP4 forward, bfloat16 "
    "backward, abs-max scales, a Hadamard transform per group). FP4 kernels run on CUDA devices of compute "
    "capability 12 or more; elsewhere the layers pseudo-quantize.";
constexpr const char* kForwardDtypeDesc = "The float4 dtype to use for weight quantization.";
constexpr const char* kHadamardDesc = "The size for computing the hadamard transform.";
constexpr const char* kTargetModulesDescHead =
    "Precise choices of which modules to quantize, e.g. {include: ['transformer.*']} to quantize only the "
    "transformer in a diffusion pipeline. See the ";
constexpr const char* kTargetModulesDescTail = " documentation for more details.";
constexpr const char* kUnsupportedDtype = "Unsupported forward_dtype: ";
constexpr const char* kDefaultExcludes[] = {"*embed*", "*norm*", "*.proj_out", "*lm_head"};

constexpr const char* kLayerDoc =
    "Replace the linear layer `parent.<child_name>` by an FP-Quant linear layer on the same device.\n\n"
    "The new layer is built on the meta device, takes the old weight (wrapped, not copied) and bias, derives "
    "its quantized state in `pre_forward()` and then drops the full-precision weight.";

py::list hyperparameters(py::handle) {
    py::list out;
    out.append(va::categorical(G, "forward_dtype", va::str_list({"mxfp4", "nvfp4"}), py::str("mxfp4"),
                               kForwardDtypeDesc));
    py::list sizes;
    sizes.append(py::int_(32));
    sizes.append(py::int_(16));
    out.append(va::ordinal(G, "hadamard_group_size", sizes, py::int_(32), kHadamardDesc));
    const std::string desc = std::string(kTargetModulesDescHead) +
                             vn::str_of(G[VN_NAME("TargetModules")].attr("documentation_name_with_link")) +
                             kTargetModulesDescTail;
    out.append(va::hyperparameter(G, "TargetModules", "target_modules", {{VN_NAME("default_value"), py::none()}},
                                  desc.c_str()));
    return out;
}

py::object model_check(py::handle, py::handle model) {
    if (vn::isinstance(model, G[VN_NAME("torch")].attr("nn").attr("Module"))) return py::bool_(true);
    py::object unet = vn::call(G[VN_NAME("is_unet_pipeline")], model);
    if (vn::truthy(unet)) return unet;
    return vn::call(G[VN_NAME("is_transformer_pipeline")], model);
}

py::dict default_target_modules(py::handle, py::handle model, py::handle) {
    const char* include = "*";
    if (vn::truthy(vn::call(G[VN_NAME("is_unet_pipeline")], model)))
        include = "unet.*";
    else if (vn::truthy(vn::call(G[VN_NAME("is_transformer_pipeline")], model)))
        include = "transformer.*";
    py::dict out;
    out[VN_NAME("include")] = va::str_list({include});
    py::list exclude;
    for (const char* pattern : kDefaultExcludes) exclude.append(py::str(pattern));
    out[VN_NAME("exclude")] = exclude;
    return out;
}

// FP4 kernels run only on the current CUDA device with compute capability 12 or more.
bool needs_pseudoquantization() {
    py::object cuda = G[VN_NAME("torch")].attr("cuda");
    if (!vn::truthy(cuda.attr("is_available")())) return true;
    py::object device = cuda.attr("current_device")();
    py::object major = vn::getitem(cuda.attr("get_device_capability")(device), 0LL);
    return !vn::compare(major, py::int_(12), Py_GE);
}

py::dict import_packages(py::handle) {
    py::module_ fp_quant = py::module_::import("fp_quant");
    py::object config = fp_quant.attr("FPQuantConfig");
    py::object dtype = fp_quant.attr("FPQuantDtype");
    py::object linear = fp_quant.attr("FPQuantLinear");
    py::object replace = fp_quant.attr("replace_with_fp_quant_linear");
    py::dict out;
    out[VN_NAME("FPQuantLinear")] = linear;
    out[VN_NAME("FPQuantConfig")] = config;
    out[VN_NAME("FPQuantDtype")] = dtype;
    out[VN_NAME("pseudoquant")] = py::bool_(needs_pseudoquantization());
    out[VN_NAME("replace_with_fp_quant_linear")] = replace;
    return out;
}

// The per-root function handed to the host, bound to (FPQuantLinear, config) of one `_apply` call.
py::object quantize_nn_module(py::handle layer, std::optional<std::string>, py::handle module, py::handle subpaths) {
    vq::require_list(subpaths, "subpaths");
    py::tuple bound = vn::unpack(layer, 2);
    for (py::handle subpath : subpaths) {
        py::dict kwargs;
        kwargs[VN_NAME("fp_quant_linear_class")] = bound[0];
        kwargs[VN_NAME("fp_quant_linear_config")] = bound[1];
        vn::call_kw(G[VN_NAME("layer_exchange")], {module},
                    {{VN_NAME("quantize_linear_layer_fn"), G[VN_NAME("quantize_linear_layer_fp4")]},
                     {VN_NAME("path"), subpath},
                     {VN_NAME("kwargs"), kwargs}});
    }
    return py::reinterpret_borrow<py::object>(module);
}

py::object apply(py::handle self, py::handle model, py::handle smash_config) {
    py::object packages = vn::call_method(self, VN_NAME("import_algorithm_packages"));
    py::object dtypes = vn::getitem(packages, py::str("FPQuantDtype"));

    py::object forward_dtype_name = vn::getitem(smash_config, py::str("forward_dtype"));
    py::object forward_dtype;
    if (vn::compare(forward_dtype_name, py::str("mxfp4"), Py_EQ))
        forward_dtype = dtypes.attr("MXFP4");
    else if (vn::compare(forward_dtype_name, py::str("nvfp4"), Py_EQ))
        forward_dtype = dtypes.attr("NVFP4");
    else
        vn::raise(PyExc_ValueError, kUnsupportedDtype + vn::str_of(forward_dtype_name));

    py::object config = vn::call_kw(
        vn::getitem(packages, py::str("FPQuantConfig")), {},
        {{VN_NAME("pseudoquantization"), vn::getitem(packages, py::str("pseudoquant"))},
         {VN_NAME("forward_dtype"), forward_dtype},
         {VN_NAME("forward_method"), py::str("abs_max")},
         {VN_NAME("hadamard_group_size"), vn::getitem(smash_config, py::str("hadamard_group_size"))},
         {VN_NAME("backward_dtype"), dtypes.attr("BF16")}});

    py::object target_modules = vn::getitem(smash_config, py::str("target_modules"));
    if (target_modules.is_none())
        target_modules = vn::call_method(self, VN_NAME("get_model_dependent_hyperparameter_defaults"), model,
                                         smash_config);

    py::object per_root = vn::call(G[VN_NAME("MethodType")], G[VN_NAME("_quantize_nn_module")],
                                   py::make_tuple(vn::getitem(packages, py::str("FPQuantLinear")), config));
    py::object result = vn::call(G[VN_NAME("map_targeted_nn_roots")], per_root, model, target_modules);
    vn::call(G[VN_NAME("safe_memory_cleanup")]);
    return result;
}

bool on_meta(py::handle tensors) {
    for (py::handle tensor : py::iter(tensors))
        if (vn::compare(tensor.attr("device").attr("type"), py::str("meta"), Py_EQ)) return true;
    return false;
}

void quantize_linear_layer_fp4(py::handle parent, py::handle child_name, py::handle fp_quant_linear_class,
                               py::handle fp_quant_linear_config) {
    py::object child = parent.attr(child_name);
    py::object param_device = child.attr("weight").attr("device");

    py::object layer = vn::with(vn::call(G[VN_NAME("init_empty_weights")]), [&](py::object) {
        py::object in_features = child.attr("in_features");
        py::object out_features = child.attr("out_features");
        py::object built = vn::call_kw(fp_quant_linear_class, {in_features, out_features},
                                       {{VN_NAME("config"), fp_quant_linear_config},
                                        {VN_NAME("bias"), py::bool_(!child.attr("bias").is_none())}});
        vn::set(parent, child_name, built);
        built.attr("requires_grad_")(false);
        return built;
    });

    if (on_meta(layer.attr("parameters")()) || on_meta(layer.attr("buffers")()))
        vn::call_method_kw(layer, VN_NAME("to_empty"), {}, {{VN_NAME("device"), param_device}});
    else
        vn::call_method(layer, VN_NAME("to"), param_device);

    py::object parameter = G[VN_NAME("torch")].attr("nn").attr("Parameter");
    vn::set(layer, VN_NAME("weight"), vn::call(parameter, child.attr("weight").attr("to")(param_device)));
    py::object bias = child.attr("bias");
    if (!bias.is_none()) vn::set(layer, VN_NAME("bias"), vn::call(parameter, bias.attr("to")(param_device)));
    vn::call_method(layer, VN_NAME("pre_forward"));
    vn::set(layer, VN_NAME("weight"), py::none());
}

}  // namespace

PYBIND11_MODULE(float4_quant, m) {
    vn::Module mod(m, G);
    mod.import_module("torch", "torch");
    mod.import("accelerate", "init_empty_weights");
    mod.import("ConfigSpace", "CategoricalHyperparameter");
    mod.import("ConfigSpace", "OrdinalHyperparameter");
    mod.import("velto.algorithms.quantization", "VeltoQuantizer");
    mod.import("velto.config.smash_config", "SmashConfig");
    mod.import("velto.config.smash_config", "SmashConfigPrefixWrapper");
    mod.import("velto.config.target_modules", "TargetModules");
    mod.import("velto.config.target_modules", "TARGET_MODULES_TYPE");
    mod.import("velto.config.target_modules", "map_targeted_nn_roots");
    mod.import("velto.engine.model_checks", "is_unet_pipeline");
    mod.import("velto.engine.model_checks", "is_transformer_pipeline");
    mod.import("velto.engine.save", "SAVE_FUNCTIONS");
    mod.import("velto.engine.utils", "safe_memory_cleanup");
    mod.import("veltix.algorithms.quantization.utils.layer_exchange", "layer_exchange");
    mod.import("types", "MethodType");

    mod.def("quantize_linear_layer_fp4", {"parent", "child_name", "fp_quant_linear_class", "fp_quant_linear_config"},
            quantize_linear_layer_fp4, kLayerDoc);
    // Bound afresh to each `_apply` call's layer class and configuration.
    mod.attr("_quantize_nn_module",
             vn::function("quantize_nn_module", "Fp4Quantizer._apply.<locals>.quantize_nn_module", mod.name(),
                          {"layer", "attr_name", "module", "subpaths"}, quantize_nn_module));

    va::algorithm_class(mod, G[VN_NAME("VeltoQuantizer")], "Fp4Quantizer", kDoc,
                        {.algorithm_name = "fp4",
                         .references = {{"Github", "https://github.com/IST-DASLab/FP-Quant"}},
                         .runs_on = {"cuda", "accelerate"},
                         .compatible = {{"factorizer", {"qkv_diffusers"}},
                                        {"cacher",
                                         {"block_caching", "periodic", "adaptive", "fora", "auto", "deepcache",
                                          "taylor", "taylor_auto"}},
                                        {"distributer", {"ring_attn"}},
                                        {"resampler", {"bottleneck", "progressive_resolution"}}}})
        .attr("save_fn", G[VN_NAME("SAVE_FUNCTIONS")].attr("save_before_apply"))
        .def("get_hyperparameters", {"self"}, hyperparameters)
        .def("model_check_fn", {"self", "model"}, model_check)
        .def("get_model_dependent_hyperparameter_defaults", {"self", "model", "smash_config"},
             default_target_modules)
        .def("_apply", {"self", "model", "smash_config"}, apply)
        .def("import_algorithm_packages", {"self"}, import_packages)
        .finish();
}
