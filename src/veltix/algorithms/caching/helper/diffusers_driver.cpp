// DiffusersDriver: the cache driver of diffusers pipelines. Wraps the backbone's `forward` (through the
// base) and the pipeline's `__call__`, which resets the driver at the start of every run; the run's step
// count is the length of the scheduler's timesteps. Tuple outputs are unpacked and every prediction goes
// back in the form of the most recent computed output.
#include "veltix/helper_stack.hpp"
#include "veltix/native/native.hpp"
#include "driver_support.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;
using namespace veltix::caching::driver;

namespace {

vn::Globals G;

const PerCall* base_per_call = nullptr;  // the step driver module's algorithm (static data of that module)

py::object timesteps_of(py::handle self) {
    return vn::get(vn::get(vn::get(self, VN_ATTR("pipe")), VN_ATTR("scheduler")), VN_ATTR("timesteps"));
}

long long get_num_steps(py::handle self, vn::Varargs, vn::Kwargs) { return vn::length(timesteps_of(self)); }

// A run entered as `pipe(...)` does not pass through the instance's `__call__` wrapper, so it gets no
// reset there. Outside that wrapper a run's start is recognised at the backbone instead: diffusers sets
// new timesteps on the scheduler at the start of every run, and a one-step run's successor would move
// the step counter past the schedule's end at its first call. Returns the timesteps it read when it did
// nothing else that could have changed them.
py::object start_run_if_new(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    py::object timesteps = timesteps_of(self);
    const bool seen = timesteps.is(vn::get(self, VN_ATTR("_seen_timesteps")));
    if (!seen) vn::set(self, VN_ATTR("_seen_timesteps"), timesteps);
    if (vn::truthy(vn::get(self, VN_ATTR("_in_pipe_call")))) return timesteps;

    bool new_run = !seen;
    if (!new_run && vn::truthy(vn::get(self, VN_ATTR("is_first_step"))) && !vn::get(self, VN_ATTR("previous_latent")).is_none()) {
        py::object step = vn::get(self, VN_ATTR("step"));
        py::object next_step = step + py::int_(1);
        if (vn::compare(next_step, vn::get(self, VN_ATTR("schedule")).attr(VN_NAME("num_steps")), Py_GE)) {
            py::object latent = vn::call_method_with(self, VN_NAME("_extract_latent"), {}, args, kwargs);
            new_run = vn::truthy(vn::call_method(self, VN_NAME("_is_first_backbone_call_in_step"), latent));
            if (!new_run) return py::object();
        }
    }
    if (!new_run) return timesteps;
    vn::call_method(self, VN_NAME("_reset"), vn::call_method_with(self, VN_NAME("_get_num_steps"), {}, args, kwargs));
    return py::object();
}

py::object unpack_noise_pred(py::handle self, py::handle noise_pred) { return unpack_output(self, noise_pred); }

py::object pack_noise_pred(py::handle self, py::handle noise_pred) {
    return pack_output(vn::get(self, VN_ATTR("return_tuple")), noise_pred);
}

const OwnOutput kOutput{reinterpret_cast<const void*>(&unpack_noise_pred), &unpack_noise_pred,
                        reinterpret_cast<const void*>(&pack_noise_pred), &pack_noise_pred};

py::object wrapped_backbone_call(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    py::object timesteps = start_run_if_new(self, args, kwargs);
    py::object base = G[VN_NAME("StepDriver")].attr(VN_NAME("_wrapped_backbone_call"));
    if (!vn::is_body(base, base_per_call->body)) return vn::call_with(base, {self}, args, kwargs);
    // The base's algorithm itself; its first step asks `_get_num_steps`, which, when it is this class's own,
    // answers from the timesteps just read.
    py::object num_steps;
    if (timesteps && vn::Method(self, VN_NAME("_get_num_steps")).runs(get_num_steps))
        num_steps = py::int_(vn::length(timesteps));
    return base_per_call->run(self, args, kwargs, num_steps, &kOutput);
}

// A denoiser put in the pipeline after the smash carries no wrapper of the driver's: a run would silently go
// uncached. Checked where a run starts, at the call entry and at the pipeline's own latent preparation (which a
// run entered as `pipe(...)` also passes); there too a wrapper that a removed hook took out of the call path
// goes back in.
void refuse_replaced_backbone(py::handle self) {
    py::object pipe = vn::get(self, VN_ATTR("pipe"));
    if (pipe.is_none()) return;
    const char* attribute = py::getattr(pipe, VN_NAME("transformer"), py::none()).is_none() ? "unet" : "transformer";
    va::refuse_replaced_parts(pipe, "step caching", {{attribute, vn::get(self, VN_ATTR("backbone"))}});
    vn::rejoin(self);
}

py::object wrapped_prepare_latents(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    refuse_replaced_backbone(self);
    py::object pipe = vn::get(self, VN_ATTR("pipe"));
    return vn::call_with(vn::original(self, pipe, VN_NAME("prepare_latents")), {}, args, kwargs);
}

py::object wrapped_pipe_call(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    refuse_replaced_backbone(self);
    // The base class's own reset: a subclass's `_reset` first runs at the run's first backbone call.
    G[VN_NAME("StepDriver")].attr(VN_NAME("_reset"))(self, 1);
    py::object outer = vn::get(self, VN_ATTR("_in_pipe_call"));
    vn::set(self, VN_ATTR("_in_pipe_call"), py::bool_(true));
    py::object result;
    try {
        result = vn::call_with(vn::get(self, VN_ATTR("pipe_call")), {}, args, kwargs);
    } catch (py::error_already_set&) {
        vn::set(self, VN_ATTR("_in_pipe_call"), outer);
        throw;
    }
    vn::set(self, VN_ATTR("_in_pipe_call"), outer);
    return result;
}

}  // namespace

PYBIND11_MODULE(diffusers_driver, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("veltix.algorithms.caching.helper.step_driver", "StepDriver");
    base_per_call = py::module_::import("veltix.algorithms.caching.helper.step_driver")
                        .attr("_per_call")
                        .cast<py::capsule>()
                        .get_pointer<PerCall>();
    mod.import("veltix.algorithms.caching.schedule.step_schedule", "StepSchedule");

    vn::Class(mod, "DiffusersDriver", py::make_tuple(base),
              "Cache driver of a diffusers pipeline: wraps the backbone's `forward` and the pipeline's `__call__`.")
        .def("__init__", {"self", "schedule", "cache", "pipe", "backbone"},
             [](py::handle self, py::handle schedule, py::handle cache, py::handle pipe, py::handle backbone) {
                 G[VN_NAME("StepDriver")].attr("__init__")(self, schedule, cache, backbone, "forward");
                 vn::set(self, VN_ATTR("pipe"), pipe);
                 vn::set(self, VN_ATTR("return_tuple"), py::bool_(true));
                 vn::set(self, VN_ATTR("pipe_call"), pipe.attr(VN_NAME("__call__")));
                 // Run-start bookkeeping for runs that bypass the `__call__` wrapper.
                 vn::set(self, VN_ATTR("_seen_timesteps"), py::none());
                 vn::set(self, VN_ATTR("_in_pipe_call"), py::bool_(false));
             })
        .def("disable", {"self"},
             [](py::handle self) {
                 if (vn::truthy(vn::get(self, VN_ATTR("enabled")))) {
                     py::object pipe = vn::get(self, VN_ATTR("pipe"));
                     vn::restore(self, pipe, VN_NAME("__call__"));
                     vn::restore(self, pipe, VN_NAME("prepare_latents"));
                 }
                 G[VN_NAME("StepDriver")].attr(VN_NAME("disable"))(self);
             },
             "Put the pipeline's `__call__` and `prepare_latents` and the backbone's `forward` back and reset the "
             "driver.")
        .def("enable", {"self"},
             [](py::handle self) {
                 if (!vn::truthy(vn::get(self, VN_ATTR("enabled")))) {
                     py::object pipe = vn::get(self, VN_ATTR("pipe"));
                     vn::install(self, pipe, VN_NAME("__call__"), vn::bound(self, VN_NAME("_wrapped_pipe_call")));
                     if (vn::hasattr(pipe, VN_NAME("prepare_latents")))
                         vn::install(self, pipe, VN_NAME("prepare_latents"),
                                     vn::bound(self, VN_NAME("_wrapped_prepare_latents")));
                 }
                 G[VN_NAME("StepDriver")].attr(VN_NAME("enable"))(self);
             },
             "Install the wrappers of the pipeline's `__call__` (and a watch on its `prepare_latents`) and the "
             "backbone's `forward`.")
        .def("set_params", {"self", vn::varkw()},
             [](py::handle self, vn::Kwargs kwargs) {
                 vn::call_with(G[VN_NAME("StepDriver")].attr(VN_NAME("set_params")), py::make_tuple(self), kwargs.ptr());
             })
        .def_anchor("pipe", "The pipeline (held weakly: it holds the driver; the driver's wrappers go with it).")
        .def_weak_callable("pipe_call", "The pipeline's call entry as it was when the driver was built.")
        .def("_get_num_steps", {"self", vn::varargs(), vn::varkw()}, get_num_steps)
        .def("_unpack_noise_pred", {"self", "noise_pred"}, unpack_noise_pred)
        .def("_pack_noise_pred", {"self", "noise_pred"}, pack_noise_pred)
        .def("_wrapped_backbone_call", {"self", vn::varargs(), vn::varkw()}, wrapped_backbone_call)
        .def("_wrapped_pipe_call", {"self", vn::varargs(), vn::varkw()},
             [](py::handle self, vn::Varargs args, vn::Kwargs kwargs) { return wrapped_pipe_call(self, args, kwargs); },
             "Reset the driver for a new run, then run the saved pipeline call.")
        .def("_wrapped_prepare_latents", {"self", vn::varargs(), vn::varkw()}, wrapped_prepare_latents,
             "The pipeline's own latent preparation, where every run starts: refuses a run whose denoiser was "
             "replaced after the smash, then prepares the latents as the pipeline does.")
        .def_run_state({{"_in_pipe_call", py::bool_(false)}})
        .finish();
}
