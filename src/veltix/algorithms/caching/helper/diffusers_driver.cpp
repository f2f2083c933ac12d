// DiffusersDriver: the cache driver of diffusers pipelines. Wraps the backbone's `forward` (through the
// base) and the pipeline's `__call__`, which resets the driver at the start of every run; the run's step
// count is the length of the scheduler's timesteps. Tuple outputs are unpacked and every prediction goes
// back in the form of the most recent computed output.
#include "veltix/native/native.hpp"
#include "driver_support.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
using namespace veltix::caching::driver;

namespace {

vn::Globals G;

// A run entered as `pipe(...)` does not pass through the instance's `__call__` wrapper, so it gets no
// reset there. Outside that wrapper a run's start is recognised at the backbone instead: diffusers sets
// new timesteps on the scheduler at the start of every run, and a one-step run's successor would move
// the step counter past the schedule's end at its first call.
void start_run_if_new(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    py::object timesteps = self.attr(VN_NAME("pipe")).attr(VN_NAME("scheduler")).attr(VN_NAME("timesteps"));
    const bool seen = timesteps.is(self.attr(VN_NAME("_seen_timesteps")));
    if (!seen) self.attr(VN_NAME("_seen_timesteps")) = timesteps;
    if (vn::truthy(self.attr(VN_NAME("_in_pipe_call")))) return;

    bool new_run = !seen;
    if (!new_run && vn::truthy(self.attr(VN_NAME("is_first_step"))) && !self.attr(VN_NAME("previous_latent")).is_none()) {
        py::object step = self.attr(VN_NAME("step"));
        py::object next_step = step + py::int_(1);
        if (vn::compare(next_step, self.attr(VN_NAME("schedule")).attr(VN_NAME("num_steps")), Py_GE)) {
            py::object latent = vn::call_with(self.attr(VN_NAME("_extract_latent")), args.tuple(), kwargs.ptr());
            new_run = vn::truthy(vn::call_method(self, VN_NAME("_is_first_backbone_call_in_step"), latent));
        }
    }
    if (new_run)
        vn::call_method(self, VN_NAME("_reset"),
                        vn::call_with(self.attr(VN_NAME("_get_num_steps")), args.tuple(), kwargs.ptr()));
}

py::object wrapped_pipe_call(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    // The base class's own reset: a subclass's `_reset` first runs at the run's first backbone call.
    G[VN_NAME("StepDriver")].attr(VN_NAME("_reset"))(self, 1);
    py::object outer = self.attr(VN_NAME("_in_pipe_call"));
    self.attr(VN_NAME("_in_pipe_call")) = py::bool_(true);
    py::object result;
    try {
        result = vn::call_with(self.attr(VN_NAME("pipe_call")), args.tuple(), kwargs.ptr());
    } catch (py::error_already_set&) {
        self.attr(VN_NAME("_in_pipe_call")) = outer;
        throw;
    }
    self.attr(VN_NAME("_in_pipe_call")) = outer;
    return result;
}

}  // namespace

PYBIND11_MODULE(diffusers_driver, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("veltix.algorithms.caching.helper.step_driver", "StepDriver");
    mod.import("veltix.algorithms.caching.schedule.step_schedule", "StepSchedule");

    vn::Class(mod, "DiffusersDriver", py::make_tuple(base),
              "Cache driver of a diffusers pipeline: wraps the backbone's `forward` and the pipeline's `__call__`.")
        .def("__init__", {"self", "schedule", "cache", "pipe", "backbone"},
             [](py::handle self, py::handle schedule, py::handle cache, py::handle pipe, py::handle backbone) {
                 G[VN_NAME("StepDriver")].attr("__init__")(self, schedule, cache, backbone, "forward");
                 self.attr(VN_NAME("pipe")) = pipe;
                 self.attr(VN_NAME("return_tuple")) = py::bool_(true);
                 self.attr(VN_NAME("pipe_call")) = pipe.attr(VN_NAME("__call__"));
                 // Run-start bookkeeping for runs that bypass the `__call__` wrapper.
                 self.attr(VN_NAME("_seen_timesteps")) = py::none();
                 self.attr(VN_NAME("_in_pipe_call")) = py::bool_(false);
             })
        .def("disable", {"self"},
             [](py::handle self) {
                 if (vn::truthy(self.attr(VN_NAME("enabled"))))
                     vn::restore(self, self.attr(VN_NAME("pipe")), VN_NAME("__call__"));
                 G[VN_NAME("StepDriver")].attr(VN_NAME("disable"))(self);
             },
             "Put the pipeline's `__call__` and the backbone's `forward` back and reset the driver.")
        .def("enable", {"self"},
             [](py::handle self) {
                 if (!vn::truthy(self.attr(VN_NAME("enabled"))))
                     vn::install(self, self.attr(VN_NAME("pipe")), VN_NAME("__call__"),
                                 vn::bound(self, VN_NAME("_wrapped_pipe_call")));
                 G[VN_NAME("StepDriver")].attr(VN_NAME("enable"))(self);
             },
             "Install the wrappers of the pipeline's `__call__` and the backbone's `forward`.")
        .def("set_params", {"self", vn::varkw()},
             [](py::handle self, vn::Kwargs kwargs) {
                 vn::call_with(G[VN_NAME("StepDriver")].attr(VN_NAME("set_params")), py::make_tuple(self), kwargs.ptr());
             })
        .def("_get_num_steps", {"self", vn::varargs(), vn::varkw()},
             [](py::handle self, vn::Varargs, vn::Kwargs) -> long long {
                 return vn::length(self.attr(VN_NAME("pipe")).attr(VN_NAME("scheduler")).attr(VN_NAME("timesteps")));
             })
        .def("_unpack_noise_pred", {"self", "noise_pred"},
             [](py::handle self, py::handle noise_pred) { return unpack_output(self, noise_pred); })
        .def("_pack_noise_pred", {"self", "noise_pred"},
             [](py::handle self, py::handle noise_pred) {
                 return pack_output(self.attr(VN_NAME("return_tuple")), noise_pred);
             })
        .def("_wrapped_backbone_call", {"self", vn::varargs(), vn::varkw()},
             [](py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
                 start_run_if_new(self, args, kwargs);
                 return vn::call_with(G[VN_NAME("StepDriver")].attr(VN_NAME("_wrapped_backbone_call")),
                                      vn::concat(py::make_tuple(self), args.tuple()), kwargs.ptr());
             })
        .def("_wrapped_pipe_call", {"self", vn::varargs(), vn::varkw()},
             [](py::handle self, vn::Varargs args, vn::Kwargs kwargs) { return wrapped_pipe_call(self, args, kwargs); },
             "Reset the driver for a new run, then run the saved pipeline call.")
        .finish();
}
