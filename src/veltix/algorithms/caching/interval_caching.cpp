// PeriodicCacher, the caching algorithm "periodic": a periodic step schedule, a cache mode and a
// cache driver attached to the pipeline as `step_driver`.
#include "cacher_shape.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vc = veltix::caching;
namespace va = veltix::algorithm;

namespace {

// Name table shared by the whole module: the init block ties it to the module, and the declare,
// check and apply helpers all receive it.
vn::Globals G;

constexpr const char* kDoc =
    "Implement periodic caching for Image-Gen and Video-Gen models.\n\n"
    "After a configurable `start_step`, periodic caching computes the output of the backbone (can be a UNet or a "
    "Transformer) every `cache_interval` steps and reuses this cached output for the remaining steps.";
constexpr const char* kCacheModeDesc =
    "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode, and midpoint uses a mix of interpolation and extrapolation for better results.";

// Builds a new list on each call and ignores the instance, so the declared settings are the same
// for every cacher object.
py::list hyperparameters(py::handle) {
    py::list out;
    out.append(vc::declare_cache_interval(G));
    out.append(vc::declare_start_step(G));
    out.append(
        vc::declare_cache_mode(G, {"default", "taylor", "ab", "bdf", "midpoint"}, kCacheModeDesc));
    out.append(vc::declare_custom_model(G));
    return out;
}

// Forwards only names. "cache_interval" and "start_step" must stay spelled like the keywords
// IntervalSchedule reads in `set_params` and `rescale`.
py::object apply(py::handle, py::handle model, py::handle smash_config) {
    return vc::apply_named_schedule(G, model, smash_config, "periodic", "cache_interval", "start_step");
}

}  // namespace

PYBIND11_MODULE(interval_caching, m) {
    vn::Module mod(m, G);
    vc::import_factory_cacher_names(mod);

    // The name "periodic" given here is also the one `apply` passes on, so change both together.
    // The Python methods are attached in one chain that ends with `finish`.
    vc::define_cacher_class(mod, G, "PeriodicCacher", kDoc, "periodic",
                     {vc::kFactorizers, vc::kDistillers, vc::kCompilers, vc::kQuantizers, vc::kKernels,
                      vc::kResamplers})
        .def("get_hyperparameters", {"self"}, hyperparameters)
        .def("model_check_fn", {"self", "model"}, [](py::handle, py::handle model) { return vc::pipeline_or_comfy(G, model); })
        .def("_apply", {"self", "model", "smash_config"}, apply)
        .def("import_algorithm_packages", {"self"}, vc::no_packages)
        .finish();
}
