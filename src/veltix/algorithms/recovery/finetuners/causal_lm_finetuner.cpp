// Supervised finetuning of a causal language model's trainable parameters with trl's SFT trainer, on the
// configuration's recovery data: a tokenized or a text data set, or next-token (input, label) pairs rebuilt
// as token sequences. The trainer writes into a temporary folder beside the cache directory, removed after
// training; the model comes back in evaluation mode, each parameter and buffer in the dtype it had on entry.
#include <optional>
#include <string>
#include <vector>

#include "../instance_state.hpp"
#include "../tensor_dtypes.hpp"
#include "finetuner_support.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;
namespace vf = veltix::finetuning;
namespace vr = veltix::recovery;

namespace {

vn::Globals G;

constexpr const char* kFinetunerDoc = "Finetuner for text-to-text models.";
constexpr const char* kFormatDoc =
    "Formats a data set for the supervised-finetuning trainer: (data set, text field), the text field being "
    "returned only for a columnar data set that is not tokenized yet.";
constexpr const char* kIncompatible =
    "The dataset provided for recovery is not compatible. Accepted format include:\n"
    " - huggingface datasets with a text field,\n"
    " - huggingface datasets with an input_ids field,\n"
    " - (input, label) format for next token prediction.";
constexpr const char* kExpectedFields = "Expected a dataset with text or input_ids fields for LoRA recovery but got: ";

py::object torch_attr(py::handle name) { return G[VN_NAME("torch")].attr(name); }

// ---------------------------------------------------------------------------------------------
// Hyperparameters

py::list get_hyperparameters(py::handle, vn::Kwargs overrides) {
    py::dict defaults;
    defaults["training_batch_size"] = 1;
    defaults["gradient_accumulation_steps"] = 1;
    defaults["num_epochs"] = 1.0;
    defaults["learning_rate"] = 0.0002;
    defaults["dataset_text_field"] = "text";
    defaults["report_to"] = "none";
    defaults["optimizer"] = "AdamW8bit";
    for (auto item : overrides.dict()) defaults[item.first] = item.second;
    py::tuple halves = vn::unpack(vn::call(G[VN_NAME("split_defaults")], defaults), 2);
    py::object strings = halves[0], numbers = halves[1];
    auto number = [&](const char* name) { return vn::getitem(numbers, py::str(name)); };
    auto text = [&](const char* name) { return vn::getitem(strings, py::str(name)); };
    auto uniform = [&](const char* kind, const char* name, py::object lower, py::object upper, const char* desc) {
        return va::hyperparameter(G, kind, name,
                                  {{VN_NAME("lower"), lower}, {VN_NAME("upper"), upper},
                                   {VN_NAME("default_value"), number(name)}},
                                  desc);
    };
    py::list out;
    out.append(uniform("UniformIntegerHyperparameter", "training_batch_size", py::int_(1), py::int_(4096),
                       "Batch size for finetuning."));
    out.append(uniform("UniformIntegerHyperparameter", "gradient_accumulation_steps", py::int_(1), py::int_(1024),
                       "Number of gradient accumulation steps for finetuning."));
    out.append(uniform("UniformFloatHyperparameter", "num_epochs", py::float_(0.0), py::float_(4096.0),
                       "Number of epochs for finetuning."));
    out.append(uniform("UniformFloatHyperparameter", "learning_rate", py::float_(0.0), py::float_(1.0),
                       "Learning rate for finetuning."));
    out.append(va::hyperparameter(G, "Constant", "dataset_text_field", {{VN_NAME("value"), text("dataset_text_field")}},
                                  nullptr));
    out.append(va::categorical(G, "report_to", va::str_list({"none", "wandb", "tensorboard"}), text("report_to"),
                               "Where to report the finetuning results."));
    out.append(va::categorical(G, "optimizer", va::str_list({"AdamW", "AdamW8bit", "PagedAdamW8bit"}),
                               text("optimizer"), "Which optimizer to use for finetuning."));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Data set normalisation

// The first item is a next-token pair: the label is the input shifted by one token.
bool is_next_token_pair(py::handle item) {
    if (!py::isinstance<py::sequence>(item) || vn::length(item) != 2) return false;
    py::object first = vn::getitem(item, 0LL), second = vn::getitem(item, 1LL);
    py::object tail = vn::getitem(first, py::slice(1, {}, {}));
    py::object head = vn::getitem(second, py::slice({}, -1, {}));
    py::object elementwise = vn::rich_compare(tail, head, Py_EQ);
    if (vn::hasattr(elementwise, VN_NAME("all"))) return vn::truthy(vn::call_method(elementwise, VN_NAME("all")));
    return vn::truthy(elementwise);
}

// The token sequence of a pair: the input followed by the label's last token.
py::dict pair_record(py::handle item) {
    py::tuple pair = vn::unpack(item, 2);
    py::object label = pair[1];
    py::object last = vn::getitem(label, py::make_tuple(py::ellipsis(), py::slice(-1, {}, {})));
    py::list parts;
    parts.append(pair[0]);
    parts.append(last);
    py::object sequence = vn::call_kw(torch_attr(VN_NAME("cat")), {parts}, {{VN_NAME("dim"), py::int_(0)}});
    py::dict record;
    record["input_ids"] = sequence;
    record["attention_mask"] = vn::call(torch_attr(VN_NAME("ones_like")), sequence);
    return record;
}

// A columnar data set of the pairs' token sequences. `from_generator` caches what it builds under a hash of
// its generator, which says nothing about the data a native or bound generator reads: the records' own
// digest names the cache instead, so another data set never meets a stale one (and nothing is pickled).
py::object rebuild_pairs(py::handle dataset) {
    py::list records;
    py::object digest = vn::call(G[VN_NAME("hashlib")].attr(VN_NAME("sha256")));
    const Py_ssize_t n = vn::length(dataset);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::dict record = pair_record(vn::getitem(dataset, static_cast<long long>(i)));
        py::object sequence = record["input_ids"];
        py::object cpu = vn::call_method(vn::call_method(sequence, VN_NAME("detach")), VN_NAME("cpu"));
        vn::call_method(digest, VN_NAME("update"),
                        py::bytes(vn::repr_of(py::make_tuple(sequence.attr(VN_NAME("dtype")),
                                                             vn::as_tuple(sequence.attr(VN_NAME("shape")))))));
        vn::call_method(digest, VN_NAME("update"), vn::call_method(vn::call_method(cpu, VN_NAME("numpy")), VN_NAME("tobytes")));
        records.append(record);
    }
    py::object generator = vn::call(G[VN_NAME("partial")], G[VN_NAME("iter")], records);
    return vn::call_kw(G[VN_NAME("Dataset")].attr(VN_NAME("from_generator")), {generator},
                       {{VN_NAME("fingerprint"), vn::call_method(digest, VN_NAME("hexdigest"))}});
}

// Every column but `keep` (one name or two) removed.
py::object only_columns(py::handle dataset, py::handle columns, std::initializer_list<py::handle> keep) {
    py::list removed;
    for (py::handle column : columns) {
        bool kept = false;
        for (py::handle name : keep) kept = kept || vn::compare(column, name, Py_EQ);
        if (!kept) removed.append(column);
    }
    return vn::call_method(dataset, VN_NAME("remove_columns"), removed);
}

py::tuple format_dataset(py::handle dataset, std::string text_field) {
    py::str field(text_field);
    if (vn::hasattr(dataset, VN_NAME("column_names"))) {
        py::object columns = dataset.attr(VN_NAME("column_names"));
        py::str input_ids("input_ids");
        if (vn::contains(columns, input_ids))
            return py::make_tuple(only_columns(dataset, columns, {field, input_ids}), py::none());
        if (vn::contains(columns, field)) return py::make_tuple(only_columns(dataset, columns, {field}), field);
    }
    if (is_next_token_pair(vn::getitem(dataset, 0LL))) return py::make_tuple(rebuild_pairs(dataset), py::none());
    G[VN_NAME("velto_logger")].attr(VN_NAME("error"))(kIncompatible);
    vn::raise(PyExc_ValueError, kExpectedFields + vn::str_of(dataset));
}

// ---------------------------------------------------------------------------------------------
// Finetuning

// The trainer's optimizer name; the 8-bit ones need bitsandbytes.
py::str trainer_optimizer(py::handle chosen) {
    const char* name = "adamw_torch";
    if (vn::compare(chosen, py::str("AdamW8bit"), Py_EQ)) name = "adamw_bnb_8bit";
    else if (vn::compare(chosen, py::str("PagedAdamW8bit"), Py_EQ)) name = "paged_adamw_8bit";
    if (std::string(name) != "adamw_torch" && G[VN_NAME("AdamW8bit")].is_none()) {
        G[VN_NAME("velto_logger")].attr(VN_NAME("warning"))(
            "Recovery with " + vn::str_of(chosen) + " requires bitsandbytes to be installed, continuing with AdamW "
            "from torch.");
        name = "adamw_torch";
    }
    return py::str(name);
}

// What a training run leaves on the caller's objects beside the trained weights, put back however the run
// ends. On every module (the peft wrapper too) its instance attributes and hook tables come back as they were:
// trl's fused LM head (a `forward` bound over the class's own, or over the caller's instance `forward` such as
// an accelerate hook), accelerate's preparation marks (`_is_accelerate_prepared`, by which a later accelerate
// run would take the model as prepared and skip autocast and device placement, and `_original_forward`, a
// bound method by which the model holds itself), input-require-grads hooks, activation checkpointing and its
// per-layer attributes, model tags. The mode stays as the run leaves it. On the configurations and the
// tokenizer: the pad token trl picks for a tokenizer without one (mirrored into `config.pad_token_id` and
// `generation_config.pad_token_id`), `use_cache` switched off, `architectures` and `dtype` set.
class TrainerLeftovers {
public:
    TrainerLeftovers(py::handle model, py::handle processing_class)
        : model_(py::reinterpret_borrow<py::object>(model)), modules_(model) {
        for (py::handle settings : settings_of(model, processing_class))
            states_.emplace_back(settings, vr::InstanceState::every);
        checkpointing_ = checkpointing();
    }
    TrainerLeftovers(const TrainerLeftovers&) = delete;
    TrainerLeftovers& operator=(const TrainerLeftovers&) = delete;

    ~TrainerLeftovers() {
        if (!restored_) vn::put_back_unraisably("taking the trainer's additions off the model", [&] { restore(); });
    }

    void restore() {
        restored_ = true;
        if (!checkpointing_ && checkpointing()) {
            const bool current = vn::hasattr(model_, VN_NAME("activation_checkpointing_disable"));
            vn::call_method(model_, current ? VN_NAME("activation_checkpointing_disable")
                                            : VN_NAME("gradient_checkpointing_disable"));
        }
        modules_.put_back(mode);
        for (const vr::InstanceState& state : states_) state.put_back(mode);
    }

private:
    static bool mode(std::string_view name) { return name == "training"; }

    // The model's configuration (and the text configuration within, which trl writes), its generation
    // configuration, the tokenizer, and a processor's tokenizer: each that has instance attributes, once.
    static py::list settings_of(py::handle model, py::handle processing_class) {
        py::list found;
        const auto add = [&](py::object obj) {
            if (!obj || obj.is_none() || !vn::hasattr(obj, VN_NAME("__dict__"))) return;
            for (py::handle seen : found)
                if (seen.is(obj)) return;
            found.append(obj);
        };
        const auto attribute = [](py::handle obj, py::handle name) {
            return vn::hasattr(obj, name) ? py::object(obj.attr(name)) : py::object();
        };
        py::object config = attribute(model, VN_NAME("config"));
        add(config);
        if (config && vn::hasattr(config, VN_NAME("get_text_config")))
            add(vn::call_method(config, VN_NAME("get_text_config")));
        add(attribute(model, VN_NAME("generation_config")));
        add(py::reinterpret_borrow<py::object>(processing_class));
        add(attribute(processing_class, VN_NAME("tokenizer")));
        return found;
    }

    bool checkpointing() const {
        const bool current = vn::hasattr(model_, VN_NAME("is_activation_checkpointing"));
        const char* name = current ? "is_activation_checkpointing" : "is_gradient_checkpointing";
        return vn::hasattr(model_, py::str(name)) && vn::truthy(model_.attr(py::str(name)));
    }

    py::object model_;
    vr::ModuleStates modules_;
    std::vector<vr::InstanceState> states_;  // the configurations and the tokenizer
    bool checkpointing_ = false;
    bool restored_ = false;
};

py::object finetune(py::handle cls, py::handle model, py::handle smash_config, vn::Int seed, std::string recoverer,
                    std::optional<vn::Int> report_every_n_samples) {
    auto view = [&](const char* key) { return vn::getitem(smash_config, py::str(key)); };
    // The trainer seeds the process-wide generators with `seed`; the caller's are put back afterwards, also
    // when the run raises.
    vn::RngGuard guard;
    py::object dtype = vn::call(G[VN_NAME("get_dtype")], model);
    py::object dataset = vn::call_method(smash_config, VN_NAME("train_dataloader")).attr(VN_NAME("dataset"));
    py::tuple formatted = vn::unpack(
        vn::call_method(cls, VN_NAME("_format_dataset_for_causal_lm"), dataset, view("dataset_text_field")), 2);
    py::str optim = trainer_optimizer(view("optimizer"));

    // Each tensor's dtype as it is now, put back per tensor after training (and when it raises).
    vr::TensorDtypes dtypes(torch_attr(VN_NAME("nn")).attr(VN_NAME("Module")), model);
    vn::call_method(model, VN_NAME("train"));
    // Float16 weights cannot be trained with the trainer's fp16 mode (its gradient scaler refuses them on
    // CUDA and the CPU run diverges to NaN without a word): they train in float32 and go back with the rest.
    const bool half = vn::compare(dtype, torch_attr(VN_NAME("float16")), Py_EQ);
    if (half) vn::call_method_kw(model, VN_NAME("to"), {}, {{VN_NAME("dtype"), torch_attr(VN_NAME("float32"))}});
    py::object logging_steps = report_every_n_samples
                                   ? py::reinterpret_borrow<py::object>(report_every_n_samples->obj)
                                   : py::object(py::int_(std::max<Py_ssize_t>(vn::length(formatted[0]) / 8, 1)));
    const bool bf16 = vn::compare(dtype, torch_attr(VN_NAME("bfloat16")), Py_EQ);
    // The trainer refuses bfloat16 on a machine whose accelerator cannot run it (a CPU-only one) unless it is
    // told to train on the CPU; anywhere else it keeps choosing its device itself.
    const bool cpu_only_bf16 = bf16 && !vn::truthy(vn::call(G[VN_NAME("is_torch_bf16_gpu_available")])) &&
                               !vn::truthy(vn::call(G[VN_NAME("is_torch_xla_available")]));

    py::object tokenizer = smash_config.attr(VN_NAME("tokenizer"));
    TrainerLeftovers leftovers(model, tokenizer);
    py::object folder = vn::call_kw(G[VN_NAME("tempfile")].attr(VN_NAME("TemporaryDirectory")), {},
                                    {{VN_NAME("prefix"), py::str(vn::str_of(view("cache_dir")))}});
    py::object trainer = vn::with(folder, [&](py::object path) {
        py::list target_modules;
        target_modules.append("lora");
        py::dict settings;
        settings["dataset_text_field"] = formatted[1];
        settings["optim_target_modules"] = target_modules;
        settings["per_device_train_batch_size"] = view("training_batch_size");
        settings["gradient_accumulation_steps"] = view("gradient_accumulation_steps");
        settings["warmup_steps"] = 100;
        settings["num_train_epochs"] = view("num_epochs");
        settings["learning_rate"] = view("learning_rate");
        settings["lr_scheduler_type"] = "cosine";
        settings["weight_decay"] = 0.01;
        settings["fp16"] = false;
        settings["bf16"] = bf16;
        settings["optim"] = optim;
        settings["logging_strategy"] = "steps";
        settings["logging_steps"] = logging_steps;
        settings["disable_tqdm"] = false;
        settings["report_to"] = view("report_to");
        settings["run_name"] = "Recovery-" + recoverer;
        settings["output_dir"] = path;
        settings["seed"] = seed.obj;
        if (cpu_only_bf16) settings["use_cpu"] = true;
        py::object args = vn::call_with(G[VN_NAME("SFTConfig")], py::tuple(), settings);
        py::object sft = vn::call_kw(G[VN_NAME("SFTTrainer")], {},
                                     {{VN_NAME("model"), model},
                                      {VN_NAME("train_dataset"), formatted[0]},
                                      {VN_NAME("processing_class"), tokenizer},
                                      {VN_NAME("args"), args}});
        vn::call_method(sft, VN_NAME("train"));
        return sft;
    });
    py::object trained = vn::call_method(trainer.attr(VN_NAME("accelerator")), VN_NAME("unwrap_model"),
                                         trainer.attr(VN_NAME("model")));
    vn::call_method(trained, VN_NAME("eval"));
    dtypes.restore();
    leftovers.restore();
    guard.restore();
    return trained;
}

}  // namespace

PYBIND11_MODULE(causal_lm_finetuner, m) {
    vn::Module mod(m, G);
    mod.import_module("torch", "torch");
    mod.import_module("hashlib", "hashlib");
    mod.import_module("tempfile", "tempfile");
    mod.import("builtins", "iter");
    mod.import("functools", "partial");
    mod.import("datasets", "Dataset");
    mod.import("trl", "SFTConfig");
    mod.import("trl", "SFTTrainer");
    mod.import("transformers.utils", "is_torch_bf16_gpu_available");
    mod.import("transformers.utils", "is_torch_xla_available");
    mod.import("ConfigSpace", "CategoricalHyperparameter");
    mod.import("ConfigSpace", "Constant");
    mod.import("ConfigSpace", "UniformFloatHyperparameter");
    mod.import("ConfigSpace", "UniformIntegerHyperparameter");
    mod.import("velto.logging.logger", "velto_logger");
    mod.import("veltix.algorithms.recovery.finetuners", "VeltoFinetuner");
    mod.import("veltix.algorithms.recovery.utils", "get_dtype");
    mod.import("veltix.algorithms.recovery.utils", "split_defaults");
    vf::import_optional_adamw8bit(mod);

    vn::Class(mod, "CausalLmFinetuner", py::make_tuple(G[VN_NAME("VeltoFinetuner")]), kFinetunerDoc)
        .def_classmethod("get_hyperparameters", {"cls", vn::varkw("override_defaults")}, get_hyperparameters,
                         "The finetuner's seven hyperparameters; keyword arguments replace their defaults.")
        .def_classmethod("finetune",
                         {"cls", "model", "smash_config", "seed", "recoverer", vn::opt("report_every_n_samples", py::none())},
                         finetune,
                         "Finetunes the model's trainable parameters on the configuration's recovery data and returns "
                         "it in evaluation mode, each tensor in its own dtype.")
        .def_staticmethod("_format_dataset_for_causal_lm", {"dataset", "text_field"}, format_dataset, kFormatDoc)
        .finish();
}
