// CustomDriver: the cache driver of pipelines that are not diffusers pipelines. The caller names the
// backbone method, the pipeline method, the pipeline keyword that carries the step count and the fixed
// number of backbone calls per step through `configure`; nothing is discovered or counted.
#include <string>

#include "veltix/native/native.hpp"
#include "driver_support.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
using namespace veltix::caching::driver;

namespace {

vn::Globals G;

constexpr const char* kStepArgumentHead = "The argument ";
constexpr const char* kStepArgumentTail = " was not found in the kwargs of the pipe call.";

// What the schedule's hooks see as the latent: a call without one (an empty tensor) has none, so that
// a schedule that needs latents refuses the model instead of measuring empty tensors.
py::object hook_latent(py::handle latent) {
    // A non-tensor latent passes through unchanged; only a tensor with zero elements becomes None.
    // `_extract_latent` returns an empty `Tensor()` when a call has neither a positional argument
    // nor `hidden_states`, so the hooks then receive None.
    const bool is_tensor = vn::isinstance(latent, G[VN_NAME("Tensor")]);
    if (is_tensor && !vn::truthy(vn::call_method(latent, VN_NAME("numel")))) return py::none();
    return py::reinterpret_borrow<py::object>(latent);
}

// Runs one backbone call: resets if a new run is due, lets the schedule adapt, computes the
// prediction or takes it from the cache, packs it and advances the counters. Both counters are
// written only at the end, so an exception from the backbone, a hook or a cache mode leaves the
// call slot and step where they were.
py::object wrapped_backbone_call(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    py::object n = vn::call_with(self.attr(VN_NAME("_get_num_steps")), args.tuple(), kwargs.ptr());
    {
        py::object planned = self.attr(VN_NAME("schedule")).attr(VN_NAME("num_steps"));
        // A reset is due when the planned steps are used up or the run's step count changed. With
        // 4 planned steps, the call that arrives with `step` at 4 starts over. Schedule, step and
        // slot are read only below this point, so they show what the reset left.
        if (vn::compare(self.attr(VN_NAME("step")), planned, Py_GE) || n.not_equal(planned)) vn::call_method(self, VN_NAME("_reset"), n);
    }
    py::object latent = vn::call_with(self.attr(VN_NAME("_extract_latent")), args.tuple(), kwargs.ptr());
    py::object schedule = self.attr(VN_NAME("schedule"));
    // Read once and used throughout: the hooks, the cache and the final increment all work from
    // this same step.
    py::object step = self.attr(VN_NAME("step"));
    // The call slot is an exact int of any size: a caller's `cache_list` may take any key.
    const bool first = vn::get_int(self, VN_NAME("cache_index")) == 0;
    // The slot picks the cache mode, so each backbone call within a step has its own entry in
    // `cache_list`.
    py::object index = self.attr(VN_NAME("cache_index"));
    py::object seen_latent = first ? hook_latent(latent) : py::object(py::none());
    // Must come before `schedule[step]` is read, so that the hook can still change whether this
    // step is computed. It runs for slot 0 only, once per step rather than once per backbone call.
    if (first)
        vn::call_method_kw(schedule, VN_NAME("adapt_before_step"), {},
                           {{VN_NAME("step"), step}, {VN_NAME("latent"), seen_latent}});

    py::object modes = self.attr(VN_NAME("cache_list"));
    py::object noise_pred;
    py::object entry = schedule[step];
    // A truthy entry means compute. The bare prediction is stored, after unpacking has recorded
    // whether the backbone returned a tuple.
    if (vn::truthy(entry)) {
        py::object raw = vn::call_with(self.attr(VN_NAME("backbone_call")), args.tuple(), kwargs.ptr());
        noise_pred = vn::call_method(self, VN_NAME("_unpack_noise_pred"), raw);
        // The cache mode gets the latent as extracted, possibly an empty tensor, not the None that
        // the hooks see.
        vn::call_method_kw(modes[index], VN_NAME("put"), {},
                           {{VN_NAME("noise_pred"), noise_pred},
                            {VN_NAME("step"), step},
                            {VN_NAME("schedule"), schedule.attr(VN_NAME("copy"))},
                            {VN_NAME("latent"), latent}});
    } else {
        // The backbone does not run here and `return_tuple` is not updated, so packing below uses
        // the form of the last computed output.
        noise_pred = vn::call_method_kw(
            modes[index], VN_NAME("get"), {},
            {{VN_NAME("step"), step}, {VN_NAME("latent"), latent}, {VN_NAME("schedule"), schedule.attr(VN_NAME("copy"))}});
    }
    // Runs for computed and cached predictions alike, and sees the prediction before it is packed.
    if (first)
        vn::call_method_kw(schedule, VN_NAME("adapt_after_step"), {},
                           {{VN_NAME("step"), step}, {VN_NAME("latent"), seen_latent}, {VN_NAME("noise_pred"), noise_pred}});
    py::object result = vn::call_method(self, VN_NAME("_pack_noise_pred"), noise_pred);

    // Both counters are attributes anyone can set: Python's modulo on Python ints, exact at any size, and
    // the interpreter's ZeroDivisionError for no calls per step.
    vn::get_int(self, VN_NAME("num_backbone_calls"));
    // With 2 calls per step, slot 0 goes to 1 and the step stays; slot 1 goes to 2 mod 2 = 0 and
    // the step advances. With 1 call per step the slot stays 0 and every call advances the step.
    py::object next = vn::mod(index + py::int_(1), self.attr(VN_NAME("num_backbone_calls")));
    self.attr(VN_NAME("cache_index")) = next;
    if (vn::compare(next, py::int_(0), Py_EQ)) self.attr(VN_NAME("step")) = step + py::int_(1);
    return result;
}

py::object wrapped_pipe_call(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    vn::rejoin(self);  // a backbone wrapper that a removed hook took out of the call path goes back in
    // Calls the base class's `_reset` directly, so a subclass override is bypassed here. The run's
    // real count is applied at the first backbone call, if it differs from the schedule's.
    G[VN_NAME("StepDriver")].attr(VN_NAME("_reset"))(self, 1);
    py::object name = self.attr(VN_NAME("step_argument"));
    // Only keywords are searched: a step count passed by position raises the ValueError below,
    // even though the pipeline itself might accept it.
    py::handle num_steps = kwargs.get(name);
    if (!num_steps) vn::raise(PyExc_ValueError, kStepArgumentHead + vn::str_of(name) + kStepArgumentTail);
    // Stored before the pipeline runs, because the backbone calls inside it read the count through
    // `_get_num_steps`.
    self.attr(VN_NAME("pipe_num_steps")) = num_steps;
    return vn::call_with(self.attr(VN_NAME("pipe_call")), args.tuple(), kwargs.ptr());
}

void configure(py::handle self, py::handle backbone, const std::string& backbone_call_method, py::handle pipe,
               const std::string& pipe_call_method, const std::string& step_argument, vn::Int calls_per_step) {
    self.attr(VN_NAME("pipe")) = pipe;
    self.attr(VN_NAME("pipe_call_method")) = py::str(pipe_call_method);
    // Taken before `enable` installs the wrapper, since `_wrapped_pipe_call` goes on to call what
    // is saved here.
    self.attr(VN_NAME("pipe_call")) = pipe.attr(pipe_call_method.c_str());
    self.attr(VN_NAME("step_argument")) = py::str(step_argument);
    self.attr(VN_NAME("num_backbone_calls")) = calls_per_step.obj;  // as given, of any size
    // The base is initialised here rather than in `__init__`, because the backbone and its method
    // name are known only now.
    G[VN_NAME("StepDriver")].attr("__init__")(self, self.attr(VN_NAME("schedule")), self.attr(VN_NAME("cache")),
                                              backbone, backbone_call_method);
    // Must precede `enable`, which returns without doing anything while this is false.
    self.attr(VN_NAME("configured")) = py::bool_(true);
    vn::call_method(self, VN_NAME("enable"));
}

}  // namespace

PYBIND11_MODULE(custom_driver, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("veltix.algorithms.caching.helper.step_driver", "StepDriver");
    mod.import("veltix.algorithms.caching.schedule.step_schedule", "StepSchedule");
    mod.import("torch", "Tensor");

    vn::Class(mod, "CustomDriver", py::make_tuple(base),
              "Cache driver of a pipeline that is not a diffusers pipeline; the caller names its parts through "
              "`configure`.")
        .def("__init__", {"self", "schedule", "cache"},
             [](py::handle self, py::handle schedule, py::handle cache) {
                 self.attr(VN_NAME("schedule")) = schedule;
                 self.attr(VN_NAME("cache")) = cache;
                 self.attr(VN_NAME("configured")) = py::bool_(false);
                 self.attr(VN_NAME("enabled")) = py::bool_(false);
                 // Gives `_get_num_steps` an integer to return if the backbone is called before
                 // any wrapped pipeline call.
                 self.attr(VN_NAME("pipe_num_steps")) = py::int_(1);
             })
        .def("configure",
             {"self", "backbone", "backbone_call_method", "pipe", "pipe_call_method", "step_argument",
              vn::opt("num_backbone_calls_per_step", 1)},
             [](py::handle self, py::handle backbone, std::string backbone_call_method, py::handle pipe,
                std::string pipe_call_method, std::string step_argument, vn::Int num_backbone_calls_per_step) {
                 configure(self, backbone, backbone_call_method, pipe, pipe_call_method, step_argument,
                           num_backbone_calls_per_step);
             },
             "Name the backbone and pipeline methods to wrap, the step-count keyword and the backbone calls per "
             "step; then enable the driver.")
        .def_anchor("pipe", "The configured pipeline (held weakly: it holds the driver through its wrapper; the wrappers go with it).")
        .def_weak_callable("pipe_call", "The pipeline's call method as it was when the driver was configured.")
        .def("enable", {"self"},
             [](py::handle self) {
                 // Before `configure` there is no pipeline or method name to wrap, so enabling is
                 // silently ignored.
                 if (!vn::truthy(self.attr(VN_NAME("configured")))) return;
                 // Keeps a repeated `enable` from installing the pipeline wrapper twice. The flag
                 // is read before the base's `enable` runs, which takes care of the backbone.
                 if (!vn::truthy(self.attr(VN_NAME("enabled"))))
                     vn::install(self, self.attr(VN_NAME("pipe")), self.attr(VN_NAME("pipe_call_method")),
                                 vn::bound(self, VN_NAME("_wrapped_pipe_call")));
                 G[VN_NAME("StepDriver")].attr(VN_NAME("enable"))(self);
             })
        .def("disable", {"self"},
             [](py::handle self) {
                 // On a driver that was never configured the flag is false, so the missing `pipe`
                 // is not read.
                 if (vn::truthy(self.attr(VN_NAME("enabled"))))
                     vn::restore(self, self.attr(VN_NAME("pipe")), self.attr(VN_NAME("pipe_call_method")));
                 G[VN_NAME("StepDriver")].attr(VN_NAME("disable"))(self);
             })
        .def("_wrapped_backbone_call", {"self", vn::varargs(), vn::varkw()},
             [](py::handle self, vn::Varargs args, vn::Kwargs kwargs) { return wrapped_backbone_call(self, args, kwargs); })
        .def("_wrapped_pipe_call", {"self", vn::varargs(), vn::varkw()},
             [](py::handle self, vn::Varargs args, vn::Kwargs kwargs) { return wrapped_pipe_call(self, args, kwargs); })
        .def("_get_num_steps", {"self", vn::varargs(), vn::varkw()},
             [](py::handle self, vn::Varargs, vn::Kwargs) {
                 py::object n = self.attr(VN_NAME("pipe_num_steps"));
                 // `_wrapped_pipe_call` stores the caller's value unchecked, so its type is
                 // checked here.
                 vn::check_int_result(n, "CustomDriver._get_num_steps");
                 return n;
             })
        .def("_unpack_noise_pred", {"self", "noise_pred"},
             [](py::handle self, py::handle noise_pred) { return unpack_output(self, noise_pred); })
        .def("_pack_noise_pred", {"self", "noise_pred"},
             [](py::handle self, py::handle noise_pred) {
                 // A served call before any computed one keeps the bare form.
                 return pack_output(py::getattr(self, VN_NAME("return_tuple"), py::bool_(false)), noise_pred);
             })
        .def("_extract_latent", {"self", vn::varargs(), vn::varkw()},
             [](py::handle, vn::Varargs args, vn::Kwargs kwargs) -> py::object {
                 // The first positional argument wins over `hidden_states`, whatever its type.
                 if (!args.empty()) return py::reinterpret_borrow<py::object>(args[0]);
                 if (py::handle latent = kwargs.get(VN_NAME("hidden_states")))
                     return py::reinterpret_borrow<py::object>(latent);
                 return vn::call(G[VN_NAME("Tensor")]);
             })
        .finish();
}
