// Resampler: runs a pipeline's denoising steps at the scale factors of a stage schedule. It replaces the
// pipeline's call entry, the denoiser's `forward` and the scheduler's `step` (and, on top of step caching,
// the `rescale` of the cache driver's schedule) with its own bound methods; everything that depends on the
// pipeline family is the adapter's work. The arithmetic assumes a flow-matching scheduler whose timesteps
// are sigma * 1000: x_t = (1 - sigma) * x0 + sigma * noise, and the denoiser predicts noise - x0.
//
// Where a run starts. A run entered through the pipeline's `__call__` attribute (the smashed model, the
// host) starts in `_wrapped_pipe_call`, with the call's arguments. A run entered as `pipe(...)` does not
// pass there: Python looks `__call__` up on the class. Such a run is seen when the pipeline prepares its
// own latents (the resampler also wraps `prepare_latents`, whose arguments carry the run's geometry and
// generator) and starts at its first denoiser call, where the scheduler holds the run's step count.
#include <algorithm>
#include <string>

#include "pipeline_adapter/adapter_common.hpp"
#include "veltix/helper_stack.hpp"
#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;

namespace {

vn::Globals G;

constexpr const char* kMidpointRefused =
    "Resampling cannot run on top of the midpoint cache mode: the midpoint driver's recorded scheduler "
    "inputs do not survive a change of resolution. Choose another cache mode.";
constexpr const char* kUnseenRun =
    "Resampling could not see where this run started: the pipeline reached its denoiser without passing "
    "through its call entry or its own `prepare_latents`. Call the smashed model, or `pipe.__call__(...)`, "
    "instead of `pipe(...)`.";
constexpr const char* kSharedTransformer =
    "This transformer carries the resampling wrappers of a smashed pipeline, but this run did not start in that "
    "pipeline: a run of another pipeline sharing the transformer (built from the smashed pipeline's `components`, "
    "or with `from_pipe`), or a direct call of the transformer, cannot be resampled. Run the smashed pipeline "
    "itself, or undo its smash with veltix.smash.unsmash(smashed_pipe) to run the transformer plain (or give this "
    "pipeline its own copy of the transformer).";
constexpr const char* kCallArgumentsHead = "Resampling needs ";
constexpr const char* kCallArgumentsTail =
    ", which only the pipeline's call entry sees, and a run entered as `pipe(...)` does not pass through it "
    "(Python looks `__call__` up on the class). Call the smashed model, or `pipe.__call__(...)`, instead.";
constexpr const char* kGeometryKeys[] = {"height", "width", "num_frames", "num_inference_steps"};
constexpr const char* kGeometryDefaults[] = {"default_height", "default_width", "default_num_frames",
                                             "default_num_inference_steps"};

long long current_step(py::handle self) { return vn::expect_int(self.attr(VN_NAME("step")), "step"); }

py::object item(py::handle container, long long idx) { return vn::getitem(container, idx); }

py::object timestep_at(py::handle self, long long offset) {
    py::object timesteps = self.attr(VN_NAME("scheduler")).attr(VN_NAME("timesteps"));
    return item(timesteps, current_step(self) + offset);
}

// The default that the pipeline's call method declares for `name`; `fallback` when it declares none
// (or no such parameter), and also when the declared default tests false if `falsy_too`.
py::object declared_default(py::handle parameters, const char* name, py::object fallback, bool falsy_too) {
    py::str key(name);
    if (!vn::contains(parameters, key)) return fallback;
    py::object value = parameters[key].attr("default");
    if (value.is(G[VN_NAME("inspect")].attr("Parameter").attr("empty"))) return fallback;
    if (falsy_too && !vn::truthy(value)) return fallback;
    return value;
}

// The call's arguments bound to the parameters of the pipeline class's call method, so that values given
// by position are seen too; None when they do not bind (the pipeline itself then reports the error).
py::object bind_call(py::handle self, vn::Varargs args, const py::dict& kwargs) {
    py::object signature = self.attr(VN_NAME("_call_signature"));
    py::tuple positional(args.size() + 1);
    positional[0] = self.attr(VN_NAME("pipe"));
    for (Py_ssize_t i = 0; i < args.size(); ++i) positional[i + 1] = args[i];
    try {
        return vn::call_with(signature.attr(VN_NAME("bind")), positional, kwargs).attr(VN_NAME("arguments"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return py::none();
    }
}

// The value of the call argument `key`: given by keyword, else bound by position; empty when not passed.
py::object call_argument(py::handle self, const py::dict& kwargs, py::handle bound, py::handle key) {
    if (py::object given = vn::dict_get(kwargs, key)) return given;
    if (bound.is_none()) return py::object();
    py::object parameters = self.attr(VN_NAME("_call_signature")).attr(VN_NAME("parameters"));
    if (!vn::contains(parameters, key)) return py::object();
    // *args and **kwargs parameters of the same name are not values of the argument.
    py::object kind = parameters[key].attr("kind");
    py::object parameter_type = G[VN_NAME("inspect")].attr("Parameter");
    if (kind.equal(parameter_type.attr("VAR_POSITIONAL")) || kind.equal(parameter_type.attr("VAR_KEYWORD")))
        return py::object();
    return vn::dict_get(bound, key);  // `arguments` is a dict
}

// How many steps the stage schedule has been reset to; 0 before its first reset.
long long stage_steps(py::handle stage_schedule) {
    if (!vn::hasattr(stage_schedule, VN_NAME("num_steps"))) return 0;
    py::object n = stage_schedule.attr(VN_NAME("num_steps"));
    return n.is_none() ? 0 : vn::expect_int(n, "num_steps");
}

// ---------------------------------------------------------------------------------------------
// Run starts (see the top of the file)

// `_in_pipe_call`: a run entered through `_wrapped_pipe_call` is under way. `_in_adapter_call`: the
// adapter is at work inside a wrapper (its own `prepare_latents` calls are not a new run's). `_pending_run`:
// (arguments, generator, random state) of the pipeline's latent preparation for a run entered as
// `pipe(...)`, until its first denoiser call. `_run_timesteps`: the scheduler's timesteps as the run in
// progress last left them.
void init_run_tracking(py::handle self) {
    vn::set_bool(self, VN_ATTR("_in_pipe_call"), false);
    vn::set_bool(self, VN_ATTR("_in_adapter_call"), false);
    vn::set(self, VN_ATTR("_pending_run"), py::none());
    vn::set(self, VN_ATTR("_run_timesteps"), py::none());
}

// Runs `body` with the flag `name` set, putting its value back however `body` ends.
template <class F>
void flagged(py::handle self, vn::AttrName& name, F&& body) {
    py::object outer = vn::get(self, name);
    vn::set_bool(self, name, true);
    try {
        body();
    } catch (...) {
        vn::set(self, name, outer);
        throw;
    }
    vn::set(self, name, outer);
}

// The caller's random state that the pipeline's own latent preparation draws from: its generators, or
// torch's global generators when it has none. A list of (setter, state) that `restore_random` applies.
py::list random_snapshot(py::handle generator) {
    py::object torch = G[VN_NAME("torch")];
    py::list snapshot;
    if (generator.is_none()) {
        py::object random = torch.attr(VN_NAME("random"));
        snapshot.append(py::make_tuple(random.attr(VN_NAME("set_rng_state")), vn::call(random.attr(VN_NAME("get_rng_state")))));
        py::object cuda = torch.attr(VN_NAME("cuda"));
        if (vn::truthy(vn::call(cuda.attr(VN_NAME("is_initialized")))))
            snapshot.append(py::make_tuple(cuda.attr(VN_NAME("set_rng_state_all")), vn::call(cuda.attr(VN_NAME("get_rng_state_all")))));
        return snapshot;
    }
    // One generator, or a list of them (one per image).
    const bool several = py::isinstance<py::list>(generator) || py::isinstance<py::tuple>(generator);
    py::object generators = several ? py::reinterpret_borrow<py::object>(generator) : py::make_tuple(generator);
    for (py::handle g : generators)
        if (vn::isinstance(g, torch.attr(VN_NAME("Generator"))))
            snapshot.append(py::make_tuple(g.attr(VN_NAME("set_state")), vn::call_method(g, VN_NAME("get_state"))));
    return snapshot;
}

void restore_random(py::handle snapshot) {
    for (py::handle entry : snapshot) {
        py::tuple setter_and_state = vn::unpack(entry, 2);
        vn::call(setter_and_state[0], setter_and_state[1]);
    }
}

// The pipeline's `prepare_latents` as it was before this resampler wrapped it.
py::object prepare_latents_original(py::handle self) {
    return vn::original(self, self.attr(VN_NAME("pipe")), VN_NAME("prepare_latents"));
}

// The parts the resampler wraps must still be the pipeline's: a scheduler or transformer put in after the
// smash carries none of its wrappers, and a run would silently differ (or fail) instead of being resampled.
void refuse_replaced_parts(py::handle self) {
    va::refuse_replaced_parts(self.attr(VN_NAME("pipe")), "resampling",
                              {{"transformer", self.attr(VN_NAME("backbone"))},
                               {"scheduler", self.attr(VN_NAME("scheduler"))}});
}

// The first latent is drawn for one image or video: a call that makes more (several prompts, several outputs
// per prompt) is refused at the pipeline's latent preparation, before anything is drawn.
void refuse_batches(py::handle arguments) {
    py::object batch_size = vn::dict_get(arguments, VN_NAME("batch_size"));
    if (!batch_size || !vn::is_int(batch_size) || vn::compare(batch_size, py::int_(1), Py_LE)) return;
    const char* what = vn::contains(arguments, VN_NAME("num_frames")) ? "video" : "image";
    veltix::resampling::refuse_outputs(what, vn::str_of(batch_size));
}

// The arguments of a `prepare_latents` call bound by name to the pipeline class's method (defaults
// included), or None when they do not bind (the method itself then reports it).
py::object bind_prepare_latents(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    py::object pipe = self.attr(VN_NAME("pipe"));
    py::object method = py::type::handle_of(pipe).attr(VN_NAME("prepare_latents"));
    py::object signature = vn::call(G[VN_NAME("inspect")].attr(VN_NAME("signature")), method);
    py::object bound;
    try {
        bound = vn::call_with(signature.attr(VN_NAME("bind")), vn::concat(py::make_tuple(pipe), args.tuple()), kwargs.dict());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return py::none();
    }
    vn::call_method(bound, VN_NAME("apply_defaults"));
    return bound.attr(VN_NAME("arguments"));  // a dict
}

// Asks the adapter to refuse every scale factor of the run that its geometry cannot serve, once each, in
// the order the run reaches them: before anything of the run is drawn.
void check_stages(py::handle self) {
    py::object stage_schedule = self.attr(VN_NAME("stage_schedule"));
    py::object adapter = self.attr(VN_NAME("pipeline_adapter"));
    py::list seen;
    const long long n = stage_steps(stage_schedule);
    for (long long i = 0; i < n; ++i) {
        py::object scale_factor = vn::getitem(stage_schedule, i);
        if (vn::contains(seen, scale_factor)) continue;
        seen.append(scale_factor);
        vn::call_method(adapter, VN_NAME("_check_stage"), scale_factor);
    }
}

// Starts a run entered as `pipe(...)` at its first denoiser call, from what its latent preparation showed;
// the step count is the scheduler's, as the cache drivers take it. Refused (the adapter needs more of the
// call than that, or a stage is too small), the caller's random state goes back to what it was before the
// pipeline drew its own latents.
void start_seen_run(py::handle self, py::handle pending) {
    vn::set(self, VN_ATTR("_pending_run"), py::none());
    py::tuple run = vn::unpack(pending, 3);  // arguments, generator, random state
    py::object arguments = run[0];
    try {
        py::object adapter = self.attr(VN_NAME("pipeline_adapter"));
        py::object needs = vn::call_method(adapter, VN_NAME("_unseen_call_arguments"), arguments);
        if (!needs.is_none()) vn::raise(PyExc_ValueError, kCallArgumentsHead + vn::str_of(needs) + kCallArgumentsTail);
        py::object n = py::int_(vn::length(self.attr(VN_NAME("scheduler")).attr(VN_NAME("timesteps"))));
        vn::set(self, VN_ATTR("step"), 0LL);
        vn::set(self, VN_ATTR("generator"), run[1]);
        py::dict geometry;
        for (const char* key : {"height", "width", "num_frames"}) {
            py::object value = vn::dict_get(arguments, py::str(key));
            geometry[key] = value ? value : py::object(py::none());
        }
        geometry["num_inference_steps"] = n;
        vn::call_with(adapter.attr(VN_NAME("reset")), py::tuple(), geometry);
        vn::call_method(self.attr(VN_NAME("stage_schedule")), VN_NAME("reset"), n);
        vn::call_method(adapter, VN_NAME("_take_pipeline_geometry"), arguments);
        check_stages(self);
    } catch (...) {
        restore_random(run[2]);
        throw;
    }
}

// At every denoiser call: the run this call belongs to must be one whose start was seen, never a stale one.
void follow_run(py::handle self) {
    if (vn::truthy(vn::get(self, VN_ATTR("_in_pipe_call")))) return;
    py::object pending = vn::get(self, VN_ATTR("_pending_run"));
    if (!pending.is_none()) return start_seen_run(self, pending);
    py::object seen = vn::get(self, VN_ATTR("_run_timesteps"));
    py::object timesteps = self.attr(VN_NAME("scheduler")).attr(VN_NAME("timesteps"));
    const bool retimed = !seen.is_none() && !timesteps.is(seen);
    if (retimed || current_step(self) >= stage_steps(self.attr(VN_NAME("stage_schedule")))) {
        // A run of this pipeline was checked where it started; one not seen there may be on a replaced part.
        refuse_replaced_parts(self);
        // With the pipeline's latent preparation watched, a run of this pipeline would have been seen there:
        // the denoiser is being run by someone else.
        py::object watch = vn::active_patch(self.attr(VN_NAME("pipe")), VN_NAME("prepare_latents"));
        bool watched = false;
        for (py::handle patch : py::getattr(self, VN_NAME("_patches"), py::list())) watched = watched || patch.is(watch);
        vn::raise(PyExc_ValueError, watched ? kSharedTransformer : kUnseenRun);
    }
}

// The pipeline's own latent preparation: a run's true geometry. Inside a run entered through the call
// entry the stages are checked against it before anything is drawn; otherwise it marks a run entered as
// `pipe(...)`, which starts (or is refused) at its first denoiser call: a call made outside any run
// (an adapter operation tried on its own) leaves nothing but that mark.
py::object wrapped_prepare_latents(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    py::object original = prepare_latents_original(self);
    if (vn::truthy(vn::get(self, VN_ATTR("_in_adapter_call")))) return vn::call_with(original, {}, args, kwargs);
    refuse_replaced_parts(self);
    vn::rejoin(self);  // a wrapper that a removed hook took out of the call path goes back in
    py::object arguments = bind_prepare_latents(self, args, kwargs);
    if (!arguments.is_none()) {
        refuse_batches(arguments);
        py::object adapter = self.attr(VN_NAME("pipeline_adapter"));
        if (vn::truthy(vn::get(self, VN_ATTR("_in_pipe_call")))) {
            vn::call_method(adapter, VN_NAME("_take_pipeline_geometry"), arguments);
            check_stages(self);
        } else {
            py::object generator = vn::dict_get(arguments, VN_NAME("generator"));
            if (!generator) generator = py::none();
            vn::set(self, VN_ATTR("_pending_run"), py::make_tuple(arguments, generator, random_snapshot(generator)));
        }
    }
    return vn::call_with(original, {}, args, kwargs);
}

// After the adapter re-timed the scheduler inside a run: the new timesteps are the run's own. A cache
// driver underneath that follows runs entered as `pipe(...)` by their timesteps is told so too, or it would
// take them for a new run.
void keep_run_timesteps(py::handle self, bool tell_driver) {
    py::object timesteps = self.attr(VN_NAME("scheduler")).attr(VN_NAME("timesteps"));
    vn::set(self, VN_ATTR("_run_timesteps"), timesteps);
    if (!tell_driver || !vn::truthy(self.attr(VN_NAME("use_caching")))) return;
    py::object driver = self.attr(VN_NAME("pipe")).attr(VN_NAME("step_driver"));
    if (vn::hasattr(driver, VN_NAME("_seen_timesteps"))) vn::set(driver, VN_NAME("_seen_timesteps"), timesteps);
}

// ---------------------------------------------------------------------------------------------

void init(py::handle self, py::handle pipe, py::handle stage_schedule, py::handle pipeline_adapter) {
    self.attr(VN_NAME("pipe")) = pipe;
    self.attr(VN_NAME("stage_schedule")) = stage_schedule;
    self.attr(VN_NAME("pipeline_adapter")) = pipeline_adapter;
    // The originals, as the objects hold them now (another helper's wrappers included).
    py::object backbone = pipe.attr(VN_NAME("transformer"));
    self.attr(VN_NAME("backbone")) = backbone;
    self.attr(VN_NAME("backbone_call")) = backbone.attr(VN_NAME("forward"));
    self.attr(VN_NAME("pipe_call")) = pipe.attr(VN_NAME("__call__"));
    py::object scheduler = pipe.attr(VN_NAME("scheduler"));
    self.attr(VN_NAME("scheduler")) = scheduler;
    self.attr(VN_NAME("scheduler_step")) = scheduler.attr(VN_NAME("step"));
    const bool use_caching = vn::hasattr(pipe, VN_NAME("step_driver"));
    if (use_caching) {
        py::object driver = pipe.attr(VN_NAME("step_driver"));
        if (vn::hasattr(driver, VN_NAME("scheduler_cache")))
            vn::raise(PyExc_ValueError, kMidpointRefused);
        self.attr(VN_NAME("rescale")) = driver.attr(VN_NAME("schedule")).attr(VN_NAME("rescale"));
    }
    self.attr(VN_NAME("use_caching")) = py::bool_(use_caching);

    // Defaults of the call method declared on the class: the instance's `__call__` may already
    // be another helper's wrapper.
    py::object signature = G[VN_NAME("inspect")].attr("signature")(
        py::handle(reinterpret_cast<PyObject*>(Py_TYPE(pipe.ptr()))).attr(VN_NAME("__call__")));
    py::object parameters = signature.attr(VN_NAME("parameters"));
    self.attr(VN_NAME("default_height")) = declared_default(parameters, "height", py::int_(1024), true);
    self.attr(VN_NAME("default_width")) = declared_default(parameters, "width", py::int_(1024), true);
    self.attr(VN_NAME("default_num_inference_steps")) =
        declared_default(parameters, "num_inference_steps", py::int_(50), true);
    self.attr(VN_NAME("default_num_frames")) = declared_default(parameters, "num_frames", py::none(), false);
    self.attr(VN_NAME("_call_signature")) = signature;
    self.attr(VN_NAME("generator")) = py::none();
    self.attr(VN_NAME("step")) = py::int_(0);
    self.attr(VN_NAME("enabled")) = py::bool_(false);
    init_run_tracking(self);
}

void set_params(py::handle self, vn::Kwargs kwargs) {
    py::dict given = kwargs.dict();
    vn::call_with(self.attr(VN_NAME("stage_schedule")).attr(VN_NAME("set_params")), py::tuple(), given);
    vn::call_with(self.attr(VN_NAME("pipeline_adapter")).attr(VN_NAME("set_params")), py::tuple(), given);
}

void wrapped_rescale(py::handle self, long long num_steps, vn::Kwargs kwargs) {
    vn::call_with(self.attr(VN_NAME("rescale")), py::make_tuple(num_steps), kwargs.dict());
    py::object driver_schedule =
        self.attr(VN_NAME("pipe")).attr(VN_NAME("step_driver")).attr(VN_NAME("schedule"));
    const long long n = vn::expect_int(driver_schedule.attr(VN_NAME("num_steps")), "num_steps");
    py::object stage_schedule = self.attr(VN_NAME("stage_schedule"));
    // Only the steps that both lists have: the driver's own resets (to 42 on disable, before the
    // first run) do not match the stage schedule's run.
    const long long last = std::min(vn::sat_sub(n, 1), stage_steps(stage_schedule));
    py::object entries = driver_schedule.attr(VN_NAME("schedule"));
    py::int_ compute(1);
    for (long long i = 0; i < last; ++i) {
        if (!vn::truthy(vn::call_method(stage_schedule, VN_NAME("is_stage_change"), py::int_(i)))) continue;
        py::int_ next(i + 1);
        vn::setitem(entries, next, compute);
    }
}

py::object wrapped_pipe_call(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    refuse_replaced_parts(self);
    vn::rejoin(self);
    self.attr(VN_NAME("step")) = py::int_(0);
    py::dict given = kwargs.dict();
    py::object bound = bind_call(self, args, given);
    py::dict call_kwargs = vn::copy_dict(given);
    for (int i = 0; i < 4; ++i) {
        py::str key(kGeometryKeys[i]);
        py::object value = call_argument(self, given, bound, key);
        call_kwargs[key] = value ? value : py::object(self.attr(kGeometryDefaults[i]));
    }
    py::object generator = call_argument(self, given, bound, VN_NAME("generator"));
    self.attr(VN_NAME("generator")) = generator ? generator : py::object(py::none());
    vn::call_with(self.attr(VN_NAME("pipeline_adapter")).attr(VN_NAME("reset")), args.tuple(),
                  call_kwargs);
    vn::call_method(self.attr(VN_NAME("stage_schedule")), VN_NAME("reset"),
                    call_kwargs[VN_NAME("num_inference_steps")]);
    vn::set(self, VN_ATTR("_pending_run"), py::none());
    py::object result;
    flagged(self, VN_ATTR("_in_pipe_call"),
            [&] { result = vn::call_with(self.attr(VN_NAME("pipe_call")), args.tuple(), given); });
    return result;
}

py::object wrapped_backbone_call(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    follow_run(self);
    py::dict call_kwargs = kwargs.dict();
    py::object adapter = self.attr(VN_NAME("pipeline_adapter"));
    const long long step = current_step(self);
    if (step == 0 && adapter.attr(VN_NAME("latent")).is_none()) {
        py::object scale_factor = self.attr(VN_NAME("scale_factor"));
        flagged(self, VN_ATTR("_in_adapter_call"), [&] {
            vn::call_method(adapter, VN_NAME("generate_first_latent"), scale_factor,
                            self.attr(VN_NAME("generator")), call_kwargs);
            vn::call_method(adapter, VN_NAME("change_scheduler_timesteps"), scale_factor);
        });
        keep_run_timesteps(self, false);  // a driver underneath is to see this run's start
    }
    py::object rewritten = vn::call_method(adapter, VN_NAME("overwrite_kwargs"), py::int_(step),
                                           self.attr(VN_NAME("scale_factor")), call_kwargs);
    return vn::call_with(self.attr(VN_NAME("backbone_call")), args.tuple(), vn::as_kwargs(rewritten));
}

py::object wrapped_scheduler_step(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    py::object adapter = self.attr(VN_NAME("pipeline_adapter"));
    const long long step = current_step(self);
    if (!vn::truthy(vn::get(self, VN_ATTR("_in_pipe_call"))) && step >= stage_steps(self.attr(VN_NAME("stage_schedule"))))
        vn::raise(PyExc_ValueError, kUnseenRun);
    py::object scale_factor = self.attr(VN_NAME("scale_factor"));
    py::tuple values =
        vn::unpack(vn::call_method(adapter, VN_NAME("unpad_scheduler_args"), scale_factor, args.tuple()), 3);
    py::object noise_pred = values[0];
    py::object sample = values[2];
    py::object t = self.attr(VN_NAME("t"));  // the scheduler's own timestep, not the loop's
    if (step == 0) {
        // The denoiser ran on the adapter's first latent, not on the pipeline's.
        sample = adapter.attr(VN_NAME("latent"));
        noise_pred = vn::call_method(adapter, VN_NAME("extract_noise_pred"), noise_pred, sample,
                                     scale_factor);
    }
    // A stage change is handled at step 0 too: a first stage of one step ends there.
    const bool change = vn::truthy(self.attr(VN_NAME("change_resolution")));
    py::object scale_factor_next = self.attr(VN_NAME("scale_factor_next"));
    py::object step_args;
    if (change) {
        py::object x0 = sample - noise_pred * t / py::int_(1000);
        py::object noise;
        flagged(self, VN_ATTR("_in_adapter_call"), [&] {
            x0 = vn::call_method(adapter, VN_NAME("scale"), x0, scale_factor, scale_factor_next);
            vn::call_method(adapter, VN_NAME("change_scheduler_timesteps"), scale_factor_next);
            noise = vn::call_method(adapter, VN_NAME("generate_noise"), x0, scale_factor_next);
        });
        keep_run_timesteps(self, true);
        py::object scheduler = self.attr(VN_NAME("scheduler"));
        const Py_ssize_t num_timesteps = vn::length(scheduler.attr(VN_NAME("timesteps")));
        py::object sigma_next = vn::sat_add(step, 1) < num_timesteps
                                    ? py::object(py::object(self.attr(VN_NAME("t_next"))) / py::int_(1000))
                                    : py::object(py::object(self.attr(VN_NAME("t"))) * py::float_(0.0));
        py::object x_next = x0 * (py::int_(1) - sigma_next) + noise * sigma_next;
        py::object zeros = G[VN_NAME("torch")].attr("zeros_like")(x_next);
        step_args = py::make_tuple(zeros, self.attr(VN_NAME("t")), x_next);
    } else {
        step_args = py::make_tuple(noise_pred, t, sample);
    }
    step_args = vn::call_method(adapter, VN_NAME("pad_scheduler_args"), scale_factor_next, step_args);
    py::object result = vn::call_with(self.attr(VN_NAME("scheduler_step")), vn::as_tuple(step_args), kwargs.dict());
    if (change && vn::truthy(self.attr(VN_NAME("use_caching")))) vn::call_method(self, VN_NAME("_reset_caching"));
    vn::set(self, VN_NAME("step"), vn::sat_add(step, 1));
    return result;
}

void reset_caching(py::handle self) {
    py::object cache_list = self.attr(VN_NAME("pipe")).attr(VN_NAME("step_driver")).attr(VN_NAME("cache_list"));
    for (py::handle mode : cache_list) vn::call_method(mode, VN_NAME("reset"));
}

void enable(py::handle self) {
    if (vn::truthy(self.attr(VN_NAME("enabled")))) return;
    py::object pipe = self.attr(VN_NAME("pipe"));
    vn::install(self, pipe, VN_NAME("__call__"), vn::bound(self, VN_NAME("_wrapped_pipe_call")));
    vn::install(self, self.attr(VN_NAME("backbone")), VN_NAME("forward"), vn::bound(self, VN_NAME("_wrapped_backbone_call")));
    vn::install(self, pipe.attr(VN_NAME("scheduler")), VN_NAME("step"), vn::bound(self, VN_NAME("_wrapped_scheduler_step")));
    if (vn::truthy(self.attr(VN_NAME("use_caching"))))
        vn::install(self, pipe.attr(VN_NAME("step_driver")).attr(VN_NAME("schedule")), VN_NAME("rescale"),
                    vn::bound(self, VN_NAME("_wrapped_rescale")));
    if (vn::hasattr(pipe, VN_NAME("prepare_latents")))
        vn::install(self, pipe, VN_NAME("prepare_latents"), vn::bound(self, VN_NAME("_wrapped_prepare_latents")));
    vn::set_bool(self, VN_NAME("enabled"), true);
}

// The call entry first, then the denoiser, then the scheduler's step, the driver schedule's rescale and
// the latent preparation (wherever they were installed).
void disable(py::handle self) {
    if (!vn::truthy(self.attr(VN_NAME("enabled")))) return;
    vn::restore(self, self.attr(VN_NAME("pipe")), VN_NAME("__call__"));
    vn::restore(self, self.attr(VN_NAME("backbone")), VN_NAME("forward"));
    vn::restore_all(self);
    vn::set_bool(self, VN_NAME("enabled"), false);
}

}  // namespace

PYBIND11_MODULE(resampler, m) {
    vn::Module mod(m, G);
    mod.import("veltix.algorithms.resampling.pipeline_adapter.pipeline_adapter", "PipelineAdapter");
    mod.import("veltix.algorithms.resampling.schedule.stage_schedule", "StageSchedule");
    mod.import_module("torch", "torch");
    mod.import_module("inspect", "inspect");

    vn::Class(mod, "Resampler", py::tuple(),
              "Moves a pipeline run between resolutions: each step runs at its stage's scale factor, and at the "
              "last step of a stage the latent is carried over to the next stage's resolution.")
        .def("__init__", {"self", "pipe", "stage_schedule", "pipeline_adapter"}, init)
        .def_property(
            "t", [](py::handle self) { return timestep_at(self, 0); }, "The scheduler's timestep of the current step.")
        .def_property(
            "t_next", [](py::handle self) { return timestep_at(self, 1); }, "The scheduler's timestep of the next step.")
        .def_property(
            "scale_factor",
            [](py::handle self) { return item(self.attr(VN_NAME("stage_schedule")), current_step(self)); },
            "Scale factor of the current step.")
        .def_property(
            "scale_factor_next",
            [](py::handle self) {
                py::object stage_schedule = self.attr(VN_NAME("stage_schedule"));
                const long long n = vn::expect_int(stage_schedule.attr(VN_NAME("num_steps")), "num_steps");
                const long long next = vn::sat_add(current_step(self), 1);
                return item(stage_schedule, next < n ? next : vn::sat_sub(n, 1));
            },
            "Scale factor of the next step; the last step's own at the end of the run.")
        .def_property(
            "change_resolution",
            [](py::handle self) {
                return vn::truthy(vn::call_method(self.attr(VN_NAME("stage_schedule")), VN_NAME("is_stage_change"),
                                              py::int_(current_step(self))));
            },
            "Whether the current step is the last of a stage followed by another scale factor.")
        .def("disable", {"self"}, disable, "Put the pipeline's own callables back.")
        .def("enable", {"self"}, enable, "Install the replacements on the pipeline, its denoiser and its scheduler.")
        .def("set_params", {"self", vn::varkw()}, set_params,
             "Hand every keyword to the stage schedule's and then the adapter's `set_params`.")
        .def("_wrapped_rescale", {"self", "num_steps", vn::varkw()}, wrapped_rescale,
             "Rebuild the cache driver's schedule, then force a compute step after every stage change.")
        .def("_wrapped_pipe_call", {"self", vn::varargs(), vn::varkw()}, wrapped_pipe_call,
             "Start a run: reset the step count, the adapter and the stage schedule, then run the pipeline.")
        .def("_wrapped_backbone_call", {"self", vn::varargs(), vn::varkw()}, wrapped_backbone_call,
             "Denoiser call: the first latent at the run's first call, then the arguments for this step.")
        .def("_wrapped_scheduler_step", {"self", vn::varargs(), vn::varkw()}, wrapped_scheduler_step,
             "Scheduler step: the scheduler's own timestep, the first latent at step 0, and at a stage change the "
             "clean estimate resized and re-noised to the next timestep's level.")
        .def("_reset_caching", {"self"}, reset_caching, "Empty every cache mode of the cache driver.")
        .def("_wrapped_prepare_latents", {"self", vn::varargs(), vn::varkw()}, wrapped_prepare_latents,
             "The pipeline's own latent preparation: the run's geometry, checked against its stages; marks the "
             "start of a run entered as `pipe(...)`.")
        // What it holds of the pipeline is held weakly: the pipeline and its parts hold the resampler.
        .def_anchor("pipe", "The pipeline (held weakly: it holds the resampler; the resampler's wrappers go with it).")
        .def_weak_ref("backbone")
        .def_weak_ref("scheduler")
        .def_weak_callable("backbone_call")
        .def_weak_callable("pipe_call")
        .def_weak_callable("scheduler_step")
        .def_weak_callable("rescale")
        .def_helper_state()
        .def_run_state({{"_in_pipe_call", py::bool_(false)},
                        {"_in_adapter_call", py::bool_(false)},
                        {"_pending_run", py::none()},
                        {"_run_timesteps", py::none()}})
        .finish();
}
