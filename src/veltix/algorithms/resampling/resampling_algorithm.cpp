// The resampling algorithm classes' shared pieces (see resampling_algorithm.hpp).
#include "resampling_algorithm.hpp"

namespace veltix::resampling {

// Must run before the class is defined: define_resampler_class reads VeltoResampler from the
// module's globals right after this call.
void import_resampler_names(vn::Module& mod, const char* schedule_factory) {
    mod.import("veltix.algorithms.resampling", "VeltoResampler");
    // Bound under the factory's own name, because apply_resampler looks it up later as
    // G[T::kScheduleFactory]; both sides must use the same string.
    mod.import("veltix.algorithms.resampling.schedule", schedule_factory);
    mod.import("veltix.algorithms.resampling.pipeline_adapter", "get_pipeline_adapter");
    mod.import("veltix.algorithms.resampling.pipeline_adapter", "SUPPORTED_PIPELINES");
    mod.import("veltix.algorithms.resampling.resampler", "Resampler");
    mod.import("velto.logging.logger", "velto_logger");
    mod.import("diffusers", "FlowMatchEulerDiscreteScheduler");
    mod.import("ConfigSpace", "UniformFloatHyperparameter");
    mod.import("ConfigSpace", "CategoricalHyperparameter");
}

bool check_resampler_model(const vn::Globals& G, py::handle model, const char* unsupported_suffix,
                           const char* scheduler_warning) {
    // A model with no scheduler is turned down here without a log message, before the attribute
    // read below could raise.
    if (!vn::hasattr(model, VN_NAME("scheduler"))) return false;
    const bool flow_matching =
        vn::isinstance(model.attr(VN_NAME("scheduler")), G[VN_NAME("FlowMatchEulerDiscreteScheduler")]);
    py::object name = py::type::handle_of(model).attr(VN_NAME("__name__"));
    // The match is on the exact class name, so a subclass of a supported pipeline under another
    // name is refused, whereas the isinstance test above accepts scheduler subclasses.
    const bool supported = vn::contains(G[VN_NAME("SUPPORTED_PIPELINES")], name);
    py::object logger = G[VN_NAME("velto_logger")];
    if (!supported) vn::call_method(logger, VN_NAME("error"), py::str("Pipeline " + vn::str_of(name) + unsupported_suffix));
    // Logged as a warning, yet it still makes the result false. Both tests are finished before any
    // logging, so a model that fails both gets both messages.
    if (!flow_matching) vn::call_method(logger, VN_NAME("warning"), py::str(scheduler_warning));
    return supported && flow_matching;
}

void refuse_resampled(py::handle model) {
    // The None default keeps a pipeline without this part from raising AttributeError here.
    py::object transformer = py::getattr(model, VN_NAME("transformer"), py::none());
    py::object scheduler = py::getattr(model, VN_NAME("scheduler"), py::none());
    // The helper name has to stay the same as the one attach_resampler attaches under.
    va::refuse_stacking(model, "resampling_helper",
                        {{model, "__call__", "call entry"}, {transformer, "forward", "transformer"},
                         {scheduler, "step", "scheduler"}});
}

py::object attach_resampler(const vn::Globals& G, py::handle model, py::handle schedule, py::handle view) {
    py::object sampling_mode = vn::getitem(view, py::str("sampling_mode"));
    // Kept ahead of the adapter and the Resampler, since both are handed the model.
    refuse_resampled(model);
    py::object adapter = vn::call_kw(G[VN_NAME("get_pipeline_adapter")], {model}, {{VN_NAME("sampling_mode"), sampling_mode}});
    py::object resampler = vn::call(G[VN_NAME("Resampler")], model, schedule, adapter);
    return va::attach_enabled(model, VN_NAME("resampling_helper"), resampler);
}

}  // namespace veltix::resampling
