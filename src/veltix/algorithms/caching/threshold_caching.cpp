// AdaptiveCacher, the caching algorithm "adaptive": a schedule that decides per step from how much
// the latent changes, a cache mode and a cache driver attached to the pipeline as `step_driver`.
#include "cacher_shape.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vc = veltix::caching;
namespace va = veltix::algorithm;

namespace {

// Defines the Python class AdaptiveCacher, whose methods are thin callbacks over the shared
// caching helpers. Module initialisation fills G with imported Python objects; the callbacks run
// later and hand G to those helpers, so the imports have to be in place before a callback needs
// them. The settings and the code that applies them are tied together only by strings:
// get_hyperparameters declares the names and _apply passes the same names on.
vn::Globals G;

constexpr const char* kDoc =
    "Implement adaptive caching for Image-Gen models.\n\n"
    "Adaptive caching adjusts caching dynamically for each prompt, determining the optimal inference steps to "
    "reuse cached outputs.";
constexpr const char* kThresholdDesc =
    "How much the difference between the current and previous latent can be before caching.Higher is faster, but "
    "reduces quality.";
constexpr const char* kMaxSkipStepsDesc =
    "How many steps are allowed to be skipped in a row. Higher is faster, but reduces quality.";
constexpr const char* kCacheModeDesc =
    "Controls cache mode. Default uses a simple caching strategy, while taylor uses Taylor expansion for a more "
    "accurate approximation, and ab uses Adams-Bashforth cache mode, and bdf uses Backward Differentiation Formula "
    "cache mode.";

py::list hyperparameters(py::handle) {
    py::list out;
    out.append(va::uniform_float(G, "threshold", 0.001, 0.2, 0.01, kThresholdDesc));
    out.append(va::ordinal(G, "max_skip_steps", vc::int_range(1, 5), py::int_(4), kMaxSkipStepsDesc));
    // The list holds the selectable modes and kCacheModeDesc explains the same four to the user,
    // so a change to one needs the other.
    out.append(vc::declare_cache_mode(G, {"default", "taylor", "ab", "bdf"}, kCacheModeDesc));
    out.append(vc::declare_custom_model(G));
    return out;
}

py::object apply(py::handle, py::handle model, py::handle smash_config) {
    // The last two strings must match the names declared in hyperparameters exactly; renaming a
    // setting in one place alone breaks the link between them.
    return vc::apply_named_schedule(G, model, smash_config, "adaptive", "threshold", "max_skip_steps");
}

}  // namespace

PYBIND11_MODULE(threshold_caching, m) {
    vn::Module mod(m, G);
    vc::import_factory_cacher_names(mod);
    mod.import("ConfigSpace", "UniformFloatHyperparameter");

    vc::define_cacher_class(mod, G, "AdaptiveCacher", kDoc, "adaptive",
                     {vc::kFactorizers, vc::kDistillers, vc::kCompilers, vc::kQuantizers, vc::kKernels})
        .def("get_hyperparameters", {"self"}, hyperparameters)
        .def("model_check_fn", {"self", "model"}, [](py::handle, py::handle model) { return vc::pipeline_or_comfy(G, model); })
        .def("_apply", {"self", "model", "smash_config"}, apply)
        .def("import_algorithm_packages", {"self"}, vc::no_packages)
        .finish();
}
