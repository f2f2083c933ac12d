// PERPRecoverer and its six registered recoverers (a full, an in-place and a LoRA-only one for
// text-to-image pipelines and for causal language models).
//
// A recoverer freezes the compressed model, lets its adapters make a small parameter set trainable
// (norm, bias, head, LoRA) and hands the model to its task's finetuner. Adapters and finetuners are
// named, not held: their modules (and peft and the training libraries behind them) are imported when
// an operation runs, through `import_algorithm_packages`. Every seed an instance hands out is one draw
// of its own generator, seeded once from the configured "seed", in a fixed order, so a fresh instance
// with the same configuration repeats the whole run.
#include "perp_recoverer.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;
namespace vr = veltix::recovery;

namespace {

vn::Globals G;

constexpr const char* kTextToImage = "text_to_image";
constexpr const char* kTextToText = "text_to_text";

constexpr long long kSeedBound = 4294967295LL;  // seeds lie in [0, 2**32 - 1)

constexpr const char* kPerpDoc =
    "General-purpose PERP recoverer using norm, head and bias finetuning and, optionally, LoRA layers.\n\n"
    "Parameters\n----------\n"
    "task_name : str\n    The task to recover: \"text_to_image\" or \"text_to_text\".\n"
    "use_lora : bool\n    Whether to use LoRA adapters, which are not merged and therefore slow down inference.\n"
    "use_in_place : bool\n    Whether to use norm, bias and head finetuning, which modifies the model in place.\n"
    "is_distillation : bool\n    Whether to use distillation, which needs a distillation data module, instead of "
    "finetuning.";
constexpr const char* kTextToImageDoc =
    "PERP recoverer for text-to-image models using norm and bias finetuning as well as LoRA layers.\n\n"
    "Parameters\n----------\n"
    "use_lora : bool\n    Whether to use LoRA adapters, which are not merged and therefore slow down inference.\n"
    "use_in_place : bool\n    Whether to use norm and bias finetuning, which modifies the model in place.";
constexpr const char* kTextToImageInPlaceDoc =
    "The same as \"text_to_image_perp\" but without LoRA layers, which add computation and so slow down inference "
    "of the final model.";
constexpr const char* kTextToImageLoraDoc =
    "LoRA recoverer for text-to-image models: attaches LoRA adapters to the model and finetunes them.";
constexpr const char* kTextToTextDoc =
    "PERP recoverer for text-to-text models using norm, head and bias finetuning as well as LoRA layers.\n\n"
    "Parameters\n----------\n"
    "use_lora : bool\n    Whether to use LoRA adapters, which are not merged and therefore slow down inference.\n"
    "use_in_place : bool\n    Whether to use norm, bias and head finetuning, which modifies the model in place.";
constexpr const char* kTextToTextInPlaceDoc =
    "The same as \"text_to_text_perp\" but without LoRA layers, which add computation and so slow down inference "
    "of the final model.";
constexpr const char* kTextToTextLoraDoc =
    "LoRA recoverer for text-to-text models: attaches LoRA adapters to the model and finetunes them.";

constexpr const char* kNoAdapters = "Arguments use_lora and use_in_place cannot both be False, please use one of the two.";
constexpr const char* kUnsupportedTask = "Task name {} is not supported for PERP recovery.";
constexpr const char* kNoTextDistillation = "Distillation for text-to-text models is not implemented yet.";
constexpr const char* kNoDenoiser = "Could not infer the denoiser attribute in the pipeline, skipping recovery.";
constexpr const char* kOnCpu = "Model is on CPU, this is not recommended for recovery as it may take a long time.";
constexpr const char* kSkipped = "Skipped {:.2e} {} parameters that were not trainable due to quantization.";
constexpr const char* kNoneFound = "No trainable {} parameters found: skipping adapter.";
constexpr const char* kNothingTrainable = "No trainable parameters were activated, skipping recovery.";
constexpr const char* kRecovering = "Recovering with PERP: {}, totaling {:.2e} parameters.";
constexpr const char* kSeedDesc = "Random seed used for reproducibility.";

// Where each adapter class and finetuner lives, in the order of the packages dictionary.
struct Package {
    const char* key;
    const char* module;
    const char* name;
};
constexpr Package kAdapters[] = {
    {"BiasAdapter", "veltix.algorithms.recovery.adapters.bias", "BiasAdapter"},
    {"HeadAdapter", "veltix.algorithms.recovery.adapters.head", "HeadAdapter"},
    {"LoraAdapter", "veltix.algorithms.recovery.adapters.low_rank_adapter", "LoraAdapter"},
    {"NormAdapter", "veltix.algorithms.recovery.adapters.norm", "NormAdapter"},
};
constexpr Package kDistiller = {"Finetuner", "veltix.algorithms.recovery.finetuners.denoiser_distiller",
                                "DenoiserDistiller"};
constexpr Package kDenoiserFinetuner = {"Finetuner", "veltix.algorithms.recovery.finetuners.denoiser_finetuner",
                                        "DenoiserFinetuner"};
constexpr Package kCausalLmFinetuner = {"Finetuner", "veltix.algorithms.recovery.finetuners.causal_lm_finetuner",
                                        "CausalLmFinetuner"};

py::object logger() { return G[VN_NAME("velto_logger")]; }

bool is_task(py::handle self, const char* task) {
    return vn::compare(self.attr(VN_NAME("task_name")), py::str(task), Py_EQ);
}

[[noreturn]] void unsupported_task(py::handle self) {
    vn::raise(PyExc_ValueError, py::str(kUnsupportedTask).format(self.attr(VN_NAME("task_name"))).cast<std::string>());
}

// `from <module> import <name>`, at call time.
py::object import_name(const Package& package) {
    py::object module = G[VN_NAME("importlib")].attr(VN_NAME("import_module"))(py::str(package.module));
    if (!vn::hasattr(module, py::str(package.name)))
        vn::raise(PyExc_ImportError,
                  std::string("cannot import name '") + package.name + "' from '" + package.module + "'");
    return module.attr(package.name);
}

// One seed: an int drawn uniformly from [0, 2**32 - 1), from `generator` or, when it is empty, from
// torch's process-wide generator.
py::object draw_seed(py::handle generator) {
    py::object randint = G[VN_NAME("torch")].attr(VN_NAME("randint"));
    py::int_ low(0), high(kSeedBound);
    py::tuple size = py::make_tuple(1);
    py::object sample = generator ? vn::call_kw(randint, {low, high, size}, {{VN_NAME("generator"), generator}})
                                  : vn::call(randint, low, high, size);
    return py::int_(vn::call_method(sample, VN_NAME("item")));
}

// The instance's generator, created and seeded from the view's "seed" on first use.
py::object seed_generator(py::handle self, py::handle smash_config) {
    py::object generator = self.attr(VN_NAME("seed_generator"));
    if (generator.is_none()) {
        generator = vn::call(G[VN_NAME("torch")].attr(VN_NAME("Generator")));
        vn::call_method(generator, VN_NAME("manual_seed"), vn::getitem(smash_config, py::str("seed")));
        vn::set(self, VN_NAME("seed_generator"), generator);
    }
    return generator;
}

py::list draw_adapter_seeds(py::handle self, py::handle generator) {
    py::list seeds;
    for (size_t i = 0, n = py::len(self.attr(VN_NAME("adapters"))); i < n; ++i) seeds.append(draw_seed(generator));
    return seeds;
}

// The adapter classes of `adapters`, in order, looked up in the packages dictionary.
py::list adapter_classes(py::handle self, py::handle packages) {
    py::list classes;
    for (py::handle name : self.attr(VN_NAME("adapters"))) classes.append(vn::getitem(packages, name));
    return classes;
}

// The adapter's view: its own short keys under "<adapter_prefix>_" of the recoverer's view.
py::object adapter_view(py::handle adapter, py::handle smash_config) {
    py::str prefix(vn::str_of(adapter.attr(VN_NAME("adapter_prefix"))) + "_");
    return vn::call(G[VN_NAME("SmashConfigPrefixWrapper")], smash_config, prefix);
}

// The pipeline's denoiser and the name of its attribute; logs and gives an empty denoiser when the
// pipeline holds none.
std::pair<py::object, py::object> find_denoiser(py::handle pipeline) {
    py::tuple found = vn::unpack(vn::call(G[VN_NAME("get_denoiser_attr")], pipeline), 2);
    if (found[0].is_none()) {
        logger().attr(VN_NAME("error"))(py::str(kNoDenoiser));
        return {py::object(), py::object()};
    }
    return {found[0], found[1]};
}

// --------------------------------------------------------------------------------------------
// PERPRecoverer

void init(py::handle self, std::string task_name, py::handle use_lora, py::handle use_in_place,
          py::handle is_distillation) {
    vn::set(self, VN_NAME("task_name"), py::str(task_name));
    vn::set_bool(self, VN_NAME("tokenizer_required"), task_name == kTextToText);
    const bool lora = vn::truthy(use_lora), in_place = vn::truthy(use_in_place);
    if (!lora && !in_place) vn::raise(PyExc_ValueError, kNoAdapters);
    vn::set(self, VN_NAME("use_lora"), use_lora);
    vn::set(self, VN_NAME("use_in_place"), use_in_place);
    vn::set(self, VN_NAME("is_distillation"), is_distillation);
    py::list adapters;
    if (in_place) {
        adapters.append(py::str("NormAdapter"));
        adapters.append(py::str("BiasAdapter"));
        if (task_name == kTextToText) adapters.append(py::str("HeadAdapter"));
    }
    if (lora) adapters.append(py::str("LoraAdapter"));
    vn::set(self, VN_NAME("adapters"), adapters);
    vn::set(self, VN_NAME("seed_generator"), py::none());
    G[VN_NAME("VeltoRecoverer")].attr(VN_NAME("__init__"))(self);
}

py::list get_hyperparameters(py::handle self) {
    py::object packages = vn::call_method(self, VN_NAME("import_algorithm_packages"));
    py::object task_name = self.attr(VN_NAME("task_name"));
    py::list out;
    for (py::handle adapter : adapter_classes(self, packages)) {
        std::string prefix = vn::str_of(adapter.attr(VN_NAME("adapter_prefix")));
        for (py::handle hyperparameter : vn::call_method(adapter, VN_NAME("get_hyperparameters"), task_name)) {
            vn::set(hyperparameter, VN_NAME("name"),
                    py::str(prefix + "_" + vn::str_of(hyperparameter.attr(VN_NAME("name")))));
            out.append(hyperparameter);
        }
    }
    py::object finetuner = vn::getitem(packages, py::str("Finetuner"));
    for (py::handle hyperparameter : vn::call_method(finetuner, VN_NAME("get_hyperparameters"))) out.append(hyperparameter);
    out.append(vn::call_kw(G[VN_NAME("Constant")], {py::str("seed"), draw_seed(py::handle())},
                           {{VN_NAME("meta"), va::meta(kSeedDesc)}}));
    return out;
}

py::object model_check(py::handle self, py::handle model) {
    if (is_task(self, kTextToImage)) {
        py::object result;
        for (const char* check : {"is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline", "is_flux_pipeline"}) {
            result = vn::call(G[check], model);
            if (vn::truthy(result)) break;
        }
        return result;
    }
    if (is_task(self, kTextToText)) return vn::call(G[VN_NAME("is_causal_lm")], model);
    unsupported_task(self);
}

py::dict import_algorithm_packages(py::handle self) {
    py::dict packages;
    for (const Package& adapter : kAdapters) packages[adapter.key] = import_name(adapter);
    const bool distillation = vn::truthy(self.attr(VN_NAME("is_distillation")));
    const Package* finetuner = nullptr;
    if (is_task(self, kTextToImage))
        finetuner = distillation ? &kDistiller : &kDenoiserFinetuner;
    else if (is_task(self, kTextToText)) {
        if (distillation) vn::raise(PyExc_NotImplementedError, kNoTextDistillation);
        finetuner = &kCausalLmFinetuner;
    } else {
        unsupported_task(self);
    }
    packages[finetuner->key] = import_name(*finetuner);
    return packages;
}

void pre_smash_hook(py::handle self, py::handle model, py::handle smash_config) {
    py::object target = py::reinterpret_borrow<py::object>(model);
    if (is_task(self, kTextToImage)) {
        target = find_denoiser(model).first;
        if (!target) return;
    }
    py::object generator = seed_generator(self, smash_config);
    py::list seeds = draw_adapter_seeds(self, generator);
    py::object packages = vn::call_method(self, VN_NAME("import_algorithm_packages"));
    py::list adapters = adapter_classes(self, packages);
    for (size_t i = 0; i < py::len(adapters); ++i) {
        py::handle adapter = adapters[i];
        vn::call_method_kw(adapter, VN_NAME("pre_smash_hook"), {target, adapter_view(adapter, smash_config)},
                           {{VN_NAME("seed"), seeds[i]}});
    }
}

py::object apply(py::handle self, py::handle model_in, py::handle smash_config) {
    py::object model = py::reinterpret_borrow<py::object>(model_in);
    const bool text_to_image = is_task(self, kTextToImage);
    py::object recovery = model, denoiser_attr;
    if (text_to_image) {
        std::tie(recovery, denoiser_attr) = find_denoiser(model);
        if (!recovery) return model;
    }
    py::object freeze = G[VN_NAME("freeze_parameters")];
    vn::call(freeze, model);
    vn::call_method(recovery, VN_NAME("train"));

    py::object device = smash_config.attr(VN_NAME("device"));
    if (vn::compare(device, py::str("cpu"), Py_EQ) ||
        (vn::hasattr(device, VN_NAME("type")) && vn::compare(device.attr(VN_NAME("type")), py::str("cpu"), Py_EQ)))
        logger().attr(VN_NAME("warning"))(py::str(kOnCpu));

    py::object generator = seed_generator(self, smash_config);
    py::object distillation_seed = draw_seed(generator);
    py::list seeds = draw_adapter_seeds(self, generator);
    py::object packages = vn::call_method(self, VN_NAME("import_algorithm_packages"));
    py::list adapters = adapter_classes(self, packages);

    py::list prefixes_used;
    for (size_t i = 0; i < py::len(adapters); ++i) {
        py::handle adapter = adapters[i];
        py::object result = vn::call_method_kw(adapter, VN_NAME("activate"), {recovery, adapter_view(adapter, smash_config)},
                                               {{VN_NAME("seed"), seeds[i]}});
        py::tuple unpacked = vn::unpack(result, 3);
        recovery = unpacked[0];
        py::object activated = unpacked[1], skipped = unpacked[2];
        py::str prefix(adapter.attr(VN_NAME("adapter_prefix")));
        if (vn::compare(skipped, py::int_(0), Py_GT))
            logger().attr(VN_NAME("warning"))(py::str(kSkipped).format(skipped, prefix));
        else if (vn::compare(activated, py::int_(0), Py_EQ))
            logger().attr(VN_NAME("info"))(py::str(kNoneFound).format(prefix));
        else
            prefixes_used.append(prefix);
    }
    vn::call_method_kw(recovery, VN_NAME("to"), {}, {{VN_NAME("device"), device}});

    py::object trainable = py::int_(0);
    for (py::handle param : vn::call(G[VN_NAME("get_trainable_parameters")], model))
        trainable = trainable + vn::call_method(param, VN_NAME("numel"));
    if (vn::compare(trainable, py::int_(0), Py_EQ)) {
        logger().attr(VN_NAME("error"))(py::str(kNothingTrainable));
        return model;
    }
    logger().attr(VN_NAME("info"))(py::str(kRecovering).format(py::str(" + ").attr("join")(prefixes_used), trainable));

    // With LoRA the pipeline holds the peft wrapper while it is trained.
    if (text_to_image)
        vn::set(model, denoiser_attr, recovery);
    else
        model = recovery;
    py::object finetuner = vn::getitem(packages, py::str("Finetuner"));
    model = vn::call_method(finetuner, VN_NAME("finetune"), model, smash_config, distillation_seed,
                            self.attr(VN_NAME("algorithm_name")));
    vn::call_method(recovery, VN_NAME("eval"));
    vn::call(freeze, recovery);

    // Off with the peft wrapper; its LoRA layers stay, unmerged, inside the module it wrapped.
    if (vn::truthy(self.attr(VN_NAME("use_lora")))) {
        if (text_to_image) {
            py::object wrapper = model.attr(denoiser_attr);
            vn::set(model, denoiser_attr, wrapper.attr(VN_NAME("base_model")).attr(VN_NAME("model")));
        } else {
            model = model.attr(VN_NAME("base_model")).attr(VN_NAME("model"));
        }
    }
    return model;
}

// --------------------------------------------------------------------------------------------
// The registered recoverers

void init_text_to_image(py::handle self, py::handle use_lora, py::handle use_in_place) {
    vr::init_perp(G, self, kTextToImage, use_lora, use_in_place, false);
}
void init_text_to_text(py::handle self, py::handle use_lora, py::handle use_in_place) {
    vr::init_perp(G, self, kTextToText, use_lora, use_in_place, false);
}

}  // namespace

PYBIND11_MODULE(adapter_recovery, m) {
    vn::Module mod(m, G);
    mod.import("velto.config.smash_config", "SmashConfigPrefixWrapper");
    for (const char* check :
         {"is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline", "is_flux_pipeline", "is_causal_lm"})
        mod.import("velto.engine.model_checks", check);
    mod.import("velto.logging.logger", "velto_logger");
    mod.import("veltix.algorithms.recovery", "VeltoRecoverer");
    mod.import("veltix.algorithms.recovery.adapters.utils", "freeze_parameters");
    mod.import("veltix.algorithms.recovery.finetuners.diffusers.utils", "get_denoiser_attr");
    mod.import("veltix.algorithms.recovery.utils", "get_trainable_parameters");
    mod.import("ConfigSpace", "Constant");
    mod.import_module("importlib", "importlib");
    mod.import_module("torch", "torch");

    py::dict references;
    references["GitHub"] = py::str("https://github.com/ZIB-IOL/PERP");
    references["Paper"] = py::str("https://arxiv.org/abs/2312.15230");
    py::object perp =
        vn::Class(mod, "PERPRecoverer", py::make_tuple(G[VN_NAME("VeltoRecoverer")]), kPerpDoc)
            .attr("references", references)
            .attr("processor_required", py::bool_(false))
            .attr("dataset_required", py::bool_(true))
            .attr("runs_on", va::str_list({"cpu", "cuda"}))
            .def("__init__", {"self", "task_name", "use_lora", "use_in_place", "is_distillation"}, init)
            .def("get_hyperparameters", {"self"}, get_hyperparameters)
            .def("model_check_fn", {"self", "model"}, model_check)
            .def("_pre_smash_hook", {"self", "model", "smash_config"}, pre_smash_hook)
            .def("_apply", {"self", "model", "smash_config"}, apply)
            .def("import_algorithm_packages", {"self"}, import_algorithm_packages)
            .finish();

    const std::vector<va::Group> image_partners = {{"quantizer", {"quanto", "torch_dynamic"}},
                                                    {"cacher", {"deepcache", "block_caching"}},
                                                    {"compiler", {"torch_compile", "x_fast"}}};
    py::object image = vr::full_recoverer(mod, perp, "TextToImagePERPRecoverer", kTextToImageDoc, "text_to_image_perp",
                                          false, {"cuda"}, image_partners)
                           .def("__init__", {"self", vn::opt("use_lora", true), vn::opt("use_in_place", true)},
                                init_text_to_image)
                           .finish();
    vr::variant_recoverer(mod, image, "TextToImageInPlacePERPRecoverer", kTextToImageInPlaceDoc,
                          "text_to_image_inplace_perp")
        .def("__init__", {"self"},
[](py::handle self) { vr::init_base(G, "TextToImagePERPRecoverer", self, {{"use_lora", false}}); })
        .finish();
    vr::variant_recoverer(mod, image, "TextToImageLoRARecoverer", kTextToImageLoraDoc, "text_to_image_lora")
        .def("__init__", {"self"},
[](py::handle self) { vr::init_base(G, "TextToImagePERPRecoverer", self, {{"use_in_place", false}}); })
        .finish();

    const std::vector<va::Group> text_partners = {{"quantizer", {"half", "quanto", "torch_dynamic"}},
                                                   {"compiler", {"torch_compile", "x_fast"}}};
    py::object text = vr::full_recoverer(mod, perp, "TextToTextPERPRecoverer", kTextToTextDoc, "text_to_text_perp",
                                         true, {}, text_partners)
                          .def("__init__", {"self", vn::opt("use_lora", true), vn::opt("use_in_place", true)},
                               init_text_to_text)
                          .finish();
    vr::variant_recoverer(mod, text, "TextToTextInPlacePERPRecoverer", kTextToTextInPlaceDoc,
                          "text_to_text_inplace_perp")
        .def("__init__", {"self"},
[](py::handle self) { vr::init_base(G, "TextToTextPERPRecoverer", self, {{"use_lora", false}}); })
        .finish();
    vr::variant_recoverer(mod, text, "TextToTextLoRARecoverer", kTextToTextLoraDoc, "text_to_text_lora")
        .def("__init__", {"self"},
[](py::handle self) { vr::init_base(G, "TextToTextPERPRecoverer", self, {{"use_in_place", false}}); })
        .finish();
}
