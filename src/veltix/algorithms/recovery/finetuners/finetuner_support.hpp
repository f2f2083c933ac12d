// What the text-to-image finetuner and distiller share: the optional 8-bit optimizer, the hyperparameter
// rows both declare, the optimizer's epsilon at 16-bit precision, the loss report of an epoch, the
// trainer's validation cadence and precision, and Lightning kept quiet while it trains.
// The precision follows the denoiser, which is what trains; its 16-bit plugin leaves every tensor in its own
// dtype (a module kept in float32 inside the denoiser, a float32 VAE beside it), where Lightning's own would
// cast the whole module once.
#pragma once

#include <string>

#include "../tensor_dtypes.hpp"
#include "veltix/algorithm_class.hpp"
#include "veltix/native/native.hpp"

namespace veltix::finetuning {
namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;

constexpr const char* kValidateEveryDesc =
    "Number of epochs between each round of validation and model checkpointing. If the value is between 0 and 1, "
    "validation will be performed multiple times per epoch, e.g. 1/8 will result in 8 validations per epoch.";
constexpr const char* kNoBitsandbytes =
    "Recovery with AdamW8bit requires bitsandbytes to be installed, continuing with AdamW from torch.";
// Seeds are drawn uniformly from [0, 2**32 - 1).
constexpr long long kSeedHigh = 4294967295LL;

// `from bitsandbytes.optim import AdamW8bit`, bound to None when bitsandbytes cannot be imported; any
// other error fails the module's import.
inline void import_optional_adamw8bit(vn::Module& mod) {
    try {
        mod.import("bitsandbytes.optim", "AdamW8bit");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        mod.attr("AdamW8bit", py::none());
    }
}

// The imports both text-to-image modules read at call time.
inline void import_common(vn::Module& mod) {
    mod.import_module("torch", "torch");
    mod.import_module("logging", "logging");
    mod.import("pytorch_lightning", "LightningModule");
    mod.import("pytorch_lightning", "Trainer");
    mod.import("pytorch_lightning", "seed_everything");
    mod.import("pytorch_lightning.callbacks", "EarlyStopping");
    mod.import("pytorch_lightning.callbacks", "ModelCheckpoint");
    mod.import("pytorch_lightning.plugins.precision", "HalfPrecision");
    mod.import("pathlib", "Path");
    mod.import("ConfigSpace", "CategoricalHyperparameter");
    mod.import("ConfigSpace", "Constant");
    mod.import("ConfigSpace", "UniformFloatHyperparameter");
    mod.import("ConfigSpace", "UniformIntegerHyperparameter");
    mod.import("velto.config.hyperparameters", "Boolean");
    mod.import("velto.logging.logger", "velto_logger");
    mod.import("veltix.algorithms.recovery.finetuners", "VeltoFinetuner");
    mod.import("veltix.algorithms.recovery.utils", "get_dtype");
    mod.import("veltix.algorithms.recovery.utils", "get_trainable_parameters");
    mod.import("veltix.algorithms.recovery.utils", "split_defaults");
    mod.import("veltix.algorithms.recovery.finetuners.diffusers.utils", "get_denoiser_attr");
    mod.import("veltix.algorithms.recovery.finetuners.diffusers.utils", "move_secondary_components");
    import_optional_adamw8bit(mod);
}

inline void warn(const vn::Globals& G, const std::string& text) {
    G[VN_NAME("velto_logger")].attr(VN_NAME("warning"))(text);
}

inline py::object torch_attr(const vn::Globals& G, py::handle name) { return G[VN_NAME("torch")].attr(name); }

// One seed drawn uniformly from [0, 2**32 - 1) with `generator`.
inline py::object draw_seed(const vn::Globals& G, py::handle generator) {
    py::object draw = vn::call_kw(torch_attr(G, VN_NAME("randint")), {py::int_(0), py::int_(kSeedHigh), py::make_tuple(1)},
                                  {{VN_NAME("generator"), generator}});
    return vn::call_method(draw, VN_NAME("item"));
}

// A new CPU generator seeded with `seed`.
inline py::object seeded_generator(const vn::Globals& G, py::handle seed) {
    py::object generator = vn::call(torch_attr(G, VN_NAME("Generator")));
    vn::call_method(generator, VN_NAME("manual_seed"), seed);
    return generator;
}

// The trainer's precision is a 16-bit one: the optimizer's default epsilon would round to zero there.
inline bool half_precision(py::handle precision) {
    return vn::compare(precision, py::int_(16), Py_EQ) || vn::compare(precision, py::str("16"), Py_EQ) ||
           vn::compare(precision, py::str("16-true"), Py_EQ);
}

// "<recoverer> - <when> - <kind> loss: <mean, .3e>" for the losses of a pass, at info level; empties them.
inline void report_losses(const vn::Globals& G, py::handle self, py::handle losses_name, const std::string& when,
                          const char* kind) {
    py::object losses = self.attr(losses_name);
    py::object mean = vn::call_method(vn::call(torch_attr(G, VN_NAME("stack")), losses), VN_NAME("mean"));
    py::object text = py::str("{:.3e}").attr("format")(vn::call_method(mean, VN_NAME("item")));
    G[VN_NAME("velto_logger")].attr(VN_NAME("info"))(vn::str_of(self.attr(VN_NAME("recoverer"))) + " - " + when +
                                                      " - " + kind + " loss: " + vn::str_of(text));
    vn::set(self, losses_name, py::list());
}

inline std::string epoch_text(py::handle self) { return "epoch " + vn::str_of(self.attr(VN_NAME("current_epoch"))); }

// Logs a step's loss under `metric`, keeps it in the list `losses_name` for the epoch's report and returns
// {"loss": loss}.
inline py::object record_loss(py::handle self, const char* metric, py::handle losses_name, py::handle loss) {
    vn::call_method(self, VN_NAME("log"), py::str(metric), loss);
    vn::call_method(self.attr(losses_name), VN_NAME("append"), loss);
    py::dict out;
    out["loss"] = loss;
    return out;
}

// `keywords` with the entries of the mapping `extra` added; a name given twice is the interpreter's
// TypeError for `function(**keywords, **extra)`.
inline void add_keywords(py::dict keywords, py::handle extra, const char* function) {
    for (auto item : vn::as_kwargs(extra)) {
        if (vn::contains(keywords, item.first))
            vn::raise(PyExc_TypeError, std::string(function) + "() got multiple values for keyword argument '" +
                                           vn::str_of(item.first) + "'");
        keywords[item.first] = item.second;
    }
}

// ---------------------------------------------------------------------------------------------
// Hyperparameters

// The built-in defaults both finetuners start from, "optimizer" by CUDA availability at this call.
inline py::dict base_defaults(const vn::Globals& G) {
    py::dict defaults;
    defaults["training_batch_size"] = 0;
    defaults["gradient_accumulation_steps"] = 1;
    defaults["num_epochs"] = 1;
    defaults["validate_every_n_epoch"] = 1.0;
    defaults["learning_rate"] = 1e-4;
    defaults["weight_decay"] = 0.01;
    defaults["report_to"] = "none";
    const bool cuda = vn::truthy(vn::call(torch_attr(G, VN_NAME("cuda")).attr(VN_NAME("is_available"))));
    defaults["optimizer"] = cuda ? "AdamW8bit" : "AdamW";
    return defaults;
}

// The defaults laid over by the overrides, split into (text, numeric) halves.
inline py::tuple split(const vn::Globals& G, py::dict defaults, vn::Kwargs overrides) {
    for (auto item : overrides.dict()) defaults[item.first] = item.second;
    return vn::unpack(vn::call(G[VN_NAME("split_defaults")], defaults), 2);
}

struct Texts {
    const char* batch_size;
    const char* accumulation;
    const char* epochs;
    const char* learning_rate;
    const char* offloading;
    const char* optimizer;
};

inline py::object uniform(const vn::Globals& G, const char* kind, const char* name, py::object lower, py::object upper,
                          py::handle numbers, const char* desc) {
    return va::hyperparameter(G, kind, name,
                              {{VN_NAME("lower"), lower}, {VN_NAME("upper"), upper},
                               {VN_NAME("default_value"), vn::getitem(numbers, py::str(name))}},
                              desc);
}

// The nine rows the finetuner and the distiller both declare, in their order.
inline py::list common_hyperparameters(const vn::Globals& G, py::handle strings, py::handle numbers,
                                       const Texts& texts) {
    py::list out;
    out.append(uniform(G, "UniformIntegerHyperparameter", "training_batch_size", py::int_(0), py::int_(4096), numbers,
                       texts.batch_size));
    out.append(uniform(G, "UniformIntegerHyperparameter", "gradient_accumulation_steps", py::int_(1), py::int_(1024),
                       numbers, texts.accumulation));
    out.append(uniform(G, "UniformIntegerHyperparameter", "num_epochs", py::int_(0), py::int_(4096), numbers,
                       texts.epochs));
    out.append(uniform(G, "UniformFloatHyperparameter", "validate_every_n_epoch", py::float_(0.0), py::float_(4096.0),
                       numbers, kValidateEveryDesc));
    out.append(uniform(G, "UniformFloatHyperparameter", "learning_rate", py::float_(0.0), py::float_(1.0), numbers,
                       texts.learning_rate));
    out.append(va::hyperparameter(G, "Constant", "weight_decay",
                                  {{VN_NAME("value"), vn::getitem(numbers, py::str("weight_decay"))}}, nullptr));
    out.append(va::hyperparameter(G, "Constant", "report_to",
                                  {{VN_NAME("value"), vn::getitem(strings, py::str("report_to"))}}, nullptr));
    out.append(va::boolean(G, "use_cpu_offloading", false, texts.offloading));
    out.append(va::categorical(G, "optimizer", va::str_list({"AdamW8bit", "AdamW", "Adam"}),
                               vn::getitem(strings, py::str("optimizer")), texts.optimizer));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Trainer settings

// (check_val_every_n_epoch, val_check_interval) for `validate_every_n_epoch` v: every int(v) epochs from
// 1.0 on, else every epoch at the fraction v.
inline py::tuple validation_cadence(py::handle v) {
    if (vn::compare(v, py::float_(1.0), Py_GE)) return py::make_tuple(py::int_(py::reinterpret_borrow<py::object>(v)), py::none());
    return py::make_tuple(1, v);
}

// "16-true" for float16 weights, "bf16-true" for bfloat16, else "32".
inline py::str precision_of(const vn::Globals& G, py::handle dtype) {
    if (vn::compare(dtype, torch_attr(G, VN_NAME("float16")), Py_EQ)) return py::str("16-true");
    if (vn::compare(dtype, torch_attr(G, VN_NAME("bfloat16")), Py_EQ)) return py::str("bf16-true");
    return py::str("32");
}

inline py::object module_type(const vn::Globals& G) { return torch_attr(G, VN_NAME("nn")).attr(VN_NAME("Module")); }

// The dtype the denoiser computes in: its own `dtype` where it has one (diffusers' models skip the modules
// they keep in float32), else its first floating-point parameter's.
inline py::object denoiser_dtype(const vn::Globals& G, py::handle denoiser) {
    if (vn::hasattr(denoiser, VN_NAME("dtype"))) {
        py::object dtype = denoiser.attr(VN_NAME("dtype"));
        if (vn::isinstance(dtype, torch_attr(G, VN_NAME("dtype")))) return dtype;
    }
    return vn::call(G[VN_NAME("get_dtype")], denoiser);
}

// The dtype training runs in: the denoiser's, or the pipeline's first floating-point parameter's for a
// pipeline without one.
inline py::object training_dtype(const vn::Globals& G, py::handle pipeline) {
    py::object denoiser = vn::unpack(vn::call(G[VN_NAME("get_denoiser_attr")], pipeline), 2)[0];
    if (vn::isinstance(denoiser, module_type(G))) return denoiser_dtype(G, denoiser);
    return vn::call(G[VN_NAME("get_dtype")], pipeline);
}

// The trainer's precision keywords for `dtype`: "32" as it is, a 16-bit precision as the plugin that keeps
// each tensor's dtype.
inline void add_precision(const vn::Globals& G, py::dict keywords, py::handle dtype) {
    py::str precision = precision_of(G, dtype);
    if (vn::compare(precision, py::str("32"), Py_EQ)) {
        keywords["precision"] = precision;
        return;
    }
    py::list plugins;
    plugins.append(vn::call(G[VN_NAME("_OwnDtypesPrecision")], precision));
    keywords["plugins"] = plugins;
}

// Lightning's 16-bit precision (inputs cast, 16-bit default dtype in forward) without the cast of the whole
// module: a module the model keeps in float32 stays so, and is not rounded.
inline void define_precision_plugin(vn::Module& mod, const vn::Globals& G) {
    vn::Class(mod, "_OwnDtypesPrecision", py::make_tuple(G[VN_NAME("HalfPrecision")]),
              "Lightning's 16-bit precision that leaves every tensor of the module in its own dtype.")
        .def("convert_module", {"self", "module"},
             [](py::handle, py::handle module) { return py::reinterpret_borrow<py::object>(module); },
             "The module as it is.")
        .finish();
}

// The early-stopping and best-checkpoint callbacks on "validation_loss", in this order.
inline py::list callbacks(const vn::Globals& G, py::handle folder, py::handle filename) {
    py::list out;
    out.append(vn::call_kw(G[VN_NAME("EarlyStopping")], {},
                           {{VN_NAME("monitor"), py::str("validation_loss")},
                            {VN_NAME("patience"), py::int_(3)},
                            {VN_NAME("mode"), py::str("min")},
                            {VN_NAME("check_finite"), Py_True}}));
    out.append(vn::call_kw(G[VN_NAME("ModelCheckpoint")], {},
                           {{VN_NAME("monitor"), py::str("validation_loss")},
                            {VN_NAME("save_top_k"), py::int_(1)},
                            {VN_NAME("mode"), py::str("min")},
                            {VN_NAME("every_n_epochs"), py::int_(1)},
                            {VN_NAME("dirpath"), folder},
                            {VN_NAME("filename"), filename}}));
    return out;
}

// Lightning's own loggers at warning level for the time of a run: its tips, device lines and stopping notes
// are not ours to print (its progress bars and warnings stay). A logger that would pass info messages is
// raised for the run and put back however the run ends; a logger that does not exist is not created.
class QuietLightning {
public:
    explicit QuietLightning(const vn::Globals& G) {
        py::object logging = G[VN_NAME("logging")];
        py::object known = logging.attr("Logger").attr("manager").attr("loggerDict");
        py::object warning = logging.attr("WARNING");
        for (const char* name : {"pytorch_lightning", "lightning.pytorch", "lightning_fabric", "lightning.fabric"}) {
            py::object logger = vn::dict_get(known, py::str(name));
            if (!logger || !vn::isinstance(logger, logging.attr("Logger"))) continue;
            if (!vn::compare(vn::call_method(logger, VN_NAME("getEffectiveLevel")), warning, Py_LT)) continue;
            kept_.append(py::make_tuple(logger, logger.attr(VN_NAME("level"))));
            vn::call_method(logger, VN_NAME("setLevel"), warning);
        }
    }
    QuietLightning(const QuietLightning&) = delete;
    QuietLightning& operator=(const QuietLightning&) = delete;

    ~QuietLightning() {
        if (!restored_) vn::put_back_unraisably("putting Lightning's logging levels back", [&] { restore(); });
    }

    void restore() {
        restored_ = true;
        for (py::handle entry : kept_) {
            py::tuple kept = py::reinterpret_borrow<py::tuple>(entry);
            vn::call_method(kept[0], VN_NAME("setLevel"), kept[1]);
        }
    }

private:
    py::list kept_;
    bool restored_ = false;
};

// With the caller's random state saved: `seed` seeds the global generators, then one validation pass and
// the fit. The caller's global random state is the same afterwards, also when the block raises.
template <class Seed>
void validate_and_fit(py::handle trainer, py::handle module, py::handle train_loader, py::handle val_loader,
                      Seed seed) {
    vn::RngGuard guard;
    seed();
    vn::call_method_kw(trainer, VN_NAME("validate"), {module},
                       {{VN_NAME("dataloaders"), val_loader}, {VN_NAME("verbose"), Py_False}});
    vn::call_method_kw(trainer, VN_NAME("fit"), {module},
                       {{VN_NAME("train_dataloaders"), train_loader}, {VN_NAME("val_dataloaders"), val_loader}});
    guard.restore();
}

}  // namespace veltix::finetuning
