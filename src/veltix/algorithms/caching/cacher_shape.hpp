// What the caching algorithm classes share: their common imports, fixed class attributes, the
// hyperparameter declarations several of them make, the model checks and attaching an enabled helper.
// Included once by each caching algorithm module, which gets its own `G` from here: every helper reads
// the including module's globals, so a test that monkeypatches a module's imported name is seen.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "veltix/native/native.hpp"

namespace veltix::caching {
namespace py = pybind11;
namespace vn = veltix::native;
namespace {

using vn::KW;
vn::Globals G;  // the including module's namespace, read at call time

// Texts declared by more than one class.
constexpr const char* kCacheIntervalDesc =
    "How many model steps to skip in a row. Higher is faster, but reduces quality.";
constexpr const char* kStartStepDesc = "How many steps to wait before starting to cache.";
constexpr const char* kCustomModelDesc =
    "Enables caching for custom models. When enabled, the cache helper must be manually configured to work with "
    "the specific model architecture.";
constexpr const char* kMaxOrderDesc = "Taylor expansion order; higher is more accurate, slower.";
constexpr const char* kSpeedFactorDesc =
    "Controls inference latency. Lower values yield faster inference but may compromise quality.";
// Speed-target schedules accept 0 < speed_factor <= 1, so the declared ranges start above 0.
constexpr double kSpeedFactorLower = 0.01;

// Partner algorithms of one group, in declaration order; the groups most classes share.
using Group = std::pair<const char*, std::vector<const char*>>;
using Partners = std::initializer_list<Group>;

const Group kFactorizers{"factorizer", {"qkv_diffusers"}};
const Group kDistillers{"distiller", {"hyper"}};
const Group kCompilers{"compiler", {"torch_compile", "stable_fast"}};
const Group kQuantizers{"quantizer", {"hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"}};
const Group kDistributers{"distributer", {"ring_attn"}};
const Group kKernels{"kernel", {"flash_attn3"}};
const Group kResamplers{"resampler", {"bottleneck", "progressive_resolution"}};

inline py::list str_list(const std::vector<const char*>& items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

// Binds what every caching algorithm module uses: the host's base and model checks, and the
// ordinal hyperparameter kind.
inline void import_common(vn::Module& mod) {
    mod.import("velto.algorithms.caching", "VeltoCacher");
    mod.import("velto.engine.model_checks", "is_unet_pipeline");
    mod.import("velto.engine.model_checks", "is_transformer_pipeline");
    mod.import("ConfigSpace", "OrdinalHyperparameter");
}

// Binds the common names and what the cachers built by the package's factories use besides.
inline void import_factory_cacher(vn::Module& mod) {
    import_common(mod);
    mod.import("velto.config.hyperparameters", "Boolean");
    mod.import("veltix.algorithms.caching.utils", "is_comfy_model");
    mod.import("veltix.algorithms.caching.schedule.factory", "create_schedule");
    mod.import("veltix.algorithms.caching.mode.factory", "create_cache");
    mod.import("veltix.algorithms.caching.helper.factory", "create_step_driver");
    mod.import("ConfigSpace", "CategoricalHyperparameter");
}

// Binds the common names and what the deprecated Taylor cachers use besides.
inline void import_taylor_cacher(vn::Module& mod) {
    import_common(mod);
    mod.import("velto.config.smash_config", "SmashConfigPrefixWrapper");
    mod.import("veltix.algorithms.caching.utils", "TaylorStepDriver");
    mod.import("veltix.algorithms.caching.utils", "get_model_backbone");
    mod.import("functools", "partial");
}

// A caching algorithm class on the host's `VeltoCacher` with its seven class attributes, in their
// declared order; the caller adds the operations and finishes it.
inline vn::Class cacher_class(vn::Module& mod, const char* class_name, const char* doc, const char* algorithm_name,
                       Partners compatible) {
    py::dict partners;
    for (const Group& group : compatible) partners[py::str(group.first)] = str_list(group.second);
    vn::Class cls(mod, class_name, py::make_tuple(G[VN_NAME("VeltoCacher")]), doc);
    cls.attr("algorithm_name", py::str(algorithm_name))
        .attr("references", py::dict())
        .attr("tokenizer_required", py::bool_(false))
        .attr("processor_required", py::bool_(false))
        .attr("runs_on", str_list({"cpu", "cuda", "accelerate"}))
        .attr("dataset_required", py::bool_(false))
        .attr("compatible_algorithms", partners);
    return cls;
}

// `import_algorithm_packages`: caching algorithms import nothing.
inline py::dict no_packages(py::handle) { return py::dict(); }

inline py::dict desc(const char* text) {
    py::dict meta;
    meta[VN_NAME("desc")] = py::str(text);
    return meta;
}

inline py::list int_range(long long first, long long last) {
    py::list out;
    for (long long i = first; i <= last; ++i) out.append(py::int_(i));
    return out;
}

// Each declaration gets its short name by position and everything else by keyword.
inline py::object ordinal(const char* name, py::list sequence, long long default_value,
                          const char* text) {
    return vn::call_kw(G[VN_NAME("OrdinalHyperparameter")], {py::str(name)},
                       {{VN_NAME("sequence"), sequence},
                        {VN_NAME("default_value"), py::int_(default_value)},
                        {VN_NAME("meta"), desc(text)}});
}

inline py::object categorical(const char* name, const std::vector<const char*>& choices,
                              const char* default_value, const char* text) {
    return vn::call_kw(G[VN_NAME("CategoricalHyperparameter")], {py::str(name)},
                       {{VN_NAME("choices"), str_list(choices)},
                        {VN_NAME("default_value"), py::str(default_value)},
                        {VN_NAME("meta"), desc(text)}});
}

inline py::object uniform_float(const char* name, double lower, double upper,
                                double default_value, const char* text) {
    return vn::call_kw(G[VN_NAME("UniformFloatHyperparameter")], {py::str(name)},
                       {{VN_NAME("lower"), py::float_(lower)},
                        {VN_NAME("upper"), py::float_(upper)},
                        {VN_NAME("default_value"), py::float_(default_value)},
                        {VN_NAME("meta"), desc(text)}});
}

inline py::object boolean(const char* name, bool default_value, const char* text) {
    return vn::call_kw(G[VN_NAME("Boolean")], {py::str(name)},
                       {{VN_NAME("default"), py::bool_(default_value)}, {VN_NAME("meta"), desc(text)}});
}

inline py::object cache_interval_hyperparameter() {
    return ordinal("cache_interval", int_range(1, 7), 2, kCacheIntervalDesc);
}
inline py::object start_step_hyperparameter() {
    return ordinal("start_step", int_range(0, 10), 2, kStartStepDesc);
}
inline py::object custom_model_hyperparameter() {
    return boolean("custom_model", false, kCustomModelDesc);
}

// The first of the named predicates that holds for `model` decides; later ones are not asked.
inline bool any_check(py::handle model, std::initializer_list<const char*> predicates) {
    for (const char* name : predicates)
        if (vn::truthy(vn::call(G[name], model))) return true;
    return false;
}

// `model_check_fn` of the cachers built by the factories: a UNet or transformer pipeline, or a comfy model.
inline bool pipeline_or_comfy(py::handle, py::handle model) {
    return any_check(model, {"is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"});
}

// `model_check_fn` of the Taylor cachers: a UNet or transformer pipeline.
inline bool unet_or_transformer_pipeline(py::handle, py::handle model) {
    return any_check(model, {"is_unet_pipeline", "is_transformer_pipeline"});
}

// `view[key]`, the configuration view's item access by short name.
inline py::object read(py::handle view, const char* key) {
    PyObject* value = PyObject_GetItem(view.ptr(), py::str(key).ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// Assigns `helper` to `model.<attribute>`, reads it back and enables it; returns the model.
inline py::object attach_enabled(py::handle model, py::handle attribute, py::handle helper) {
    model.attr(attribute) = helper;
    vn::call_method(model.attr(attribute), VN_NAME("enable"));
    return py::reinterpret_borrow<py::object>(model);
}

// The cache driver that the driver factory builds for the model, attached as `step_driver` and enabled.
inline py::object attach_step_driver(py::handle model, py::handle schedule, py::handle cache,
                                     py::handle view) {
    py::object custom_model = read(view, "custom_model");
    py::object driver = vn::call(G[VN_NAME("create_step_driver")], model, schedule, cache, custom_model);
    return attach_enabled(model, VN_NAME("step_driver"), driver);
}

// The Taylor cache driver around the model's backbone with the bound schedule builder and the
// configured `max_order`, attached as `step_driver` and enabled.
inline py::object attach_taylor_driver(py::handle model, py::handle backbone, py::handle builder, py::handle view) {
    py::object driver = vn::call(G[VN_NAME("TaylorStepDriver")], model, backbone, builder, read(view, "max_order"));
    return attach_enabled(model, VN_NAME("step_driver"), driver);
}

// `partial(<the module's function named function>, first=..., second=...)`: a schedule builder.
inline py::object bind_builder(const char* function, KW first, KW second) {
    return vn::call_kw(G[VN_NAME("partial")], {G[function]}, {first, second});
}

// `_apply` of the schedule-by-name cachers: the two schedule values read from the view in order and
// handed to the schedule factory by keyword, then the cache mode, then the attached, enabled driver.
inline py::object apply_named_schedule(py::handle model, py::handle view,
                                       const char* schedule_name, const char* first, const char* second) {
    py::object first_value = read(view, first);
    py::object second_value = read(view, second);
    py::dict keywords;
    keywords[VN_NAME("schedule_name")] = py::str(schedule_name);
    keywords[py::str(first)] = first_value;
    keywords[py::str(second)] = second_value;
    py::object schedule = vn::call_with(G[VN_NAME("create_schedule")], py::tuple(), keywords);
    py::object cache = vn::call(G[VN_NAME("create_cache")], read(view, "cache_mode"));
    return attach_step_driver(model, schedule, cache, view);
}

}  // namespace
}  // namespace veltix::caching
