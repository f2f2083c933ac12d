// TaylorCacher, the deprecated caching algorithm "taylor": the Taylor cache driver with a periodic
// schedule builder, attached to the pipeline as `step_driver`.
#include "cacher_shape.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vc = veltix::caching;
namespace va = veltix::algorithm;

namespace {

// Filled in the module init and passed to the `vc::` helpers, which is why the schedule builder
// can be named by a plain string in `apply`.
vn::Globals G;

constexpr const char* kDoc =
    "Implement Taylor expansion-based caching for Image-Gen and Video-Gen models.\n\n"
    "Taylor caching approximates the output of the backbone (UNet or Transformer) using Taylor series expansion. "
    "It computes the actual output at configurable intervals and uses Taylor approximation for intermediate steps, "
    "providing a balance between performance and accuracy.";
constexpr const char* kDeprecated =
    "`taylor_interval_caching` is deprecated and will be removed in future versions.Please use the `periodic` "
    "cacher with cache_mode='taylor' instead.";

// `cache_interval` and `start_step` are read back in `apply`; the maximum order is not, and the
// configuration is handed on whole to `attach_taylor_driver`.
py::list hyperparameters(py::handle) {
    py::list out;
    out.append(vc::declare_max_order(G, 2));
    out.append(vc::declare_cache_interval(G));
    out.append(vc::declare_start_step(G));
    return out;
}

py::object apply(py::handle, py::handle model, py::handle smash_config) {
    // The warning comes first, before the model or the configuration is touched, and is issued on
    // each application.
    vc::warn_deprecated(kDeprecated);
    py::object backbone = vn::call(G[VN_NAME("get_model_backbone")], model);
    py::object cache_interval = vc::read(smash_config, "cache_interval");
    py::object start_step = vc::read(smash_config, "start_step");
    // No schedule is made here: the two values, read once from the configuration, are bound by
    // keyword to the builder, and the driver receives that builder.
    py::object builder = vc::bind_builder(G, "create_interval_schedule", {VN_NAME("cache_interval"), cache_interval},
                                          {VN_NAME("start_step"), start_step});
    return vc::attach_taylor_driver(G, model, backbone, builder, smash_config);
}

}  // namespace

PYBIND11_MODULE(taylor_interval_caching, m) {
    vn::Module mod(m, G);
    // Has to supply `get_model_backbone`, which `apply` looks up in `G`.
    vc::import_taylor_cacher_names(mod);
    // The imported name has to equal the string given to `bind_builder` in `apply`; renaming one
    // without the other would break the lookup only when the algorithm is applied.
    mod.import("veltix.algorithms.caching.utils", "create_interval_schedule");

    vc::define_cacher_class(mod, G, "TaylorCacher", kDoc, "taylor",
                     {vc::kFactorizers, vc::kDistillers, vc::kCompilers, vc::kQuantizers, vc::kKernels})
        .def("get_hyperparameters", {"self"}, hyperparameters)
        .def("model_check_fn", {"self", "model"},
             [](py::handle, py::handle model) { return vc::unet_or_transformer_pipeline(G, model); })
        .def("_apply", {"self", "model", "smash_config"}, apply)
        .def("import_algorithm_packages", {"self"}, vc::no_packages)
        .finish();
}
