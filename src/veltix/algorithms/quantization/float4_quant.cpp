// Fp4Quantizer, the quantizer "fp4": replaces a model's targeted linear layers by FP-Quant layers that hold
// weights and activations in 4-bit floats (E2M1) behind a Hadamard transform. Real FP4 kernels need a
// CUDA device of compute capability 12 or more; anywhere else the layers run in pseudo-quantization.
#include <string>
#include <vector>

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
    "capability 12 or more; elsewhere the layers pseudo-quantize. Where FP-Quant's forward adds a layer's bias "
    "twice (0.3.2 when it pseudo-quantizes), a forward hook on that layer subtracts it once. Before any layer "
    "changes, a small probe layer is quantized on each device and dtype the targeted weights use: where FP-Quant's "
    "kernels cannot run there, or quantize that dtype wrongly (bfloat16 in Triton's CPU interpreter), the model is "
    "refused.";
constexpr const char* kForwardDtypeDesc = "The float4 dtype to use for weight quantization.";
constexpr const char* kHadamardDesc = "The size for computing the hadamard transform.";
constexpr const char* kTargetModulesDescHead =
    "Precise choices of which modules to quantize, e.g. {include: ['transformer.*']} to quantize only the "
    "transformer in a diffusion pipeline. See the ";
constexpr const char* kTargetModulesDescTail = " documentation for more details.";
constexpr const char* kUnsupportedDtype = "Unsupported forward_dtype: ";
constexpr const char* kDefaultExcludes[] = {"*embed*", "*norm*", "*.proj_out", "*lm_head"};
constexpr const char* kEmptyPath = "Unexpected empty path: ";
constexpr const char* kAlreadyFp4Head = "This model's layer `";
constexpr const char* kAlreadyFp4 =
    "` already is an FP4 layer (FPQuantLinear), from an earlier smash: quantizing it again is refused. FP4 "
    "quantization cannot be undone in place; to smash again, start from the unquantized model (load it afresh, "
    "or smash a copy taken before the first smash).";
constexpr const char* kNoLayerChanged = " No layer was changed.";
constexpr const char* kUnfitHead = "Cannot quantize layer `";
constexpr const char* kUnfitGroups = "` to FP4: its in_features (";
constexpr const char* kUnfitGroupsTail = ") must be a multiple of fp4_hadamard_group_size (";
constexpr const char* kUnfitGroupsHint = "); leave it out with an \"exclude\" pattern in fp4_target_modules.";
constexpr const char* kUnfitDevice = "` to FP4: FP-Quant's FP4 kernels need its weight on a CUDA or XPU device, not ";
constexpr const char* kKernelsHead = "FP-Quant's FP4 kernels cannot run on ";
constexpr const char* kKernelsInterpreter =
    " Without a CUDA device they run in Triton's interpreter, which must be on before Triton is first imported: "
    "start Python with TRITON_INTERPRET=1 in the environment.";
constexpr const char* kWrongHead = "FP-Quant's FP4 kernels quantize ";
constexpr const char* kWrongOn = " weights on ";
constexpr const char* kWrongOff = " wrongly: a test weight came out off by ";
constexpr const char* kWrongAllowed = " where FP4 rounding allows ";
constexpr const char* kWrongCpu =
    ", so the model would compute garbage. Without a GPU they run in Triton's interpreter: cast the model to "
    "float32 or float16 first, or run it on a GPU.";
constexpr const char* kWrongGpu =
    ", so the model would compute garbage. Cast the model to another dtype (float32 or float16) first.";
// How far FP4 rounding may move the probe's values, as a share of their magnitude (see check_kernels).
constexpr double kProbeAllowance = 0.25;
// FP-Quant's autotuned kernels (module, name).
constexpr const char* kAutotunedKernels[][2] = {{"fp_quant.module.triton.mxfp4", "mxfp4_forward_kernel"},
                                               {"fp_quant.module.triton.nvfp4", "nvfp4_forward_kernel"}};

constexpr const char* kBiasHookDoc =
    "Forward hook of an FP4 layer whose FP-Quant forward adds the bias twice: subtracts it once, in the "
    "output's dtype.\n\n"
    "The bias is detached here, since FP-Quant's backward already gives it its gradient once.";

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

// The per-root function handed to the host, bound to the `_apply` call's record: it notes the root and its
// targeted paths and leaves the root as it is. The exchange waits until every targeted layer of every root
// has been checked.
py::object quantize_nn_module(py::handle record, std::optional<std::string> attr_name, py::handle module,
                              py::handle subpaths) {
    vq::require_list(subpaths, "subpaths");
    py::object name = attr_name ? py::object(py::str(*attr_name)) : py::object(py::none());
    record.attr("append")(py::make_tuple(name, module, vn::new_list(subpaths)));
    return py::reinterpret_borrow<py::object>(module);
}

// One targeted linear layer: where it hangs and what it is before the exchange.
struct Exchange {
    py::object root, path, parent, name, layer;
    std::string full_name;
};

std::string full_name(py::handle attr_name, py::handle path) {
    return attr_name.is_none() ? vn::str_of(path) : vn::str_of(attr_name) + "." + vn::str_of(path);
}

// The targeted layers of every recorded root, found as the layer exchange finds them. A layer that already is
// an FP4 layer is refused; leaves that are not linear layers are skipped, as the exchange skips them.
std::vector<Exchange> targeted_layers(py::handle record, py::handle fp4_class) {
    py::object linear = G[VN_NAME("torch")].attr("nn").attr("Linear");
    std::vector<Exchange> out;
    for (py::handle entry : record) {
        py::tuple noted = vn::unpack(entry, 3);  // (attr_name, root, subpaths)
        for (py::handle path : noted[2]) {
            vq::require_str(path, "path");
            if (vn::length(path) == 0) vn::raise(PyExc_ValueError, kEmptyPath + vn::str_of(path));
            py::list names = path.attr(VN_NAME("split"))(py::str("."));
            const Py_ssize_t last = static_cast<Py_ssize_t>(names.size()) - 1;
            py::object parent = noted[1];
            for (Py_ssize_t i = 0; i < last; ++i) parent = parent.attr(names[i]);
            py::object name = names[last];
            py::object layer = parent.attr(name);
            std::string where = full_name(noted[0], path);
            if (vn::isinstance(layer, fp4_class)) vn::raise(PyExc_ValueError, kAlreadyFp4Head + where + kAlreadyFp4);
            if (!vn::isinstance(layer, linear)) continue;
            out.push_back({noted[1], py::reinterpret_borrow<py::object>(path), parent, name, layer, where});
        }
    }
    return out;
}

// What FP-Quant's pre_forward asserts of a layer, checked for all of them before the first one changes.
void check_fitness(const std::vector<Exchange>& exchanges, py::handle group_size, bool pseudoquant) {
    py::object mod = G[VN_NAME("operator")].attr("mod");
    for (const Exchange& e : exchanges) {
        py::object in_features = e.layer.attr("in_features");
        if (vn::truthy(vn::call(mod, in_features, group_size)))
            vn::raise(PyExc_ValueError, kUnfitHead + e.full_name + kUnfitGroups + vn::str_of(in_features) +
                                            kUnfitGroupsTail + vn::str_of(group_size) + kUnfitGroupsHint +
                                            kNoLayerChanged);
        if (pseudoquant) continue;
        py::object device = e.layer.attr("weight").attr("device");
        std::string type = vn::str_of(device.attr("type"));
        if (type != "cuda" && type != "xpu")
            vn::raise(PyExc_ValueError, kUnfitHead + e.full_name + kUnfitDevice + vn::str_of(device) + "." + kNoLayerChanged);
    }
}

// Triton's interpreter, the only way FP-Quant's kernels run without a GPU, has no benchmarker: an autotuned
// kernel with several configurations cannot choose between them there. Keep the first, which a kernel with a
// single configuration runs without benchmarking (the block size changes nothing in the results).
void single_configuration_when_interpreted() {
    py::object interpreted;
    try {
        interpreted = py::module_::import("triton.runtime.interpreter").attr("InterpretedFunction");
    } catch (py::error_already_set&) {
        return;
    }
    for (const auto& [module, name] : kAutotunedKernels) {
        py::object kernel;
        try {
            kernel = py::module_::import(module).attr(name);
        } catch (py::error_already_set&) {
            continue;
        }
        if (!vn::hasattr(kernel, py::str("fn")) || !vn::isinstance(kernel.attr("fn"), interpreted)) continue;
        py::object configs = kernel.attr("configs");
        if (vn::length(configs) > 1) kernel.attr("configs") = vn::getitem(configs, py::slice(0, 1, 1));
    }
}

// A small FP-Quant layer with a bias and the call's configuration, built on the meta device: FP-Quant checks
// the configuration (its group size for the dtype, its kernels for real quantization) while building it.
py::object probe_layer(py::handle fp4_class, py::handle config) {
    py::object size = config.attr("hadamard_group_size");
    return vn::with(vn::call(G[VN_NAME("init_empty_weights")]), [&](py::object) {
        return vn::call_kw(fp4_class, {size, size}, {{VN_NAME("config"), config}, {VN_NAME("bias"), py::bool_(true)}});
    });
}

// The probe's weight on a device and dtype, quantized.
void quantize_probe(py::handle probe, py::handle weight, py::handle device) {
    py::object parameter = G[VN_NAME("torch")].attr("nn").attr("Parameter");
    vn::call_method_kw(probe, VN_NAME("to_empty"), {}, {{VN_NAME("device"), device}});
    vn::set(probe, VN_NAME("weight"), vn::call(parameter, weight));
    vn::call_method(probe, VN_NAME("pre_forward"));
}

std::string short_float(py::handle value) { return vn::str_of(py::str("{:.3g}").attr("format")(value)); }

// Whether the probe's pseudo-quantized weight lies where FP4 rounding can take its transformed weight (weight
// times the layer's transform). The probe's weight is the identity, so its transformed weight is the transform
// itself, whose quantization groups each hold values of one magnitude: FP4 moves that magnitude by at most a
// fifth (MXFP4's power-of-two scales; NVFP4's finer scales less). A kernel that mishandles a dtype misses by
// orders of magnitude, or gives NaN. Real quantization keeps only packed values: nothing to compare there.
void check_probe_result(py::handle probe, py::handle weight, py::handle device, py::handle dtype) {
    if (!vn::hasattr(probe, py::str("dqweight")) || !vn::hasattr(probe, py::str("forward_hadamard_matrix"))) return;
    py::object dequantized = probe.attr("dqweight");
    if (dequantized.is_none()) return;
    py::object torch = G[VN_NAME("torch")];
    py::object reference = vn::call(torch.attr("matmul"), weight.attr("float")(),
                                    probe.attr("forward_hadamard_matrix").attr("float")());
    py::object off = (py::object(dequantized.attr("float")()) - reference).attr("abs")().attr("max")();
    py::object allowed = py::object(reference.attr("abs")().attr("max")()) * py::float_(kProbeAllowance);
    if (vn::truthy(vn::rich_compare(off, allowed, Py_LE))) return;  // NaN fails here too
    const bool cpu = vn::str_of(device.attr("type")) == "cpu";
    vn::raise(PyExc_ValueError, kWrongHead + vn::str_of(dtype) + kWrongOn + vn::str_of(device) + kWrongOff +
                                    short_float(off.attr("item")()) + kWrongAllowed +
                                    short_float(allowed.attr("item")()) + (cpu ? kWrongCpu : kWrongGpu) +
                                    kNoLayerChanged);
}

// The probe layer quantized on each device and dtype the targeted weights use: whatever keeps the kernels from
// running there, or from quantizing that dtype correctly, fails here, before any layer changes.
void check_kernels(const std::vector<Exchange>& exchanges, py::handle probe, py::handle size) {
    py::object torch = G[VN_NAME("torch")];
    py::set seen;
    for (const Exchange& e : exchanges) {
        py::object weight = e.layer.attr("weight");
        py::object device = weight.attr("device"), dtype = weight.attr("dtype");
        py::tuple key = py::make_tuple(device, dtype);
        if (vn::contains(seen, key)) continue;
        seen.add(key);
        py::object identity =
            vn::call_kw(torch.attr("eye"), {size}, {{VN_NAME("device"), device}, {VN_NAME("dtype"), dtype}});
        try {
            quantize_probe(probe, identity, device);
        } catch (py::error_already_set& error) {
            std::string message = kKernelsHead + vn::str_of(device) + ".";
            if (vn::str_of(device.attr("type")) == "cpu") message += kKernelsInterpreter;
            py::raise_from(error, PyExc_RuntimeError, (message + kNoLayerChanged).c_str());
            throw py::error_already_set();
        }
        check_probe_result(probe, identity, device, dtype);
    }
}

// Whether this FP-Quant adds a layer's bias twice in its forward pass (0.3.2 does so when it pseudo-quantizes
// without master weights: the bias goes into the product and is added again). Asked of the probe rather than
// of a version number, so that a release without the fault is left alone: with zero weights, a bias of ones and
// a zero input, the output is the bias once, or twice. Only layers with a bias need the answer.
bool adds_bias_twice(const std::vector<Exchange>& exchanges, py::handle probe, py::handle size) {
    py::object torch = G[VN_NAME("torch")];
    for (const Exchange& e : exchanges) {
        if (e.layer.attr("bias").is_none()) continue;
        py::object weight = e.layer.attr("weight");
        py::object device = weight.attr("device"), dtype = weight.attr("dtype");
        auto filled = [&](const char* fill, py::handle shape) {
            return vn::call_kw(torch.attr(fill), {shape}, {{VN_NAME("device"), device}, {VN_NAME("dtype"), dtype}});
        };
        // An all-zero group has a zero scale: Triton's interpreter computes 0/0 on the way (in NumPy) and warns,
        // though the result is exactly zero.
        py::object quiet = vn::call_kw(G[VN_NAME("numpy")].attr("errstate"), {},
                                       {{VN_NAME("divide"), py::str("ignore")}, {VN_NAME("invalid"), py::str("ignore")}});
        py::object output = vn::with(quiet, [&](py::object) {
            quantize_probe(probe, filled("zeros", py::make_tuple(size, size)), device);
            vn::set(probe, VN_NAME("bias"),
                    vn::call(torch.attr("nn").attr("Parameter"), filled("ones", py::make_tuple(size))));
            return vn::with(torch.attr("no_grad")(),
                            [&](py::object) { return vn::call(probe, filled("zeros", py::make_tuple(1, size))); });
        });
        return vn::truthy(output.attr("eq")(2).attr("all")());
    }
    return false;
}

// Every planned layer through the layer exchange, each with a bias correction where FP-Quant adds the bias
// twice; should one fail, the layers exchanged so far (and the one that failed, if it was already set in place)
// are put back, their corrections removed, before the error goes on.
void exchange_all(const std::vector<Exchange>& exchanges, py::handle fp4_class, py::handle config,
                  bool bias_twice) {
    size_t done = 0;
    std::vector<py::object> hooks(exchanges.size());  // handles of the bias corrections registered
    try {
        for (const Exchange& e : exchanges) {
            ++done;
            py::dict kwargs;
            kwargs[VN_NAME("fp_quant_linear_class")] = fp4_class;
            kwargs[VN_NAME("fp_quant_linear_config")] = config;
            vn::call_kw(G[VN_NAME("layer_exchange")], {e.root},
                        {{VN_NAME("quantize_linear_layer_fn"), G[VN_NAME("quantize_linear_layer_fp4")]},
                         {VN_NAME("path"), e.path},
                         {VN_NAME("kwargs"), kwargs}});
            if (!bias_twice) continue;
            py::object exchanged = e.parent.attr(e.name);
            if (vn::isinstance(exchanged, fp4_class) && !exchanged.attr("bias").is_none())
                hooks[done - 1] = vn::call_method(exchanged, VN_NAME("register_forward_hook"),
                                                  G[VN_NAME("_subtract_second_bias")]);
        }
    } catch (...) {
        for (size_t i = done; i-- > 0;) {
            const Exchange& e = exchanges[i];
            try {
                if (!py::object(e.parent.attr(e.name)).is(e.layer)) vn::set(e.parent, e.name, e.layer);
                if (hooks[i]) vn::call_method(hooks[i], VN_NAME("remove"));
            } catch (py::error_already_set&) {
                // Keep putting the others back; the first error is the one to report.
            }
        }
        throw;
    }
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

    py::list record;
    py::object per_root = vn::call(G[VN_NAME("MethodType")], G[VN_NAME("_quantize_nn_module")], record);
    py::object result = vn::call(G[VN_NAME("map_targeted_nn_roots")], per_root, model, target_modules);

    py::object fp4_class = vn::getitem(packages, py::str("FPQuantLinear"));
    const std::vector<Exchange> exchanges = targeted_layers(record, fp4_class);
    if (!exchanges.empty()) {
        const bool pseudoquant = vn::truthy(vn::getitem(packages, py::str("pseudoquant")));
        if (pseudoquant) single_configuration_when_interpreted();
        py::object probe = probe_layer(fp4_class, config);
        check_fitness(exchanges, config.attr("hadamard_group_size"), pseudoquant);
        check_kernels(exchanges, probe, config.attr("hadamard_group_size"));
        const bool bias_twice = adds_bias_twice(exchanges, probe, config.attr("hadamard_group_size"));
        exchange_all(exchanges, fp4_class, config, bias_twice);
    }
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

py::object subtract_second_bias(py::handle module, py::handle, py::handle output) {
    py::object bias = module.attr("bias");
    if (bias.is_none()) return py::none();  // output as it is
    py::object once = bias.attr("detach")().attr("to")(output.attr("dtype"));
    return py::reinterpret_borrow<py::object>(output) - once;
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
    mod.import_module("operator", "operator");
    mod.import_module("numpy", "numpy");

    mod.def("quantize_linear_layer_fp4", {"parent", "child_name", "fp_quant_linear_class", "fp_quant_linear_config"},
            quantize_linear_layer_fp4, kLayerDoc);
    // Registered on exchanged layers with a bias where FP-Quant adds it twice; a module function, so that the
    // quantized model still deep-copies and pickles.
    mod.def("_subtract_second_bias", {"module", "args", "output"}, subtract_second_bias, kBiasHookDoc);
    // Bound afresh to each `_apply` call's record of targeted roots.
    mod.attr("_quantize_nn_module",
             vn::function("quantize_nn_module", "Fp4Quantizer._apply.<locals>.quantize_nn_module", mod.name(),
                          {"record", "attr_name", "module", "subpaths"}, quantize_nn_module));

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
