// AutoCacher, the caching algorithm "auto": a speed-target schedule whose cache order is chosen by
// the pipeline's and its scheduler's class names, a cache mode and a cache driver attached to the
// pipeline as `step_driver`.
#include "cacher_shape.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vc = veltix::caching;
namespace va = veltix::algorithm;

namespace {

// Holds the Python names that the module init imports; `apply` looks them up on each call, and the
// `vc::` helpers receive the table as an argument.
vn::Globals G;

constexpr const char* kDoc =
    "Implement auto caching for Image-Gen and Video-Gen models.\n\n"
    "Given a `speed_factor` (e.g., 0.5 to halve latency), auto caching determines the optimal caching schedule to "
    "achieve the desired latency reduction.";
constexpr const char* kCacheModeDesc =
    "Controls caching mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode, and midpoint uses a mix of interpolation and extrapolation for better results.";
constexpr const char* kObjectiveDesc =
    "Controls the objective of the caching schedule. Fidelity yields high similarityto the outputs of base model, "
    "while quality objective prioritizes quality.";

// The name of the object's exact class, without its module: an instance of a subclass gives the
// subclass's name, not that of its base.
py::object class_name(py::handle obj) { return py::type::handle_of(obj).attr(VN_NAME("__name__")); }

// Declares the settings that `apply` reads back by name: `speed_factor`, `cache_mode` and
// `objective`. A new setting needs both a declaration here and a read there.
py::list hyperparameters(py::handle) {
    py::list out;
    out.append(vc::declare_speed_factor(G));
    out.append(
        vc::declare_cache_mode(G, {"default", "taylor", "ab", "bdf", "midpoint"}, kCacheModeDesc));
    out.append(va::categorical(G, "objective", va::str_list({"fidelity", "quality"}), py::str("fidelity"), kObjectiveDesc));
    out.append(vc::declare_custom_model(G));
    return out;
}

// Builds the cache and the schedule separately and joins them in `attach_step_driver`, so a
// failure in either factory leaves before anything is attached to the model.
py::object apply(py::handle, py::handle model, py::handle smash_config) {
    // The cache mode comes first; the schedule then reads `cache_mode` once more.
    py::object cache = vn::call(G[VN_NAME("create_cache")], vc::read(smash_config, "cache_mode"));
    py::dict keywords;
    keywords[VN_NAME("schedule_name")] = py::str("auto");
    // For other models both names are left out of the call instead of being passed as None.
    // `model.scheduler` is read only inside this branch, so a model without that attribute can
    // still get a schedule.
    if (vn::truthy(vn::call(G[VN_NAME("is_diffusers_model")], model))) {
        keywords[VN_NAME("model_name")] = class_name(model);
        keywords[VN_NAME("scheduler_name")] = class_name(model.attr(VN_NAME("scheduler")));
    }
    keywords[VN_NAME("speed_factor")] = vc::read(smash_config, "speed_factor");
    keywords[VN_NAME("objective")] = vc::read(smash_config, "objective");
    // The schedule factory receives the configured mode itself, not the `cache` object created
    // above.
    keywords[VN_NAME("cache_mode")] = vc::read(smash_config, "cache_mode");
    // All arguments go by keyword, so these keys have to match the parameter names of
    // `create_schedule`.
    py::object schedule = vn::call_with(G[VN_NAME("create_schedule")], py::tuple(), keywords);
    return vc::attach_step_driver(G, model, schedule, cache, smash_config);
}

}  // namespace

PYBIND11_MODULE(speed_caching, m) {
    vn::Module mod(m, G);
    // `apply` needs `create_cache` and `create_schedule` in `G`, and this shared helper is what
    // has to supply them; `is_diffusers_model` is imported separately below.
    vc::import_factory_cacher_names(mod);
    mod.import("veltix.algorithms.caching.utils", "is_diffusers_model");
    mod.import("ConfigSpace", "UniformFloatHyperparameter");

    vc::define_cacher_class(mod, G, "AutoCacher", kDoc, "auto",
                     {vc::kFactorizers, vc::kDistillers, vc::kCompilers, vc::kQuantizers, vc::kDistributers,
                      vc::kKernels, vc::kResamplers})
        .def("get_hyperparameters", {"self"}, hyperparameters)
        .def("model_check_fn", {"self", "model"}, [](py::handle, py::handle model) { return vc::pipeline_or_comfy(G, model); })
        .def("_apply", {"self", "model", "smash_config"}, apply)
        .def("import_algorithm_packages", {"self"}, vc::no_packages)
        .finish();
}
