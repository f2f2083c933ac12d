// MidpointDriver: the diffusers cache driver for the "midpoint" cache mode. A compute step after step 0
// runs the backbone at the midpoint between itself and the last served step that reuses it: the latent
// is carried there by one flow-matching Euler step with the recorded scheduler inputs, the timestep is
// the mean of the two scheduler timesteps around the midpoint, and the slot's cache mode stores the
// result under the fractional midpoint step and interpolates the current step from it. The scheduler's
// `step` is wrapped to record its inputs.
#include <cmath>
#include <utility>

#include "veltix/native/native.hpp"
#include "driver_support.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
using namespace veltix::caching::driver;

namespace {

// Holds the names the functions below look up at call time. The module init ties it to the module
// and fills it through the imports, so a name read here has to be imported or defined there first.
vn::Globals G;

constexpr const char* kNotFlowMatching =
    "The `midpoint` cache_mode was designed for the `FlowMatchEulerDiscreteScheduler`.It might not work as "
    "expected with other schedulers.";
constexpr const char* kNoModelOutput = "Model does not support midpoint caching.";
constexpr const char* kNoTimestep = "Timestep must be provided.";
constexpr const char* kTimestepRank = "Timestep that is passed to the backbone must be a scalar or a 1D tensor.";
constexpr const char* kSchedulerReplaced =
    "The pipeline's scheduler was replaced after the midpoint cache mode was applied, so the driver no longer sees "
    "its steps. Undo the smash (veltix.smash.unsmash(pipe)) and smash the pipeline again after changing the "
    "scheduler.";
// Divides a scheduler timestep when the caller passes its timestep on a unit scale: 750 becomes
// 0.75.
constexpr double kTimestepScale = 1000;

// The helpers hand back arguments of their own: the caller's dict is never changed.
py::dict own_copy(vn::Kwargs kwargs) { return vn::copy_dict(kwargs.dict()); }

// Mean of the entries of `values` around the fractional step, the upper entry first. The step is the
// caller's: its ceiling and floor are Python ints (math.ceil, math.floor), with their errors for NaN and
// the infinities.
py::object mean_around(py::object values, double step) {
    // A step of 2.5 averages entries 3 and 2. A whole step such as 3.0 reads entry 3 twice, so the
    // mean is that entry itself and no special case is needed.
    py::object upper = values[vn::exact_int(std::ceil(step))];
    py::object lower = values[vn::exact_int(std::floor(step))];
    return (upper + lower) / py::int_(2);
}

// The scheduler sees the guided prediction (B rows) while a batched classifier-free-guidance backbone
// sees 2B rows: repeat the prediction along the batch so that it lines up with the latent's rows.
py::object match_batch(py::object noise_pred, py::handle latent) {
    // A missing `shape` reads as None, and a shape of length zero has no batch row to compare.
    // Both cases return the prediction untouched.
    py::object latent_shape = py::getattr(latent, VN_NAME("shape"), py::none());
    py::object pred_shape = py::getattr(noise_pred, VN_NAME("shape"), py::none());
    if (latent_shape.is_none() || pred_shape.is_none() || vn::length(latent_shape) == 0 || vn::length(pred_shape) == 0)
        return noise_pred;
    // The shapes are the caller's objects: Python ints and Python's arithmetic (-2**63 % -1 traps in C++).
    py::int_ rows(latent_shape[py::int_(0)]);
    py::int_ pred_rows(pred_shape[py::int_(0)]);
    // The zero test has to come before the modulo, which would otherwise divide by zero. With 4
    // latent rows and 2 prediction rows the remainder is 0 and the prediction is repeated. With 3
    // and 2 the remainder is 1 and it goes back unchanged.
    if (rows.equal(pred_rows) || pred_rows.equal(py::int_(0)) || vn::truthy(vn::mod(rows, pred_rows))) return noise_pred;
    // One factor per dimension of the prediction: for 4 latent rows and a 2-row prediction with
    // four dimensions this becomes (2, 1, 1, 1), which repeats whole rows in order and leaves the
    // other dimensions alone.
    py::tuple repeats(vn::length(pred_shape));
    repeats[0] = vn::floordiv(rows, pred_rows);
    for (size_t i = 1; i < repeats.size(); ++i) repeats[i] = py::int_(1);
    return vn::call_with(noise_pred.attr(VN_NAME("repeat")), repeats, py::handle());
}

// Computes latent + v * (sigma_mid - sigma_now), where v is the mean of what the recorded
// scheduler inputs give for the current step and for the midpoint. It needs recorded inputs, which
// is why compute_step does not come here for step 0.
py::object extrapolate_middle_latent(py::handle self, py::handle latent, double middle_step) {
    py::object first_step = self.attr(VN_NAME("step"));
    py::object sigmas = self.attr(VN_NAME("scheduler")).attr(VN_NAME("sigmas"));
    py::object first_sigma = sigmas[first_step];
    // For middle step 5.5 this is the mean of sigmas[6] and sigmas[5], the same pairing
    // change_timestep uses for the timesteps, so the latent and the timestep describe the same
    // point.
    py::object middle_sigma = mean_around(sigmas, middle_step);
    py::object schedule = self.attr(VN_NAME("schedule"));
    py::object inputs = self.attr(VN_NAME("scheduler_cache"));
    // `copy` is read as an attribute, not called, and it is read again for the second lookup, so
    // each `get` is handed the result of its own read.
    py::object first_noise_pred = vn::call_method_kw(
        inputs, VN_NAME("get"), {}, {{VN_NAME("step"), first_step}, {VN_NAME("schedule"), schedule.attr(VN_NAME("copy"))}});
    py::object middle_noise_pred =
        vn::call_method_kw(inputs, VN_NAME("get"), {},
                           {{VN_NAME("step"), py::float_(middle_step)}, {VN_NAME("schedule"), schedule.attr(VN_NAME("copy"))}});
    // The two predictions are averaged before the batch is matched, so the repeat runs once.
    // Without it a 2-row prediction could not be added to a 4-row latent.
    py::object noise_pred = match_batch((first_noise_pred + middle_noise_pred) / py::int_(2), latent);
    py::object latent_obj = py::reinterpret_borrow<py::object>(latent);
    // The sign comes from the sigmas: going from 0.8 to 0.6 gives latent - 0.2 * v. When the
    // midpoint equals the current step the difference is zero and the latent keeps its value.
    return latent_obj + noise_pred * (middle_sigma - first_sigma);
}

// Takes the backbone call's arguments after `step`, so args[0] is the latent and args[1] the
// timestep. Whichever way the caller passed the timestep, by keyword or by position, is the way
// the new one is handed back.
py::tuple change_timestep(py::handle self, double step, vn::Varargs args, vn::Kwargs kwargs) {
    py::object timesteps = self.attr(VN_NAME("scheduler")).attr(VN_NAME("timesteps"));
    py::object compute_timestep = mean_around(timesteps, step);
    const bool by_keyword = kwargs.contains(VN_NAME("timestep"));
    // A positional timestep needs two entries because the latent comes first. The test also guards
    // the read of args[1] just below.
    if (!by_keyword && args.size() < 2) vn::raise(PyExc_ValueError, kNoTimestep);
    py::object timestep = py::reinterpret_borrow<py::object>(by_keyword ? kwargs.get(VN_NAME("timestep")) : args[1]);

    // The replacement takes the caller's dtype, so the backbone gets the kind of value it was
    // called with unless the division further down changes it.
    py::object dtype = timestep.attr(VN_NAME("dtype"));
    bool normalized = false;
    // Calling `size` without arguments yields the shape, so its length is the number of
    // dimensions: 0 for a scalar, 1 for one timestep per row.
    switch (vn::length(vn::call_method(timestep, VN_NAME("size")))) {
        case 0:
            compute_timestep = vn::call_method(compute_timestep, VN_NAME("to"), dtype);
            normalized = vn::compare(timestep, py::int_(1), Py_LE);
            break;
        case 1: {
            py::object n = timestep.attr(VN_NAME("shape"))[py::int_(0)];
            // The mean is a single value. Expanding it to n entries gives each row of the batch
            // the same midpoint timestep.
            compute_timestep = vn::call_method(vn::call_method(compute_timestep, VN_NAME("expand"), n), VN_NAME("to"), dtype);
            // The first entry decides the scale for the whole batch, which assumes that the rows
            // do not mix unit-scale and scheduler-scale timesteps.
            py::object head = timestep[py::int_(0)];
            normalized = vn::compare(head, py::int_(1), Py_LT);
            break;
        }
        default:
            vn::raise(PyExc_ValueError, kTimestepRank);
    }
    // The scheduler's timesteps are averaged on their own scale, so a caller passing 0.8 gets a
    // mean of 750 handed on as 0.75. A caller passing 800 gets 750.
    if (normalized) compute_timestep = compute_timestep / py::float_(kTimestepScale);

    py::dict new_kwargs = own_copy(kwargs);
    py::tuple new_args = args.tuple();
    if (by_keyword) {
        new_kwargs[VN_NAME("timestep")] = compute_timestep;
    } else {
        // Only the second position changes: (latent, t, prompt) becomes (latent, new t, prompt),
        // and whatever follows keeps its order.
        new_args = vn::concat(py::make_tuple(args[0], compute_timestep), vn::tail(new_args, 2));
    }
    return py::make_tuple(new_args, new_kwargs);
}

py::tuple change_latent(py::handle latent, vn::Varargs args, vn::Kwargs kwargs) {
    py::dict new_kwargs = own_copy(kwargs);
    py::tuple new_args = args.tuple();
    // The keyword is tested first. Without it the latent is taken to be the first positional
    // argument, which is dropped and replaced while the rest moves over unchanged.
    if (kwargs.contains(VN_NAME("hidden_states"))) {
        new_kwargs[VN_NAME("hidden_states")] = latent;
    } else {
        new_args = vn::concat(py::make_tuple(latent), vn::tail(new_args, 1));
    }
    return py::make_tuple(new_args, new_kwargs);
}

// `callable(*lead, *args, **kwargs)` for an (args, kwargs) pair handed back by a helper.
py::object call_with_pair(py::handle callable, py::tuple lead, py::tuple pair) {
    py::object args = pair[0];
    py::object kwargs = pair[1];
    return vn::call_with(callable, vn::concat(std::move(lead), args), kwargs);
}

// Returns the prediction for the current step, not the one at the midpoint. The backbone's
// midpoint output goes into the slot's cache mode, and the answer is read back from there.
py::object compute_step(py::handle self, py::handle latent, vn::Varargs args, vn::Kwargs kwargs) {
    // The scheduler inputs are recorded by the wrapper on the scheduler the driver was built with.
    py::object scheduler = self.attr(VN_NAME("pipe")).attr(VN_NAME("scheduler"));
    // Identity is tested, not equality: another scheduler of the same class would not carry this
    // driver's wrapper, so its inputs would be missing from `scheduler_cache`.
    if (!scheduler.is(self.attr(VN_NAME("scheduler"))))
        vn::raise(PyExc_ValueError, kSchedulerReplaced);
    py::object step = self.attr(VN_NAME("step"));
    // Step 0 has no earlier scheduler input to extrapolate from, so it is computed at its own
    // position. The function is taken from the base class, since looking it up on `self` would
    // lead back here.
    if (vn::compare(step, py::int_(0), Py_EQ))
        return vn::call_with(G[VN_NAME("DiffusersDriver")].attr(VN_NAME("_compute_step")),
                             vn::concat(py::make_tuple(self, latent), args.tuple()), kwargs.ptr());

    py::object schedule = self.attr(VN_NAME("schedule"));
    // The counter may be any int: the midpoint is Python's true division of the exact sum.
    py::object last_step = vn::call(G[VN_NAME("get_last_cache_step")], schedule, step);
    py::object middle = (last_step + step) / py::int_(2);
    // The Python object goes to the method calls and the cache mode; the double serves the ceiling
    // at the end.
    const double middle_step = vn::expect_float(middle, "middle_step");

    py::object middle_latent = vn::call_method(self, VN_NAME("_extrapolate_middle_latent"), latent, middle);
    py::object call = vn::call_with(self.attr(VN_NAME("_change_timestep")),
                                    vn::concat(py::make_tuple(middle), args.tuple()), kwargs.ptr());
    // The pair from `_change_timestep` is passed on with the midpoint latent in front, so both
    // replacements end up in one argument list and the caller's keyword dict stays as it was.
    call = call_with_pair(self.attr(VN_NAME("_change_latent")), py::make_tuple(middle_latent), call);
    py::object middle_noise_pred = call_with_pair(self.attr(VN_NAME("backbone_call")), py::tuple(), call);
    // Unpacking comes before the store, so the cache mode holds the bare prediction and not the
    // backbone's raw output.
    middle_noise_pred = vn::call_method(self, VN_NAME("_unpack_noise_pred"), middle_noise_pred);

    py::object modes = self.attr(VN_NAME("cache_list"));
    py::object mode = modes[self.attr(VN_NAME("cache_index"))];
    // The put has to precede the get: the current step is worked out from stored predictions, and
    // the new midpoint must be among them.
    vn::call_method_kw(mode, VN_NAME("put"), {}, {{VN_NAME("noise_pred"), middle_noise_pred}, {VN_NAME("step"), middle}});
    py::object noise_pred = vn::call_method_kw(
        mode, VN_NAME("get"), {},
        {{VN_NAME("step"), step}, {VN_NAME("latent"), latent}, {VN_NAME("schedule"), schedule.attr(VN_NAME("copy"))}});
    // Tells the scheduler wrapper when to record. For midpoint 5.5 this is 7, and the wrapper
    // files the input under 7 - 1 = 6, the first whole step at or after the midpoint.
    self.attr(VN_NAME("current_compute_step")) = vn::exact_int(std::ceil(middle_step)) + py::int_(1);
    return noise_pred;
}

py::object wrapped_scheduler_call(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    // Extraction runs on each scheduler call, recorded or not, so a call without a model output
    // raises before the scheduler has moved.
    py::object noise_pred = vn::call_with(self.attr(VN_NAME("_extract_noise_pred")), args.tuple(), kwargs.ptr());
    py::object step = self.attr(VN_NAME("step"));
    // One scheduler input is recorded per target set by compute_step. It is stored under the
    // counter minus one, and later extrapolations read these entries back through
    // extrapolate_middle_latent.
    if (vn::compare(step, self.attr(VN_NAME("current_compute_step")), Py_EQ))
        vn::call_method_kw(self.attr(VN_NAME("scheduler_cache")), VN_NAME("put"), {noise_pred},
                           {{VN_NAME("step"), step - py::int_(1)},
                            {VN_NAME("schedule"), self.attr(VN_NAME("schedule")).attr(VN_NAME("copy"))}});
    // The saved `step` gets the caller's arguments unchanged, and its result is returned as is, so
    // recording does not alter the sampling itself.
    return vn::call_with(self.attr(VN_NAME("scheduler_call")), args.tuple(), kwargs.ptr());
}

// Counted in Python ints: `step` and the schedule's `num_steps` may be any int.
py::object get_last_cache_step(py::handle schedule, vn::Int step) {
    py::object num_steps = schedule.attr(VN_NAME("num_steps"));
    vn::expect_int(num_steps, "num_steps");
    const py::int_ one(1);
    // The search starts after `step`, so the step's own entry is ignored. With 10 steps and the
    // next true entry at 8 the answer is 7; with no later true entry it is 9.
    for (py::object i = step.obj + one; vn::compare(i, num_steps, Py_LT); i = i + one)
        if (vn::truthy(schedule[i])) return i - one;
    return num_steps - one;
}

}  // namespace

PYBIND11_MODULE(midpoint_driver, m) {
    vn::Module mod(m, G);
    mod.import("diffusers", "FlowMatchEulerDiscreteScheduler");
    mod.import("velto.logging.logger", "velto_logger");
    py::object base = mod.import("veltix.algorithms.caching.helper.diffusers_driver", "DiffusersDriver");
    mod.import("veltix.algorithms.caching.mode.cache", "Cache");
    mod.import("veltix.algorithms.caching.schedule.step_schedule", "StepSchedule");
    mod.import("veltix.algorithms.caching.mode.midpoint", "MidpointCache");

    vn::Class(mod, "MidpointDriver", py::make_tuple(base),
              "Cache driver for the midpoint cache mode: compute steps run the backbone at the midpoint between "
              "themselves and the last served step that reuses them.")
        .def("__init__", {"self", "schedule", "cache", "pipe", "backbone"},
             [](py::handle self, py::handle schedule, py::handle cache, py::handle pipe, py::handle backbone) {
                 // The base constructor is called through the class because this `__init__`
                 // replaces it on the instance.
                 G[VN_NAME("DiffusersDriver")].attr("__init__")(self, schedule, cache, pipe, backbone);
                 py::object scheduler = pipe.attr(VN_NAME("scheduler"));
                 self.attr(VN_NAME("scheduler")) = scheduler;
                 // Taken before `enable` puts the wrapper in place. Read later, it could be the
                 // wrapper, which would then call itself.
                 self.attr(VN_NAME("scheduler_call")) = scheduler.attr(VN_NAME("step"));
                 // Kept apart from `cache_list`: this one holds what the scheduler was given,
                 // while the slots hold what the backbone predicted.
                 self.attr(VN_NAME("scheduler_cache")) = vn::call(G[VN_NAME("MidpointCache")]);
                 self.attr(VN_NAME("current_compute_step")) = py::int_(0);
                 // Another scheduler is accepted with a warning, and construction carries on.
                 if (!vn::isinstance(scheduler, G[VN_NAME("FlowMatchEulerDiscreteScheduler")])) vn::call_method(G[VN_NAME("velto_logger")], VN_NAME("warning"), py::str(kNotFlowMatching));
             })
        .def_weak_ref("scheduler", "The pipeline's scheduler when the driver was built (held weakly).")
        .def_weak_callable("scheduler_call", "That scheduler's `step` as it was when the driver was built.")
        .def("set_params", {"self", vn::varkw()},
             [](py::handle self, vn::Kwargs kwargs) { forward_settings(self, kwargs); },
             "Hand every keyword to the cache modes and the schedule.")
        .def("disable", {"self"},
             [](py::handle self) {
                 // The flag is read before the base method runs, because the base keeps it:
                 // nothing in this class writes `enabled`. Tested afterwards, the scheduler's
                 // `step` would stay wrapped.
                 if (vn::truthy(self.attr(VN_NAME("enabled"))))
                     vn::restore(self, self.attr(VN_NAME("scheduler")), VN_NAME("step"));
                 G[VN_NAME("DiffusersDriver")].attr(VN_NAME("disable"))(self);
             },
             "Put the scheduler's `step`, the pipeline's `__call__` and the backbone's `forward` back.")
        .def("enable", {"self"},
             [](py::handle self) {
                 // Tested before the base method for the same reason as in `disable`; it also
                 // keeps a second `enable` from wrapping the wrapper.
                 if (!vn::truthy(self.attr(VN_NAME("enabled"))))
                     vn::install(self, self.attr(VN_NAME("scheduler")), VN_NAME("step"),
                                 vn::bound(self, VN_NAME("_wrapped_scheduler_call")));
                 G[VN_NAME("DiffusersDriver")].attr(VN_NAME("enable"))(self);
             },
             "Install the wrappers of the scheduler's `step`, the pipeline's `__call__` and the backbone's `forward`.")
        .def("_wrapped_scheduler_call", {"self", vn::varargs(), vn::varkw()},
             [](py::handle self, vn::Varargs args, vn::Kwargs kwargs) { return wrapped_scheduler_call(self, args, kwargs); },
             "Record the scheduler input of the step after a compute step, then run the saved scheduler step.")
        .def("_extract_noise_pred", {"self", vn::varargs(), vn::varkw()},
             [](py::handle, vn::Varargs args, vn::Kwargs kwargs) -> py::object {
                 if (!args.empty()) return py::reinterpret_borrow<py::object>(args[0]);
                 // The test is for an absent keyword. A `model_output` passed as None is still a
                 // valid handle and is returned.
                 if (py::handle output = kwargs.get(VN_NAME("model_output")))
                     return py::reinterpret_borrow<py::object>(output);
                 vn::raise(PyExc_ValueError, kNoModelOutput);
             })
        .def("_reset", {"self", "num_steps"},
             [](py::handle self, long long num_steps) {
                 G[VN_NAME("DiffusersDriver")].attr(VN_NAME("_reset"))(self, num_steps);
                 // Both this target and the recorded inputs belong to one run. Left over, they
                 // would make the next run record at the wrong step or extrapolate from old
                 // predictions.
                 self.attr(VN_NAME("current_compute_step")) = py::int_(0);
                 vn::call_method(self.attr(VN_NAME("scheduler_cache")), VN_NAME("reset"));
             })
        .def("_compute_step", {"self", "latent", vn::varargs(), vn::varkw()},
             [](py::handle self, py::handle latent, vn::Varargs args, vn::Kwargs kwargs) {
                 return compute_step(self, latent, args, kwargs);
             })
        .def("_extrapolate_middle_latent", {"self", "latent", "middle_step"},
             [](py::handle self, py::handle latent, double middle_step) {
                 return extrapolate_middle_latent(self, latent, middle_step);
             },
             "The latent carried from the current step to `middle_step` by one flow-matching Euler step.")
        .def("_change_timestep", {"self", "step", vn::varargs(), vn::varkw()},
             [](py::handle self, double step, vn::Varargs args, vn::Kwargs kwargs) {
                 return change_timestep(self, step, args, kwargs);
             },
             "The backbone call's (args, kwargs) with the timestep of the fractional `step`.")
        .def("_change_latent", {"self", "latent", vn::varargs(), vn::varkw()},
             [](py::handle, py::handle latent, vn::Varargs args, vn::Kwargs kwargs) {
                 return change_latent(latent, args, kwargs);
             },
             "The backbone call's (args, kwargs) with the latent replaced.")
        .finish();

    mod.def("get_last_cache_step", {"schedule", "step"},
            [](py::handle schedule, vn::Int step) { return get_last_cache_step(schedule, step); },
            "The last served step before the next compute step after `step` (the run's last step if none follows).");
}
