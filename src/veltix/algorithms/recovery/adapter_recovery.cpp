// PERPRecoverer and its six registered recoverers (a full, an in-place and a LoRA-only one for
// text-to-image pipelines and for causal language models).
//
// A recoverer freezes the compressed model, lets its adapters make a small parameter set trainable
// (norm, bias, head, LoRA) and hands the model to its task's finetuner. Adapters and finetuners are
// named, not held: their modules (and peft and the training libraries behind them) are imported when
// an operation runs, through `import_algorithm_packages`. Every seed an instance hands out is one draw
// of its own generator, seeded once from the configured "seed", in a fixed order, so a fresh instance
// with the same configuration repeats the whole run.
//
// A run checks what it needs (the finetuner's data and tokenizer, a usable recovery folder, a model
// without the LoRA layers of an earlier recovery) before it changes anything, and when a later step
// fails it puts the caller's model back as it was before the error reaches the caller.
#include <unordered_set>

#include "instance_state.hpp"
#include "perp_recoverer.hpp"
#include "tensor_bytes.hpp"
#include "tensor_dtypes.hpp"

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

// What a run needs, checked before its first change. {0} names the recoverer.
constexpr const char* kAlreadyRecovered =
    "The model already carries a recovered adapter: {1} LoRA layers of an earlier recovery are still in it. "
    "Recovering it again would re-initialise that adapter and throw its trained weights away. Merge the adapter "
    "into the weights first (in every LoRA layer call `layer.merge()`, put `layer.get_base_layer()` in the "
    "layer's place and delete the model's `peft_config`), drop it the same way without `merge()`, or recover a "
    "fresh copy of the model.";
constexpr const char* kNeedsCaptionData =
    "{0} needs training data: attach a data module whose train_dataloader and val_dataloader give batches of "
    "(captions, images), images in [-1, 1], with smash_config.add_data(train, val, test, collate_fn=...).";
constexpr const char* kNeedsTextData =
    "{0} needs training data: attach a data module whose train_dataloader's data set holds the recovery texts "
    "(a \"text\" or \"input_ids\" column, or (input, label) next-token pairs), with "
    "smash_config.add_data(train, val, test).";
constexpr const char* kNoLoaders = "{0} needs a data module with {1}, but the attached data is {2!r}.";
constexpr const char* kRecordedRunsForFinetuning =
    "{0} trains on (captions, images) batches, but the attached data is a DiffusionDistillationDataModule, which "
    "serves a teacher's recorded runs: attach caption and image data, or recover with a distillation recoverer.";
constexpr const char* kNeedsRecordedRuns =
    "DiffusionDistillation data module is required for distillation, but got {1}. Record one from the "
    "uncompressed pipeline and a caption data module (DiffusionDistillationDataModule(pipeline, captions, "
    "save_path) from veltix.data.distill_dataset) and attach it with smash_config.add_data(...).";
constexpr const char* kRecoveryFolderExists =
    "{0} writes its checkpoint into a new folder {1}, which already exists (an earlier distillation with this "
    "cache directory left it): remove it, or give the configuration another cache_dir.";
constexpr const char* kRecoveryFolderIsFile =
    "{0} writes its checkpoints into the folder {1}, but a file of that name is in the way.";
constexpr const char* kNeedsTokenizer =
    "{0} needs the language model's tokenizer: attach it with smash_config.add_tokenizer(tokenizer).";
constexpr const char* kSeveralMissing = " cannot start; everything it lacks:";
constexpr const char* kNotPutBack = "Could not put the model back as it was after the failed recovery: ";
constexpr const char* kBuffersChanged =
    "Could not put the model back as it was after the failed recovery: the buffers {} were changed in place by "
    "training although nothing of their modules trains; they keep their new values.";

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
// What the checks before a run look for: recorded teacher runs, and peft's layers of an earlier recovery.
constexpr Package kRecordedRuns = {"", "veltix.data.distill_dataset", "DiffusionDistillationDataModule"};
constexpr Package kTunerLayer = {"", "peft.tuners.tuners_utils", "BaseTunerLayer"};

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

// --------------------------------------------------------------------------------------------
// What a run needs, checked before its first change

// "The recoverer 'text_to_image_perp'"; the base class itself has no algorithm name.
std::string subject(py::handle self) {
    if (vn::hasattr(self, VN_NAME("algorithm_name")))
        return "The recoverer '" + vn::str_of(self.attr(VN_NAME("algorithm_name"))) + "'";
    return "PERP recovery";
}

[[noreturn]] void refuse(PyObject* type, const char* text, py::handle self, py::handle first = Py_None,
                         py::handle second = Py_None) {
    vn::raise(type, vn::str_of(py::str(text).format(py::str(subject(self)), first, second)));
}

// obj.<name>, or an empty object when obj has no such attribute.
py::object attribute(py::handle obj, py::handle name) {
    return vn::hasattr(obj, name) ? py::object(obj.attr(name)) : py::object();
}

bool present(py::handle value) { return value && !value.is_none(); }

// <cache_dir>/recovery, where the text-to-image finetuners write their checkpoints; empty without a cache
// directory.
py::object recovery_folder(py::handle smash_config) {
    py::object cache_dir = attribute(smash_config, VN_NAME("cache_dir"));
    if (!present(cache_dir)) return py::object();
    return vn::call(G[VN_NAME("Path")], cache_dir) / py::str("recovery");
}

bool path_test(py::handle path, py::handle test) { return vn::truthy(vn::call_method(path, test)); }

// The LoRA layers of an earlier recovery are re-initialised by a new one (peft only warns): refused.
void refuse_recovered(py::handle self, py::handle module) {
    if (!vn::hasattr(module, VN_NAME("modules"))) return;
    py::object tuner_layer = import_name(kTunerLayer);
    long long layers = 0;
    for (py::handle submodule : vn::call_method(module, VN_NAME("modules")))
        if (vn::isinstance(submodule, tuner_layer)) ++layers;
    if (layers > 0) refuse(PyExc_ValueError, kAlreadyRecovered, self, py::int_(layers));
}

// What a run lacks, gathered so that one refusal names all of it.
class Missing {
public:
    explicit Missing(py::handle self) : self_(self) {}

    void add(PyObject* type, const char* text, py::handle first = Py_None, py::handle second = Py_None) {
        things_.push_back(
            {text, py::reinterpret_borrow<py::object>(first), py::reinterpret_borrow<py::object>(second)});
        all_files_ = all_files_ && type == PyExc_FileExistsError;
    }

    // One thing missing raises its own error; several raise one error that lists each, a ValueError unless
    // all of them are files in the way.
    void refuse() const {
        if (things_.empty()) return;
        PyObject* type = all_files_ ? PyExc_FileExistsError : PyExc_ValueError;
        if (things_.size() == 1) vn::raise(type, text(things_[0], py::str(subject(self_))));
        std::string listed = subject(self_) + kSeveralMissing;
        for (const Thing& thing : things_) listed += "\n- " + text(thing, py::str("It"));
        vn::raise(type, listed);
    }

private:
    struct Thing {
        const char* text;
        py::object first, second;
    };

    static std::string text(const Thing& thing, py::str who) {
        return vn::str_of(py::str(thing.text).format(who, thing.first, thing.second));
    }

    py::handle self_;
    std::vector<Thing> things_;
    bool all_files_ = true;
};

// What the task's finetuner reads from the configuration: its data of the right kind, a tokenizer for
// language models, and a recovery folder it can write.
void check_requirements(py::handle self, py::handle smash_config) {
    const auto lacks = [](py::handle obj, const char* name) { return !vn::hasattr(obj, py::str(name)); };
    py::object data = attribute(smash_config, VN_NAME("data"));
    Missing missing(self);
    if (is_task(self, kTextToImage)) {
        py::object recorded_runs = import_name(kRecordedRuns);
        py::object folder = recovery_folder(smash_config);
        const bool folder_exists = folder && path_test(folder, VN_NAME("exists"));
        if (vn::truthy(self.attr(VN_NAME("is_distillation")))) {
            if (!present(data) || !vn::isinstance(data, recorded_runs))
                missing.add(PyExc_ValueError, kNeedsRecordedRuns, data ? data : py::object(py::none()));
            if (folder_exists) missing.add(PyExc_FileExistsError, kRecoveryFolderExists, folder);
        } else {
            if (!present(data))
                missing.add(PyExc_ValueError, kNeedsCaptionData);
            else if (vn::isinstance(data, recorded_runs))
                missing.add(PyExc_ValueError, kRecordedRunsForFinetuning);
            else if (lacks(data, "train_dataloader") || lacks(data, "val_dataloader"))
                missing.add(PyExc_ValueError, kNoLoaders, py::str("train_dataloader and val_dataloader"), data);
            if (folder_exists && !path_test(folder, VN_NAME("is_dir")))
                missing.add(PyExc_FileExistsError, kRecoveryFolderIsFile, folder);
        }
    } else if (is_task(self, kTextToText)) {
        if (!present(attribute(smash_config, VN_NAME("tokenizer")))) missing.add(PyExc_ValueError, kNeedsTokenizer);
        // The finetuner asks the configuration for its training loader, which serves the attached data; a
        // view without `data` answers for itself.
        if (data) {
            if (data.is_none())
                missing.add(PyExc_ValueError, kNeedsTextData);
            else if (lacks(data, "train_dataloader"))
                missing.add(PyExc_ValueError, kNoLoaders, py::str("train_dataloader"), data);
        } else if (lacks(smash_config, "train_dataloader")) {
            missing.add(PyExc_ValueError, kNeedsTextData);
        }
    }
    missing.refuse();
}

// --------------------------------------------------------------------------------------------
// Putting the caller's model back after a failed run

py::list component_modules(py::handle model) {
    return vr::component_modules(G[VN_NAME("torch")].attr(VN_NAME("nn")).attr(VN_NAME("Module")), model);
}

// Everything a run may change on the caller's objects, taken before its first change: the instance
// attributes of the pipeline and of every module (the denoiser attribute, submodules where LoRA layers
// go in, peft's `peft_config`, hooks, train/eval modes), each parameter's trainable flag, device, dtype and
// gradient, the values training changes, the recoverer's seed stream and the recovery folder's entries.
// A failed run puts all of it back; a run that succeeds drops it. Lives for one call.
//
// Values are copied only where training can change them: the parameters it trains and the buffers of the
// modules that train or keep running statistics. The other buffers (a quantized layer's packed weights), and
// those torch cannot copy, are only watched, by a fingerprint of their bytes (a write through `.data` moves no
// version counter, and a tensor made in inference mode has none) or, where the bytes cannot be read, by their
// version counter, so that one changed all the same is reported rather than silently kept.
class Undo {
public:
    Undo(py::handle self, py::handle model, py::handle recovery, py::handle smash_config, bool checkpoints)
        : self_(py::reinterpret_borrow<py::object>(self)), generator_(self.attr(VN_NAME("seed_generator"))) {
        if (!generator_.is_none()) generator_state_ = vn::call_method(generator_, VN_NAME("get_state"));
        py::list modules = component_modules(model);
        if (modules.empty() || !py::object(modules[0]).is(model)) keep_attributes(model);  // a pipeline's own attributes
        std::unordered_set<const void*> seen;
        for (py::handle component : modules) {
            for (py::handle module : vn::call_method(component, VN_NAME("modules")))
                if (seen.insert(module.ptr()).second) keep_attributes(module);
            for (py::handle param : vn::call_method(component, VN_NAME("parameters"))) {
                if (!originals_.insert(param.ptr()).second) continue;
                parameters_.append(py::make_tuple(param, param.attr(VN_NAME("requires_grad")),
                                                  param.attr(VN_NAME("device")), param.attr(VN_NAME("dtype")),
                                                  param.attr(VN_NAME("grad"))));
            }
        }
        for (py::handle item : vn::call_method(recovery, VN_NAME("named_buffers"))) {
            py::tuple named = vn::unpack(item, 2);
            py::object version = version_of(named[1]), print = fingerprint(named[1]);
            if (version || print)
                watched_.append(py::make_tuple(named[0], named[1], version ? version : py::none(),
                                               print ? print : py::none()));
        }
        if (checkpoints) {
            folder_ = recovery_folder(smash_config);
            if (folder_ && path_test(folder_, VN_NAME("is_dir")))
                folder_entries_ = py::set(G[VN_NAME("os")].attr(VN_NAME("listdir"))(folder_));
        }
    }

    // Before training: the values of the original parameters it may change (those trainable now), and the
    // buffers of the modules of `recovery` that train (a trainable parameter of their own) or keep running
    // statistics, which a forward pass in training mode updates in place.
    void keep_trained_values(py::handle model, py::handle recovery) {
        for (py::handle param : vn::call(G[VN_NAME("get_trainable_parameters")], model))
            if (originals_.count(param.ptr())) values_.append(py::make_tuple(param, cpu_copy(param)));
        // Copied back in place, which a tensor made in inference mode refuses: those are only watched, and so
        // are those torch cannot copy (a meta tensor, a quantized one packed two or four values to a byte).
        std::unordered_set<const void*> watched;
        for (py::handle entry : watched_) {
            py::tuple saved = py::reinterpret_borrow<py::tuple>(entry);
            if (!saved[2].is_none()) watched.insert(saved[1].ptr());
        }
        for (py::handle module : vn::call_method(recovery, VN_NAME("modules"))) {
            if (!trains(module)) continue;
            py::object own = vn::call_method_kw(module, VN_NAME("buffers"), {}, {{VN_NAME("recurse"), Py_False}});
            for (py::handle buffer : own) {
                if (!watched.count(buffer.ptr()) || copied_.count(buffer.ptr())) continue;
                py::object copy = copy_if_possible(buffer);
                if (!copy) continue;
                copied_.insert(buffer.ptr());
                buffers_.append(py::make_tuple(buffer, copy));
            }
        }
    }

    // Puts everything back; a step that fails is logged and the others still run, so that the error of
    // the run, not one of putting back, reaches the caller.
    void restore() {
        attempt([&] { restore_attributes(); });
        attempt([&] { restore_parameters(); });
        attempt([&] { report_changed_buffers(); });
        attempt([&] { restore_generator(); });
        attempt([&] { restore_folder(); });
    }

private:
    template <class F>
    static void attempt(F&& step) {
        try {
            step();
        } catch (py::error_already_set& e) {
            logger().attr(VN_NAME("error"))(py::str(std::string(kNotPutBack) + e.what()));
        } catch (std::exception& e) {
            logger().attr(VN_NAME("error"))(py::str(std::string(kNotPutBack) + e.what()));
        }
    }

    static py::object cpu_copy(py::handle tensor) {
        py::object detached = vn::call_method(tensor, VN_NAME("detach"));
        return vn::call_method_kw(detached, VN_NAME("to"), {},
                                  {{VN_NAME("device"), py::str("cpu")}, {VN_NAME("copy"), py::handle(Py_True)}});
    }

    // A CPU copy, or an empty object when torch (or a tensor subclass) cannot copy the tensor.
    static py::object copy_if_possible(py::handle tensor) {
        try {
            return cpu_copy(tensor);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return py::object();
        }
    }

    // The tensor's version counter, which every in-place change advances; empty for a tensor that keeps
    // none (one made in inference mode).
    static py::object version_of(py::handle tensor) {
        try {
            return tensor.attr(VN_NAME("_version"));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_RuntimeError)) throw;
            return py::object();
        }
    }

    // A fingerprint of the tensor's bytes (see TensorBytes); empty where they cannot be read.
    static py::object fingerprint(py::handle tensor) {
        return vr::TensorBytes(G[VN_NAME("torch")], tensor).fingerprint();
    }

    static bool trains(py::handle module) {
        if (vn::hasattr(module, VN_NAME("track_running_stats")) &&
            vn::truthy(module.attr(VN_NAME("track_running_stats"))))
            return true;
        for (py::handle param : vn::call_method_kw(module, VN_NAME("parameters"), {}, {{VN_NAME("recurse"), Py_False}}))
            if (vn::truthy(param.attr(VN_NAME("requires_grad")))) return true;
        return false;
    }

    void keep_attributes(py::handle obj) {
        if (vn::hasattr(obj, VN_NAME("__dict__"))) objects_.emplace_back(obj, vr::InstanceState::every);
    }

    void restore_attributes() {
        for (const vr::InstanceState& state : objects_) state.put_back();
    }

    void restore_parameters() {
        for (py::handle entry : values_) {
            py::tuple saved = py::reinterpret_borrow<py::tuple>(entry);
            vn::set(saved[0], VN_NAME("data"), saved[1]);
        }
        for (py::handle entry : parameters_) {
            py::tuple saved = py::reinterpret_borrow<py::tuple>(entry);
            py::object param = saved[0];
            if (!vn::compare(param.attr(VN_NAME("device")), saved[2], Py_EQ) ||
                !vn::compare(param.attr(VN_NAME("dtype")), saved[3], Py_EQ))
                vn::set(param, VN_NAME("data"),
                        vn::call_method_kw(param.attr(VN_NAME("data")), VN_NAME("to"), {},
                                           {{VN_NAME("device"), saved[2]}, {VN_NAME("dtype"), saved[3]}}));
            if (!vn::compare(param.attr(VN_NAME("requires_grad")), saved[1], Py_EQ))
                vn::call_method(param, VN_NAME("requires_grad_"), saved[1]);
            py::object grad = saved[4];
            if (!py::object(param.attr(VN_NAME("grad"))).is(grad)) vn::set(param, VN_NAME("grad"), grad);
        }
        // Compared by their bytes, not by value: -0.0 where 0.0 was is put back too. One that cannot be put back
        // does not keep the others from it.
        py::object torch = G[VN_NAME("torch")];
        vn::with(vn::call(torch.attr(VN_NAME("no_grad"))), [&](py::object) {
            for (py::handle entry : buffers_) {
                py::tuple saved = py::reinterpret_borrow<py::tuple>(entry);
                attempt([&] {
                    py::object buffer = saved[0];
                    py::object kept = vn::call_method(saved[1], VN_NAME("to"), buffer.attr(VN_NAME("device")));
                    if (!vr::TensorBytes(torch, buffer).same_as(vr::TensorBytes(torch, kept)))
                        vn::call_method(buffer, VN_NAME("copy_"), kept);
                });
            }
        });
    }

    // Buffers that were not copied and were changed all the same (their bytes' fingerprint, or the version
    // counter of one that has no fingerprint): named, since they stay changed.
    void report_changed_buffers() {
        py::list changed;
        for (py::handle entry : watched_) {
            py::tuple saved = py::reinterpret_borrow<py::tuple>(entry);
            if (copied_.count(saved[1].ptr())) continue;
            bool moved;
            if (!saved[3].is_none()) {
                py::object print = fingerprint(saved[1]);
                moved = !print || !vn::compare(print, saved[3], Py_EQ);
            } else {
                moved = !vn::compare(version_of(saved[1]), saved[2], Py_EQ);
            }
            if (moved) changed.append(saved[0]);
        }
        if (changed.empty()) return;
        logger().attr(VN_NAME("error"))(py::str(kBuffersChanged).format(py::str(", ").attr("join")(changed)));
    }

    void restore_generator() {
        vn::set(self_, VN_NAME("seed_generator"), generator_);
        if (!generator_.is_none()) vn::call_method(generator_, VN_NAME("set_state"), generator_state_);
    }

    // What the run wrote into the recovery folder: the folder itself when it made it, else its new entries.
    void restore_folder() {
        if (!folder_ || !path_test(folder_, VN_NAME("exists"))) return;
        py::object rmtree = G[VN_NAME("shutil")].attr(VN_NAME("rmtree"));
        if (!folder_entries_) {
            vn::call(rmtree, folder_);
            return;
        }
        for (py::handle name : G[VN_NAME("os")].attr(VN_NAME("listdir"))(folder_)) {
            if (vn::contains(folder_entries_, name)) continue;
            py::object path = folder_ / py::reinterpret_borrow<py::object>(name);
            if (path_test(path, VN_NAME("is_dir")) && !path_test(path, VN_NAME("is_symlink")))
                vn::call(rmtree, path);
            else
                vn::call_method(path, VN_NAME("unlink"));
        }
    }

    py::object self_, generator_, generator_state_;
    std::vector<vr::InstanceState> objects_;
    py::list parameters_, values_, buffers_;
    py::list watched_;  // (name, buffer, version or None, fingerprint or None) of the module to recover
    std::unordered_set<const void*> originals_, copied_;
    py::object folder_, folder_entries_;
};

// The seed stream as it was, when `body` fails.
template <class F>
void keeping_seed_stream(py::handle self, F&& body) {
    py::object generator = self.attr(VN_NAME("seed_generator"));
    py::object state = generator.is_none() ? py::object() : vn::call_method(generator, VN_NAME("get_state"));
    try {
        body();
    } catch (...) {
        vn::set(self, VN_NAME("seed_generator"), generator);
        if (state) vn::call_method(generator, VN_NAME("set_state"), state);
        throw;
    }
}

// --------------------------------------------------------------------------------------------
// The pre-smash hook and the apply

void pre_smash_hook(py::handle self, py::handle model, py::handle smash_config) {
    py::object target = py::reinterpret_borrow<py::object>(model);
    if (is_task(self, kTextToImage)) {
        target = find_denoiser(model).first;
        if (!target) return;
    }
    py::object packages = vn::call_method(self, VN_NAME("import_algorithm_packages"));
    refuse_recovered(self, target);
    check_requirements(self, smash_config);
    keeping_seed_stream(self, [&] {
        py::object generator = seed_generator(self, smash_config);
        py::list seeds = draw_adapter_seeds(self, generator);
        py::list adapters = adapter_classes(self, packages);
        for (size_t i = 0; i < py::len(adapters); ++i) {
            py::handle adapter = adapters[i];
            vn::call_method_kw(adapter, VN_NAME("pre_smash_hook"), {target, adapter_view(adapter, smash_config)},
                               {{VN_NAME("seed"), seeds[i]}});
        }
    });
}

// The run after the checks: freeze, activate the adapters, finetune, take the LoRA wrapper off.
py::object recover(py::handle self, py::object model, py::object recovery, py::handle denoiser_attr,
                   py::handle smash_config, py::handle packages, Undo& undo) {
    const bool text_to_image = bool(denoiser_attr);
    // Wrapping and training register hooks on the module (peft adds an input-require-grads hook to the input
    // embedding of a model with gradient checkpointing on, before the trainer's run, which puts back its own
    // additions): they come off once it is trained. What the adapters leave by design (LoRA layers, peft's
    // configuration) stays; a failed run is put back whole by `undo`.
    vr::ModuleStates hooks(recovery);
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
        hooks.put_back_hooks();
        return model;
    }
    logger().attr(VN_NAME("info"))(py::str(kRecovering).format(py::str(" + ").attr("join")(prefixes_used), trainable));

    // With LoRA the pipeline holds the peft wrapper while it is trained.
    if (text_to_image)
        vn::set(model, denoiser_attr, recovery);
    else
        model = recovery;
    undo.keep_trained_values(model, recovery);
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
    hooks.put_back_hooks();
    return model;
}

py::object apply(py::handle self, py::handle model_in, py::handle smash_config) {
    py::object model = py::reinterpret_borrow<py::object>(model_in);
    const bool text_to_image = is_task(self, kTextToImage);
    py::object recovery = model, denoiser_attr;
    if (text_to_image) {
        std::tie(recovery, denoiser_attr) = find_denoiser(model);
        if (!recovery) return model;
    }
    py::object packages = vn::call_method(self, VN_NAME("import_algorithm_packages"));
    refuse_recovered(self, recovery);
    check_requirements(self, smash_config);

    Undo undo(self, model, recovery, smash_config, text_to_image);
    try {
        return recover(self, model, recovery, denoiser_attr, smash_config, packages, undo);
    } catch (...) {
        undo.restore();
        throw;
    }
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
    mod.import_module("os", "os");
    mod.import_module("shutil", "shutil");
    mod.import("pathlib", "Path");
    mod.import("collections", "OrderedDict");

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
