// The caching algorithm classes' shared pieces (see cacher_shape.hpp).
#include "cacher_shape.hpp"

#include <string>

namespace veltix::caching {

// Has to run before define_cacher_class, which looks up VeltoCacher in the module's globals.
void import_cacher_names(vn::Module& mod) {
    mod.import("velto.algorithms.caching", "VeltoCacher");
    mod.import("velto.engine.model_checks", "is_unet_pipeline");
    mod.import("velto.engine.model_checks", "is_transformer_pipeline");
    mod.import("ConfigSpace", "OrdinalHyperparameter");
}

// Supplies what the factory-based helpers look up by name: is_comfy_model for pipeline_or_comfy,
// create_schedule and create_cache for apply_named_schedule, and create_step_driver for
// attach_step_driver.
void import_factory_cacher_names(vn::Module& mod) {
    import_cacher_names(mod);
    mod.import("velto.config.hyperparameters", "Boolean");
    mod.import("veltix.algorithms.caching.utils", "is_comfy_model");
    mod.import("veltix.algorithms.caching.schedule.factory", "create_schedule");
    mod.import("veltix.algorithms.caching.mode.factory", "create_cache");
    mod.import("veltix.algorithms.caching.helper.factory", "create_step_driver");
    mod.import("ConfigSpace", "CategoricalHyperparameter");
}

// Supplies TaylorStepDriver for attach_taylor_driver and partial for bind_builder. It does not
// import is_comfy_model, so a module using only this set needs unet_or_transformer_pipeline rather
// than pipeline_or_comfy.
void import_taylor_cacher_names(vn::Module& mod) {
    import_cacher_names(mod);
    mod.import("velto.config.smash_config", "SmashConfigPrefixWrapper");
    mod.import("veltix.algorithms.caching.utils", "TaylorStepDriver");
    mod.import("veltix.algorithms.caching.utils", "get_model_backbone");
    mod.import("functools", "partial");
}

// Returns the class still open: the caller chains its own methods onto it and ends with finish(),
// as the block caching module does.
vn::Class define_cacher_class(vn::Module& mod, const vn::Globals& G, const char* class_name, const char* doc,
                              const char* algorithm_name, std::vector<va::Group> compatible) {
    return va::algorithm_class(mod, G[VN_NAME("VeltoCacher")], class_name, doc,
                               {.algorithm_name = algorithm_name,
                                .runs_on = {"cpu", "cuda", "accelerate"},
                                .compatible = std::move(compatible)});
}

py::dict no_packages(py::handle) { return py::dict(); }

// Both ends are included, so int_range(1, 4) yields 1, 2, 3, 4. A first value above the last
// yields an empty list.
py::list int_range(long long first, long long last) {
    py::list out;
    for (long long i = first; i <= last; ++i) out.append(py::int_(i));
    return out;
}

// The search space stops at 7, but that is no limit of the schedule: the block caching driver's
// set_params accepts any interval from 1 up.
py::object declare_cache_interval(const vn::Globals& G) {
    return va::ordinal(G, "cache_interval", int_range(1, 7), py::int_(2), kCacheIntervalDesc);
}

py::object declare_start_step(const vn::Globals& G) {
    return va::ordinal(G, "start_step", int_range(0, 10), py::int_(2), kStartStepDesc);
}

py::object declare_custom_model(const vn::Globals& G) { return va::boolean(G, "custom_model", false, kCustomModelDesc); }

// The default must be one of the offered orders, 1 to 4, so a caller passing another value has to
// widen the range too.
py::object declare_max_order(const vn::Globals& G, long long default_value) {
    return va::ordinal(G, "max_order", int_range(1, 4), py::int_(default_value), kMaxOrderDesc);
}

py::object declare_speed_factor(const vn::Globals& G) {
    return va::uniform_float(G, "speed_factor", kSpeedFactorLower, 1.0, 0.5, kSpeedFactorDesc);
}

// The default is fixed to "default", so the modes passed in should contain that string.
py::object declare_cache_mode(const vn::Globals& G, std::vector<const char*> modes, const char* desc) {
    return va::categorical(G, "cache_mode", va::str_list(modes), py::str("default"), desc);
}

namespace {

// The first of the named predicates that holds for `model` decides; later ones are not asked.
bool any_check(const vn::Globals& G, py::handle model, std::initializer_list<const char*> predicates) {
    for (const char* name : predicates)
        if (vn::truthy(vn::call(G[name], model))) return true;
    return false;
}

}  // namespace

// Needs is_comfy_model in the globals, which import_factory_cacher_names adds and
// import_cacher_names alone does not. It is looked up only when both pipeline checks fail.
bool pipeline_or_comfy(const vn::Globals& G, py::handle model) {
    return any_check(G, model, {"is_unet_pipeline", "is_transformer_pipeline", "is_comfy_model"});
}

bool unet_or_transformer_pipeline(const vn::Globals& G, py::handle model) {
    return any_check(G, model, {"is_unet_pipeline", "is_transformer_pipeline"});
}

void warn_deprecated(const char* message) {
    vn::warn_outside(PyExc_DeprecationWarning, message, {"veltix", "velto"});
}

py::object read(py::handle view, const char* key) { return vn::getitem(view, py::str(key)); }

void refuse_cached(py::handle model, const char* attribute) {
    // A model without this attribute yields None instead of an error, so the same three-entry
    // table serves pipelines with a transformer, a unet or neither. Entries holding None are still
    // passed on.
    py::object transformer = py::getattr(model, "transformer", py::none());
    py::object unet = py::getattr(model, "unet", py::none());
    va::refuse_stacking(model, attribute,
                        {{model, "__call__", "call entry"}, {transformer, "forward", "transformer"}, {unet, "forward", "unet"}});
}

py::object attach_step_driver(const vn::Globals& G, py::handle model, py::handle schedule, py::handle cache,
                              py::handle view) {
    // Reading the setting and refusing an already cached model both come before the driver is
    // built, so either failure leaves nothing attached.
    py::object custom_model = read(view, "custom_model");
    refuse_cached(model, "step_driver");
    py::object driver = vn::call(G[VN_NAME("create_step_driver")], model, schedule, cache, custom_model);
    return va::attach_enabled(model, VN_NAME("step_driver"), driver);
}

py::object attach_taylor_driver(const vn::Globals& G, py::handle model, py::handle backbone, py::handle builder,
                                py::handle view) {
    py::object max_order = read(view, "max_order");
    // Uses the same attribute name as attach_step_driver, so both kinds of driver compete for one
    // slot on the model, while block caching keeps its own under flux_step_driver.
    refuse_cached(model, "step_driver");
    py::object driver = vn::call(G[VN_NAME("TaylorStepDriver")], model, backbone, builder, max_order);
    return va::attach_enabled(model, VN_NAME("step_driver"), driver);
}

// Binds two keywords and leaves the step count open. With cache_interval 3 and start_step 2,
// calling the result with 50 runs function(50, cache_interval=3, start_step=2). The block caching
// driver's set_params later edits these bound keywords in place, so the result has to stay a
// functools.partial.
py::object bind_builder(const vn::Globals& G, const char* function, vn::KW first, vn::KW second) {
    return vn::call_kw(G[VN_NAME("partial")], {G[function]}, {first, second});
}

// The two names serve both as configuration keys and as keyword arguments of create_schedule, so
// they must match on both sides. For example, "cache_interval" holding 2 is passed on as
// cache_interval=2. The view must also hold cache_mode and custom_model, which are read here and
// in attach_step_driver.
py::object apply_named_schedule(const vn::Globals& G, py::handle model, py::handle view, const char* schedule_name,
                                const char* first, const char* second) {
    py::object first_value = read(view, first);
    py::object second_value = read(view, second);
    py::dict keywords;
    keywords[VN_NAME("schedule_name")] = py::str(schedule_name);
    keywords[py::str(first)] = first_value;
    keywords[py::str(second)] = second_value;
    py::object schedule = vn::call_with(G[VN_NAME("create_schedule")], py::tuple(), keywords);
    py::object cache = vn::call(G[VN_NAME("create_cache")], read(view, "cache_mode"));
    return attach_step_driver(G, model, schedule, cache, view);
}

}  // namespace veltix::caching
