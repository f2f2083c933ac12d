// The pieces of one denoising training step taken from a pipeline's noise scheduler: a training
// scheduler made from its configuration (so finetuning never touches the inference scheduler), random
// training timesteps, noised latents and the regression target of the scheduler's prediction type.
#include <string>

#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

// One prediction kind, worked out by `get_prediction_type`, decides both which scheduler is built
// for training and which target the loss uses. A step passes the training scheduler to
// `sample_timesteps`, then gives the resulting timesteps, with the same latents and noise, to both
// `add_noise` and `get_target`; a different noise tensor in either would make the target disagree
// with the input. Nothing is kept between calls except the names held in `G`, which the module
// setup at the end fills.
vn::Globals G;

constexpr const char* kFlowPrediction = "flow_prediction";
constexpr const char* kNoNoiseMethod = "Unknown method for adding noise to latents";
constexpr const char* kUnknownPrediction = "Unknown prediction type or scheduler ";
constexpr const char* kNativeSchedulerHead = "Could not infer a scheduler for finetuning ";
constexpr const char* kNativeSchedulerTail =
    ", defaulting to the native scheduler, which may cause numerical issues.";

std::string class_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// Python equality, so case matters and a value that is not a string, such as None, simply compares
// unequal.
bool equals(py::handle value, const char* text) { return vn::compare(value, py::str(text), Py_EQ); }

py::object get_prediction_type(py::handle scheduler) {
    py::object config = scheduler.attr(VN_NAME("config"));
    // Only configurations loaded from disk record `_class_name`; a scheduler built in code has none
    // (and flow-matching schedulers have no `prediction_type` either), so its own class name stands in.
    py::object recorded_class = vn::hasattr(config, VN_NAME("_class_name"))
                                    ? py::object(config.attr(VN_NAME("_class_name")))
                                    : py::object(py::str(class_name(scheduler)));
    // A recorded `prediction_type` wins over the class name, so a flow-matching class whose config
    // says "epsilon" is treated as epsilon.
    py::object candidate = vn::hasattr(config, VN_NAME("prediction_type"))
                               ? py::object(config.attr(VN_NAME("prediction_type")))
                               : recorded_class;
    if (equals(candidate, kFlowPrediction)) return py::str(kFlowPrediction);
    // Lowering lets a class name match: "FlowMatchEulerDiscreteScheduler" contains "flowmatch"
    // once lowered and becomes "flow_prediction". The lowered copy serves only this test; other
    // candidates come back with their case intact, possibly a bare class name such as
    // "DDIMScheduler".
    py::object lowered = vn::call_method(candidate, VN_NAME("lower"));
    if (vn::contains(lowered, py::str("flowmatch"))) return py::str(kFlowPrediction);
    return candidate;
}

py::object prediction_type_of(py::handle scheduler) {
    return vn::call(G[VN_NAME("get_prediction_type")], scheduler);
}

py::object get_training_scheduler(py::handle scheduler) {
    py::object kind = prediction_type_of(scheduler);
    py::object config = scheduler.attr(VN_NAME("config"));
    if (equals(kind, kFlowPrediction))
        return vn::call_method(G[VN_NAME("FlowMatchEulerDiscreteScheduler")], VN_NAME("from_config"), config);
    if (equals(kind, "epsilon") || equals(kind, "v_prediction"))
        return vn::call_method(G[VN_NAME("DDPMScheduler")], VN_NAME("from_config"), config);
    // Kinds such as "sample" end here with the caller's own scheduler, so state changed on the
    // result is changed on the pipeline's scheduler too. `get_target` does not accept these kinds
    // and raises for them.
    G[VN_NAME("velto_logger")].attr(VN_NAME("warning"))(kNativeSchedulerHead + class_name(scheduler) +
                                                         kNativeSchedulerTail);
    return py::reinterpret_borrow<py::object>(scheduler);
}

py::object sample_timesteps(py::handle training_scheduler, vn::Int batch_size, py::handle device) {
    py::object n = training_scheduler.attr(VN_NAME("config")).attr(VN_NAME("num_train_timesteps"));
    py::object torch = G[VN_NAME("torch")];
    // The upper bound is exclusive: with n = 1000 the indices run from 0 to 999. They are
    // positions in the table below, not timesteps, so the table needs at least n entries; one
    // shortened to 50 inference steps would be indexed out of range.
    py::object indices = vn::call(torch.attr(VN_NAME("randint")), py::int_(0), n, py::make_tuple(batch_size.obj));
    py::object table = vn::hasattr(training_scheduler, VN_NAME("timesteps"))
                           ? py::object(training_scheduler.attr(VN_NAME("timesteps")))
                           : py::object(py::none());
    // Without a table, index 0 is the noisiest training timestep n - 1.
    py::object timesteps = table.is_none() ? py::object((n - py::int_(1)) - indices) : vn::getitem(table, indices);
    // The move comes last, so the result lands on `device` wherever the indices and table were
    // held.
    return vn::call_method_kw(timesteps, VN_NAME("to"), {device}, {});
}

py::object add_noise(py::handle training_scheduler, py::handle latents, py::handle noise, py::handle timesteps) {
    if (vn::hasattr(training_scheduler, VN_NAME("add_noise")))
        return vn::call_method(training_scheduler, VN_NAME("add_noise"), latents, noise, timesteps);
    // `scale_noise` takes the timesteps before the noise, the reverse of `add_noise`, so the two
    // calls cannot share one argument order.
    if (vn::hasattr(training_scheduler, VN_NAME("scale_noise")))
        return vn::call_method(training_scheduler, VN_NAME("scale_noise"), latents, timesteps, noise);
    vn::raise(PyExc_ValueError, kNoNoiseMethod);
}

// Only the v-prediction branch reads `timesteps`. For epsilon the result is the caller's noise
// tensor itself, not a copy, so changing it in place changes the noise.
py::object get_target(py::handle training_scheduler, py::handle latents, py::handle noise, py::handle timesteps) {
    py::object kind = prediction_type_of(training_scheduler);
    if (equals(kind, "epsilon")) return py::reinterpret_borrow<py::object>(noise);
    if (equals(kind, "v_prediction"))
        return vn::call_method(training_scheduler, VN_NAME("get_velocity"), latents, noise, timesteps);
    // The flow target is the constant velocity from latents to noise: a latent value of 2 and a
    // noise value of 5 give 3 at every timestep.
    if (equals(kind, kFlowPrediction))
        return py::reinterpret_borrow<py::object>(noise) - py::reinterpret_borrow<py::object>(latents);
    vn::raise(PyExc_ValueError, kUnknownPrediction + vn::str_of(kind));
}

}  // namespace

// The imported names must match the strings looked up in `G` above. `get_prediction_type` can be
// registered last because the functions that use it look it up when called, not during setup.
PYBIND11_MODULE(noise_scheduler_api, m) {
    vn::Module mod(m, G);
    mod.import_module("torch", "torch");
    mod.import("diffusers", "DDPMScheduler");
    mod.import("diffusers", "FlowMatchEulerDiscreteScheduler");
    mod.import("velto.logging.logger", "velto_logger");

    mod.def("get_training_scheduler", {"scheduler"}, get_training_scheduler,
            "A new training scheduler made from the pipeline scheduler's configuration: flow-matching Euler for "
            "flow prediction, DDPM for epsilon and v-prediction; any other kind warns and returns the given "
            "scheduler itself.");
    mod.def("sample_timesteps", {"training_scheduler", "batch_size", "device"}, sample_timesteps,
            "`batch_size` random training timesteps on `device`, drawn from the default torch generator.");
    mod.def("add_noise", {"training_scheduler", "latents", "noise", "timesteps"}, add_noise,
            "The latents noised to `timesteps`: `add_noise` where the scheduler has it, else `scale_noise`.");
    mod.def("get_target", {"training_scheduler", "latents", "noise", "timesteps"}, get_target,
            "What the denoiser's output is regressed on for the scheduler's prediction type.");
    mod.def("get_prediction_type", {"scheduler"}, get_prediction_type,
            "The scheduler's prediction type; \"flow_prediction\" for flow-matching schedulers.");
}
