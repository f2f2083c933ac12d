// TaylorAutoCacher, the deprecated caching algorithm "taylor_auto": the Taylor cache driver with a
// speed-target schedule builder over the fidelity cache orders of the pipeline and its scheduler,
// attached to the pipeline as `step_driver`.
#include "cacher_shape.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vc = veltix::caching;
namespace va = veltix::algorithm;

namespace {

vn::Globals G;

constexpr const char* kDoc =
    "Implement auto caching for Image-Gen and Video-Gen models.\n\n"
    "Given a `speed_factor` (e.g., 0.5 to halve latency), auto caching determines the optimal caching schedule to "
    "achieve the desired latency reduction. This version uses Taylor expansion for more accurate approximation.";
constexpr const char* kDeprecated =
    "`taylor_speed_caching` is deprecated and will be removed in future versions.Please use the `auto` cacher with "
    "cache_mode='taylor' instead.";
// The scheduler whose orders serve a pipeline and scheduler that the tables do not know.
constexpr const char* kFallbackScheduler = "EulerDiscreteScheduler";

bool has(py::handle table, py::handle key) { return vn::contains(table, key); }
py::object at(py::handle table, py::handle key) { return vn::getitem(table, key); }

// The fidelity cache orders of the model's pipeline and scheduler classes, the table's own entry.
py::object cache_orders(py::handle, py::handle model) {
    py::object pipeline = py::type::handle_of(model).attr(VN_NAME("__name__"));
    py::object scheduler = py::type::handle_of(model.attr(VN_NAME("scheduler"))).attr(VN_NAME("__name__"));
    py::object orders = G[VN_NAME("FIDELITY_CACHE_ORDERS")];
    if (has(orders, pipeline)) {
        py::object by_scheduler = at(orders, pipeline);
        if (has(by_scheduler, scheduler)) return at(by_scheduler, scheduler);
        return at(by_scheduler, at(G[VN_NAME("FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL")], pipeline));
    }
    // An unknown pipeline with a known scheduler uses the scheduler's own pipeline, when that has orders for it.
    py::object model_for_scheduler = G[VN_NAME("FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER")];
    if (has(model_for_scheduler, scheduler)) {
        py::object owner = at(model_for_scheduler, scheduler);
        if (has(orders, owner) && has(at(orders, owner), scheduler)) return at(at(orders, owner), scheduler);
    }
    py::str fallback(kFallbackScheduler);
    return at(at(orders, at(model_for_scheduler, fallback)), fallback);
}

py::list hyperparameters(py::handle) {
    py::list out;
    out.append(vc::declare_speed_factor(G));
    out.append(vc::declare_max_order(G, 1));
    return out;
}

py::object apply(py::handle self, py::handle model, py::handle smash_config) {
    vc::warn_deprecated(kDeprecated);
    py::object backbone = vn::call(G[VN_NAME("get_model_backbone")], model);
    py::object orders = vn::call_method(self, VN_NAME("get_cache_orders"), model);
    py::object speed_factor = vc::read(smash_config, "speed_factor");
    py::object builder = vc::bind_builder(G, "create_speed_target_schedule", {VN_NAME("speed_factor"), speed_factor},
                                          {VN_NAME("cache_orders"), orders});
    return vc::attach_taylor_driver(G, model, backbone, builder, smash_config);
}

}  // namespace

PYBIND11_MODULE(taylor_speed_caching, m) {
    vn::Module mod(m, G);
    vc::import_taylor_cacher_names(mod);
    mod.import("veltix.algorithms.caching.utils", "create_speed_target_schedule");
    mod.import("veltix.algorithms.caching.schedule.cache_order", "FIDELITY_CACHE_ORDERS");
    mod.import("veltix.algorithms.caching.schedule.cache_order", "FIDELITY_DEFAULT_MODEL_FOR_SCHEDULER");
    mod.import("veltix.algorithms.caching.schedule.cache_order", "FIDELITY_DEFAULT_SCHEDULER_FOR_MODEL");
    mod.import("ConfigSpace", "UniformFloatHyperparameter");

    vc::define_cacher_class(mod, G, "TaylorAutoCacher", kDoc, "taylor_auto",
                     {vc::kFactorizers, vc::kDistillers, vc::kCompilers, vc::kQuantizers, vc::kDistributers,
                      vc::kKernels})
        .def("get_hyperparameters", {"self"}, hyperparameters)
        .def("model_check_fn", {"self", "model"},
             [](py::handle, py::handle model) { return vc::unet_or_transformer_pipeline(G, model); })
        .def("get_cache_orders", {"self", "model"}, cache_orders)
        .def("_apply", {"self", "model", "smash_config"}, apply)
        .def("import_algorithm_packages", {"self"}, vc::no_packages)
        .finish();
}
