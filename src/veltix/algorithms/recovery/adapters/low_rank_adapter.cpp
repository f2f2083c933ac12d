// LoraAdapter: trains peft LoRA layers on top of the compressed model.
//
// Two variants. "lora" attaches freshly initialised layers at activation, seeded. "pissa" needs the
// weights before compression: the pre-smash hook runs peft's PiSSA initialisation, which moves each
// targeted weight's principal part into the adapter and leaves the residual in the base layer, saves
// the adapter under <cache_dir>/pissa_weights and takes it off again, so that the other algorithms
// compress the residual; activation loads the saved adapter back, trainable.
#include "veltix/algorithm_class.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;

namespace {

vn::Globals G;

constexpr const char* kDoc = "Adapter for LoRA finetuning.";
constexpr const char* kGetPeftModelWithSeedDoc =
    "peft's get_peft_model with the other arguments; with a seed, the LoRA initialisation follows from the "
    "seed alone and the process's random generators are restored afterwards.";

constexpr const char* kRankDesc = "Rank of the LoRA layers.";
constexpr const char* kRatioDesc = "Alpha/Rank ratio of the LoRA layers.";
constexpr const char* kTargetModulesDesc = "Target modules for the LoRA layers.";
constexpr const char* kDropoutDesc = "Dropout rate of the LoRA layers during training.";
constexpr const char* kVariantDesc = "Variant of the LoRA adapter.";

constexpr const char* kUnsupportedTask = "Task '{}' is not yet supported for LoRA recovery.";
constexpr const char* kInvalidVariant = "Invalid LoRA variant: ";
constexpr const char* kNoTargetModules =
    "Could not infer the target modules in the pipeline, falling back to peft-defined defaults if peft recognizes "
    "the model architecture.";
constexpr const char* kPissaSetup = "Performing pre-smash setup for PiSSA adapter.";
constexpr const char* kPissaSaving = "Saving PiSSA weights to ";
constexpr const char* kPissaMissing =
    "No PiSSA weights found in {}: the file {} is missing. Run the recoverer's pre-smash hook with the same cache "
    "directory before applying it.";

constexpr const char* kPissaNotPutBack = "Could not put the PiSSA weights back into the model: ";

constexpr const char* kPissaFolder = "pissa_weights";
constexpr const char* kPissaInit = "pissa_niter_4";

const std::vector<const char*> kUnetTargets = {"to_k", "to_q", "to_v", "to_out.0"};
const std::vector<const char*> kSanaTargets = {"to_k", "to_q", "to_v"};
const std::vector<const char*> kFluxTargets = {
    "attn.to_k",       "attn.to_q",       "attn.to_v",     "attn.to_out.0",
    "attn.add_k_proj", "attn.add_q_proj", "attn.add_v_proj", "attn.to_add_out",
    "ff.net.0.proj",   "ff.net.2",        "ff_context.net.0.proj", "ff_context.net.2",
};

py::object seed_object(const std::optional<vn::Int>& seed) {
    return seed ? py::reinterpret_borrow<py::object>(seed->obj) : py::none();
}

bool equals(py::handle value, const char* text) { return vn::compare(value, py::str(text), Py_EQ); }

// --------------------------------------------------------------------------------------------
// Hyperparameters

py::list hyperparameters(py::handle, std::string task_name, vn::Kwargs override_defaults) {
    const bool text = task_name == "text_to_text";
    if (!text && task_name != "text_to_image")
        vn::raise(PyExc_ValueError, py::str(kUnsupportedTask).format(task_name).cast<std::string>());
    py::dict defaults;
    defaults["r"] = py::int_(text ? 8 : 4);
    defaults["alpha_r_ratio"] = py::float_(text ? 2.0 : 1.0);
    defaults["target_modules"] = py::none();
    defaults["dropout"] = py::float_(text ? 0.05 : 0.0);
    defaults["variant"] = py::str("lora");
    defaults.attr("update")(override_defaults.dict());

    py::list ranks, ratios, targets, variants;
    for (int r : {4, 8, 16, 32, 64, 128}) ranks.append(py::int_(r));
    for (double ratio : {0.5, 1.0, 2.0}) ratios.append(py::float_(ratio));
    targets.append(py::none());
    targets.append(py::str("all-linear"));
    variants.append(py::str("lora"));
    variants.append(py::str("pissa"));

    py::list out;
    out.append(va::ordinal(G, "r", ranks, defaults["r"], kRankDesc));
    out.append(va::ordinal(G, "alpha_r_ratio", ratios, defaults["alpha_r_ratio"], kRatioDesc));
    if (text) {
        out.append(va::categorical(G, "target_modules", targets, defaults["target_modules"], kTargetModulesDesc));
        out.append(va::hyperparameter(G, "Constant", "dropout", {{VN_NAME("value"), defaults["dropout"]}}, kDropoutDesc));
    } else {
        out.append(va::hyperparameter(G, "Constant", "target_modules", {{VN_NAME("value"), defaults["target_modules"]}},
                                      nullptr));
        out.append(va::hyperparameter(G, "Constant", "dropout", {{VN_NAME("value"), defaults["dropout"]}}, nullptr));
    }
    out.append(va::categorical(G, "variant", variants, defaults["variant"], kVariantDesc));
    return out;
}

py::object default_target_modules(py::handle model) {
    if (vn::truthy(vn::call(G[VN_NAME("is_causal_lm")], model))) return py::none();
    if (vn::isinstance(model, G[VN_NAME("UNet2DConditionModel")])) return va::str_list(kUnetTargets);
    if (vn::isinstance(model, G[VN_NAME("SanaTransformer2DModel")])) return va::str_list(kSanaTargets);
    if (vn::isinstance(model, G[VN_NAME("FluxTransformer2DModel")])) return va::str_list(kFluxTargets);
    G[VN_NAME("velto_logger")].attr(VN_NAME("warning"))(py::str(kNoTargetModules));
    return py::none();
}

// peft's LoraConfig from the adapter's view; PiSSA initialisation only for the pre-smash hook.
py::object lora_config(py::handle cls, py::handle model, py::handle view, bool pissa) {
    py::object r = vn::getitem(view, py::str("r"));
    py::object ratio = vn::getitem(view, py::str("alpha_r_ratio"));
    py::object alpha = py::int_(ratio * r);  // int(): truncation toward zero
    py::object dropout = py::float_(vn::getitem(view, py::str("dropout")));
    py::object targets = vn::getitem(view, py::str("target_modules"));
    if (targets.is_none()) targets = vn::call_method(cls, VN_NAME("get_default_target_modules"), model);
    py::dict kwargs;
    kwargs[VN_NAME("r")] = r;
    kwargs[VN_NAME("lora_alpha")] = alpha;
    kwargs[VN_NAME("lora_dropout")] = dropout;
    kwargs[VN_NAME("target_modules")] = targets;
    kwargs[VN_NAME("bias")] = py::str("none");
    if (pissa) kwargs[VN_NAME("init_lora_weights")] = py::str(kPissaInit);
    return vn::call_with(G[VN_NAME("LoraConfig")], py::tuple(), kwargs);
}

py::object pissa_folder(py::handle view) {
    py::object cache_dir = view.attr(VN_NAME("cache_dir"));
    return cache_dir / py::str(kPissaFolder);
}

// peft takes a folder that lacks the adapter's configuration or weights for a hub repository id and fetches
// them from there (a relative cache directory reads like one): a stranger's adapter would be loaded. The
// saved adapter must lie in the folder itself.
void check_saved_adapter(py::handle folder) {
    py::object path = G[VN_NAME("os")].attr(VN_NAME("path"));
    const auto holds = [&](py::handle name) {
        return vn::truthy(path.attr(VN_NAME("isfile"))(path.attr(VN_NAME("join"))(folder, name)));
    };
    py::object config = G[VN_NAME("CONFIG_NAME")], safetensors = G[VN_NAME("SAFETENSORS_WEIGHTS_NAME")];
    py::object missing;
    if (!holds(config))
        missing = config;
    else if (!holds(safetensors) && !holds(G[VN_NAME("WEIGHTS_NAME")]))
        missing = safetensors;
    if (missing) vn::raise(PyExc_ValueError, py::str(kPissaMissing).format(folder, missing).cast<std::string>());
}

py::object wrap_with_seed(py::handle model, py::handle config, py::handle seed) {
    return vn::call_kw(G[VN_NAME("_get_peft_model_with_seed")], {model, config}, {{VN_NAME("seed"), seed}});
}

// --------------------------------------------------------------------------------------------
// Seeded wrapping, activation and the pre-smash hook

py::object get_peft_model_with_seed(vn::Varargs args, std::optional<vn::Int> seed, vn::Kwargs kwargs) {
    const auto wrap = [&] { return vn::call_with(G[VN_NAME("get_peft_model")], args.tuple(), kwargs.ptr()); };
    if (!seed) return wrap();
    // The caller's generators (the pending CUDA seed included, without starting CUDA) and lightning's seed
    // variables come back however the wrapping ends.
    vn::RngGuard guard;
    vn::call_kw(G[VN_NAME("seed_everything")], {seed->obj}, {{VN_NAME("verbose"), py::handle(Py_False)}});
    py::object wrapper = wrap();
    guard.restore();
    return wrapper;
}

py::tuple activate(py::handle cls, py::handle model, py::handle smash_config, std::optional<vn::Int> seed) {
    // Adapters activated before this one: wrapping leaves only the LoRA parameters trainable.
    py::list trainable;
    for (py::handle param : vn::call_method(model, VN_NAME("parameters")))
        if (vn::truthy(param.attr(VN_NAME("requires_grad")))) trainable.append(param);
    py::object device = vn::call(G[VN_NAME("get_device")], model);

    py::object variant = vn::getitem(smash_config, py::str("variant"));
    py::object wrapper;
    if (equals(variant, "lora")) {
        py::object config = lora_config(cls, model, smash_config, false);
        wrapper = wrap_with_seed(model, config, seed_object(seed));
    } else if (equals(variant, "pissa")) {
        py::object folder = pissa_folder(smash_config);
        check_saved_adapter(folder);
        // peft builds the layers with a random initialisation before it loads the saved weights over it: the
        // caller's generators are put back, also when loading fails.
        vn::RngGuard guard;
        wrapper = vn::call_kw(G[VN_NAME("PeftModel")].attr(VN_NAME("from_pretrained")), {model, folder},
                              {{VN_NAME("is_trainable"), py::handle(Py_True)}, {VN_NAME("torch_device"), device}});
        guard.restore();
    } else {
        vn::raise(PyExc_ValueError, kInvalidVariant + vn::str_of(variant));
    }
    vn::call_method_kw(wrapper, VN_NAME("to"), {}, {{VN_NAME("device"), device}});

    py::object count = py::int_(0);
    for (py::handle item : vn::call_method(wrapper, VN_NAME("named_parameters"))) {
        py::tuple pair = vn::unpack(item, 2);
        if (vn::contains(pair[0], py::str("lora")) && vn::truthy(pair[1].attr(VN_NAME("requires_grad"))))
            count = count + vn::call_method(pair[1], VN_NAME("numel"));
    }
    for (py::handle param : trainable) vn::set(param, VN_NAME("requires_grad"), py::handle(Py_True));
    return py::make_tuple(wrapper, count, 0);
}

void pre_smash_hook(py::handle cls, py::handle model, py::handle smash_config, std::optional<vn::Int> seed) {
    if (!equals(vn::getitem(smash_config, py::str("variant")), "pissa")) return;
    py::object logger = G[VN_NAME("velto_logger")];
    logger.attr(VN_NAME("info"))(py::str(kPissaSetup));
    py::object config = lora_config(cls, model, smash_config, true);
    py::object folder = pissa_folder(smash_config);
    py::object exists = G[VN_NAME("os")].attr(VN_NAME("path")).attr(VN_NAME("exists"));
    const bool had_folder = vn::truthy(vn::call(exists, folder));
    // peft wraps the model in place and rewrites the targeted base weights to the residual.
    py::object wrapper = wrap_with_seed(model, config, seed_object(seed));
    try {
        vn::set(vn::getitem(wrapper.attr(VN_NAME("peft_config")), py::str("default")), VN_NAME("init_lora_weights"),
                py::handle(Py_True));
        logger.attr(VN_NAME("info"))(py::str(kPissaSaving + vn::str_of(folder)));
        vn::call_method(wrapper, VN_NAME("save_pretrained"), folder);
    } catch (...) {
        // The principal parts go back into the weights (up to rounding) and the LoRA layers come off, so
        // the caller's model is not left halved; a folder this hook began is removed.
        try {
            vn::call_method(wrapper, VN_NAME("merge_and_unload"));
            if (!had_folder && vn::truthy(vn::call(exists, folder)))
                vn::call_kw(G[VN_NAME("shutil")].attr(VN_NAME("rmtree")), {folder},
                            {{VN_NAME("ignore_errors"), py::handle(Py_True)}});
        } catch (py::error_already_set& e) {
            logger.attr(VN_NAME("error"))(py::str(kPissaNotPutBack + std::string(e.what())));
        }
        throw;
    }
    vn::call_method(wrapper, VN_NAME("unload"));  // off again, unmerged: the model keeps the residual
}

}  // namespace

PYBIND11_MODULE(low_rank_adapter, m) {
    vn::Module mod(m, G);
    mod.import("veltix.algorithms.recovery.adapters", "VeltoAdapter");
    mod.import("velto.logging.logger", "velto_logger");
    mod.import("velto.engine.utils", "get_device");
    mod.import("velto.engine.model_checks", "is_causal_lm");
    mod.import("peft", "LoraConfig");
    mod.import("peft", "PeftModel");
    mod.import("peft", "get_peft_model");
    mod.import("peft.utils", "CONFIG_NAME");
    mod.import("peft.utils", "SAFETENSORS_WEIGHTS_NAME");
    mod.import("peft.utils", "WEIGHTS_NAME");
    mod.import("pytorch_lightning", "seed_everything");
    mod.import("diffusers", "UNet2DConditionModel");
    mod.import("diffusers", "SanaTransformer2DModel");
    mod.import("diffusers", "FluxTransformer2DModel");
    mod.import("ConfigSpace", "OrdinalHyperparameter");
    mod.import("ConfigSpace", "CategoricalHyperparameter");
    mod.import("ConfigSpace", "Constant");
    mod.import_module("os", "os");
    mod.import_module("shutil", "shutil");

    mod.def("_get_peft_model_with_seed", {vn::varargs(), vn::kwonly("seed", py::none()), vn::varkw()},
            get_peft_model_with_seed, kGetPeftModelWithSeedDoc);

    vn::Class(mod, "LoraAdapter", py::make_tuple(G[VN_NAME("VeltoAdapter")]), kDoc)
        .attr("adapter_prefix", py::str("lora"))
        .def_classmethod("get_hyperparameters", {"cls", "task_name", vn::varkw("override_defaults")}, hyperparameters)
        .def_classmethod("activate", {"cls", "model", "smash_config", vn::opt("seed", py::none())}, activate)
        .def_classmethod("pre_smash_hook", {"cls", "model", "smash_config", vn::opt("seed", py::none())},
                         pre_smash_hook)
        .def_staticmethod("get_default_target_modules", {"model"}, default_target_modules)
        .finish();
}
