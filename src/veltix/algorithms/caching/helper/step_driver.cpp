// StepDriver: the abstract base of the cache drivers. While enabled, the backbone's call method is the
// driver's bound `_wrapped_backbone_call`: every backbone call is assigned its denoising step and call
// slot, the schedule decides compute or serve, computed predictions go to the slot's cache mode and
// served ones come from it. Subclasses report the run's step count and may change how latents are found
// and how outputs are unpacked and packed.
#include <climits>
#include <string>
#include <utility>

#include "veltix/native/native.hpp"
#include "driver_support.hpp"
#include "../mode/reuse_mode_own.hpp"
#include "../schedule/step_schedule_own.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
using namespace veltix::caching::driver;

namespace {

vn::Globals G;

// The schedule's per-call operations and the reuse mode's own `put`/`get` (static data of their modules).
const veltix::caching::schedule::ScheduleOwn* schedule_ops = nullptr;
// Both pointers are null until the module init fills them, and the per-call path uses them without
// a test. The `put_body` and `get_body` addresses tell whether a cache mode still runs its own
// code.
const veltix::caching::mode::ReuseOwn* reuse_ops = nullptr;

constexpr long long kNumSlots = 100;     // cache modes per driver, one per call slot within a step
constexpr long long kDisabledSteps = 42;  // step count of the reset that `disable` makes

constexpr const char* kNoLatent = "Model does not support caching.";
constexpr const char* kNotTensor = "Noise prediction is not a tensor.";
constexpr const char* kModeRefusedHead = "Switching to the cache mode ";
constexpr const char* kModeRefusedTail =
    " is not supported. Use one of the following cache modes: ['default', 'taylor', 'ab', 'bdf'].";
// The same four names are spelled out in kModeRefusedTail, so a change here needs the same change
// in the message.
const char* const kSwitchableModes[] = {"default", "taylor", "ab", "bdf"};

// Picks the cache mode for the current call within the step. The list has kNumSlots entries, so
// valid slots run from 0 to 99, and a further call in the same step raises an index error.
py::object slot_mode(py::handle self) {
    py::object modes = vn::get(self, VN_ATTR("cache_list"));
    return modes[vn::get(self, VN_ATTR("cache_index"))];
}

void init(py::handle self, py::handle schedule, py::handle cache, py::handle backbone, const std::string& call_method) {
    vn::set(self, VN_ATTR("schedule"), schedule);
    vn::set(self, VN_ATTR("backbone"), backbone);
    // The bound method is saved before `enable` replaces it on the backbone. Computing goes
    // through this saved callable and so does not re-enter the wrapper.
    vn::set(self, VN_ATTR("backbone_call"), backbone.attr(call_method.c_str()));
    vn::set(self, VN_ATTR("call_method"), py::str(call_method));
    py::object deepcopy = G[VN_NAME("deepcopy")];
    py::list modes(kNumSlots);
    // Each slot gets its own deep copy, so predictions from different calls of a step do not mix,
    // and the `cache` passed in is left out of the list.
    for (long long i = 0; i < kNumSlots; ++i) modes[static_cast<size_t>(i)] = vn::call(deepcopy, cache);
    vn::set(self, VN_ATTR("cache_list"), modes);
    vn::set(self, VN_ATTR("cache_index"), py::int_(0));
    // None marks that no call of the run has been seen yet. starts_step and update_state_after
    // both rely on it to recognise the run's first call.
    vn::set(self, VN_ATTR("previous_latent"), py::none());
    vn::set(self, VN_ATTR("is_first_step"), py::bool_(false));
    // Starts at one for the call that opens step 0. Each further call with the same latent during
    // that step adds one.
    vn::set(self, VN_ATTR("num_backbone_calls_per_step"), py::int_(1));
    vn::set(self, VN_ATTR("step"), py::int_(0));
    vn::set(self, VN_ATTR("enabled"), py::bool_(false));
}

// Brings the counters back to the state `init` leaves, and also clears the cache modes and hands
// the new step count to the schedule. The slot count returns to 1 because the next run may make a
// different number of calls per step.
void reset(py::handle self, long long num_steps) {
    py::object modes = vn::get(self, VN_ATTR("cache_list"));
    for (py::handle mode : modes) vn::call_method(mode, VN_NAME("reset"));
    vn::set(self, VN_ATTR("cache_index"), py::int_(0));
    vn::set(self, VN_ATTR("step"), py::int_(0));
    vn::set(self, VN_ATTR("num_backbone_calls_per_step"), py::int_(1));
    vn::set(self, VN_ATTR("previous_latent"), py::none());
    vn::set(self, VN_ATTR("is_first_step"), py::bool_(false));
    vn::call_method(vn::get(self, VN_ATTR("schedule")), VN_NAME("reset"), py::int_(num_steps));
}

void set_params(py::handle self, vn::Kwargs kwargs) {
    if (py::handle mode_name = kwargs.get(VN_NAME("cache_mode"))) {
        // Validation comes before anything is built, so a refused name raises while the current
        // modes are still in place. It goes through the instance, so a subclass can accept other
        // names.
        vn::call_method(self, VN_NAME("_validate_cache_mode"), mode_name);
        py::object create_cache = G[VN_NAME("create_cache")];
        py::list modes(kNumSlots);
        // The factory is called once per slot instead of sharing one object, for the same reason
        // `init` copies the cache.
        for (long long i = 0; i < kNumSlots; ++i) modes[static_cast<size_t>(i)] = vn::call(create_cache, mode_name);
        vn::set(self, VN_ATTR("cache_list"), modes);
    }
    if (py::handle schedule_name = kwargs.get(VN_NAME("schedule")))
        vn::set(self, VN_ATTR("schedule"), vn::call(G[VN_NAME("create_schedule")], schedule_name));
    // Comes last so that the settings reach the modes and the schedule just put in place, not the
    // ones they replaced.
    forward_settings(self, kwargs);
}

// Exact `self.<name> + 1`, for counters of any size.
py::object incremented(py::handle self, vn::AttrName& name) {
    // The two extremes of long long are treated as a sign that the counter may not fit. In that
    // case the attribute itself is read and Python does the addition, so nothing overflows.
    const long long value = vn::get_int(self, name);
    if (value > LLONG_MIN && value < LLONG_MAX) return py::int_(value + 1);
    return vn::get(self, name) + py::int_(1);
}

// True when the value can be trusted as the real counter and one can be added or subtracted
// without overflow.
bool exact(long long value) { return value > LLONG_MIN && value < LLONG_MAX; }

// The per-call path. Every operation the algorithm names is looked up on the instance; where the lookup
// finds this module's own function (nothing overrides it), its body runs directly, with the same effect.

py::object extract_latent(py::handle, vn::Varargs args, vn::Kwargs kwargs) {
    if (!args.empty()) return py::reinterpret_borrow<py::object>(args[0]);
    if (py::handle latent = kwargs.get(VN_NAME("hidden_states"))) return py::reinterpret_borrow<py::object>(latent);
    vn::raise(PyExc_ValueError, kNoLatent);
}

bool starts_step(py::handle latent, py::handle previous) {
    // The None test comes first, so the tensor comparison has two latents to work on. Two calls
    // with an equal latent, such as the two halves of guided sampling, count as one step; a
    // changed latent opens the next.
    return previous.is_none() || !vn::truthy(vn::call(G[VN_NAME("equal")], latent, previous));
}

bool is_first_backbone_call(py::handle self, py::handle latent) {
    return starts_step(latent, vn::get(self, VN_ATTR("previous_latent")));
}

// `_update_state` with `previous_latent` as read just before. Returns the new `step` when it moved it.
py::object update_state_after(py::handle self, py::handle latent, bool first, py::handle previous) {
    // The run's first call: step 0 begins, slot counting is switched on and the latent is
    // remembered. The step does not move, so an empty object is returned.
    if (previous.is_none()) {
        vn::set_bool(self, VN_ATTR("is_first_step"), true);
        vn::set(self, VN_ATTR("previous_latent"), latent);
        return py::object();
    }
    // Read before the branches below, one of which clears the flag.
    const bool counting = vn::truthy(vn::get(self, VN_ATTR("is_first_step")));
    // With two calls per step on latents A, A, B: the first A starts counting, the second raises
    // the slot count to 2, and B sets the slot to 0, moves the step to 1 and ends counting.
    if (first) {
        vn::set(self, VN_ATTR("cache_index"), 0LL);
        vn::set(self, VN_ATTR("previous_latent"), latent);
        // Only the end of step 0 moves the step here, because its number of calls is unknown until
        // a new latent arrives. Later steps are moved by advance after their last slot, so moving
        // them here too would count them twice.
        if (counting) {
            py::object step = incremented(self, VN_ATTR("step"));
            vn::set(self, VN_ATTR("step"), step);
            vn::set_bool(self, VN_ATTR("is_first_step"), false);
            return step;
        }
    } else if (counting) {
        vn::set(self, VN_ATTR("num_backbone_calls_per_step"), incremented(self, VN_ATTR("num_backbone_calls_per_step")));
    }
    return py::object();
}

void update_state(py::handle self, py::handle latent, py::handle first) {
    update_state_after(self, latent, vn::truthy(first), vn::get(self, VN_ATTR("previous_latent")));
}

py::object unpack_noise_pred(py::handle, py::handle noise_pred) {
    if (!vn::isinstance(noise_pred, G[VN_NAME("Tensor")])) vn::raise(PyExc_ValueError, kNotTensor);
    return py::reinterpret_borrow<py::object>(noise_pred);
}

py::object pack_noise_pred(py::handle, py::handle noise_pred) { return py::reinterpret_borrow<py::object>(noise_pred); }

// `self._unpack_noise_pred(raw)` and `self._pack_noise_pred(noise_pred)`, running this module's or the
// calling subclass module's own body directly while nothing overrides it.
py::object unpacked(py::handle self, py::handle raw, const OwnOutput* output) {
    // The order of the tests matters: the base body first, then the subclass body offered in
    // `output`, then an ordinary Python call. An override unknown to both is thus still honoured.
    vn::Method unpack(self, VN_NAME("_unpack_noise_pred"));
    if (unpack.runs(unpack_noise_pred)) return unpack_noise_pred(self, raw);
    if (output && unpack.runs(output->unpack_body)) return output->unpack(self, raw);
    return unpack(raw);
}

py::object packed(py::handle self, py::handle noise_pred, const OwnOutput* output) {
    vn::Method pack(self, VN_NAME("_pack_noise_pred"));
    if (pack.runs(pack_noise_pred)) return pack_noise_pred(self, noise_pred);
    if (output && pack.runs(output->pack_body)) return output->pack(self, noise_pred);
    return pack(noise_pred);
}

py::object compute_and_store(py::handle self, py::handle latent, vn::Varargs args, vn::Kwargs kwargs,
                             const OwnOutput* output) {
    // The backbone runs before anything is stored, so if it raises, the slot's mode keeps its
    // earlier content.
    py::object raw = vn::call_with(vn::get(self, VN_ATTR("backbone_call")), {}, args, kwargs);
    py::object noise_pred = unpacked(self, raw, output);
    py::object schedule = vn::get(self, VN_ATTR("schedule"));
    py::object mode = slot_mode(self);
    vn::Method put(mode, VN_NAME("put"));
    // The reuse mode's own `put` takes just the prediction. An overridden `put` or another mode
    // gets the step, the schedule copy and the latent as keywords.
    const bool reuse = put.runs(reuse_ops->put_body);
    py::object step = vn::get(self, VN_ATTR("step"));
    py::object copy = schedule_ops->copy(schedule, !reuse);  // the reuse mode does not read it
    if (reuse)
        reuse_ops->put(mode, noise_pred);
    else
        put.call_kw({}, {{VN_NAME("noise_pred"), noise_pred},
                         {VN_NAME("step"), step},
                         {VN_NAME("schedule"), copy},
                         {VN_NAME("latent"), latent}});
    // Returned unpacked; run_backbone_call packs it after the schedule's hook has seen it.
    return noise_pred;
}

py::object compute_step(py::handle self, py::handle latent, vn::Varargs args, vn::Kwargs kwargs) {
    // With no subclass bodies given, a subclass's unpacking is reached through the normal method
    // call.
    return compute_and_store(self, latent, args, kwargs, nullptr);
}

// After a call has been answered: count slots during step 0, afterwards move to the next step after
// the step's last slot.
void advance(py::handle self) {
    const long long index = vn::get_int(self, VN_ATTR("cache_index"));
    // During step 0 the number of slots is still being counted, so the last one cannot be
    // recognised and only the slot index moves.
    if (!vn::truthy(vn::get(self, VN_ATTR("is_first_step")))) {
        const long long calls = vn::get_int(self, VN_ATTR("num_backbone_calls_per_step"));
        // With 2 calls per step, slot 1 is the last. The plain subtraction is used when both
        // counters are exact; otherwise Python compares index + 1 with the count.
        const bool last_slot =
            exact(index) && exact(calls)
                ? index == calls - 1
                : vn::compare(incremented(self, VN_ATTR("cache_index")),
                              vn::get(self, VN_ATTR("num_backbone_calls_per_step")), Py_EQ);
        if (last_slot) vn::set(self, VN_ATTR("step"), incremented(self, VN_ATTR("step")));
    }
    // The index moves even past the last slot. The next call with a new latent sets it back to 0
    // in update_state_after.
    vn::set(self, VN_ATTR("cache_index"), exact(index) ? py::int_(index + 1) : incremented(self, VN_ATTR("cache_index")));
}

// Answers one backbone call in a fixed order: reset if a new run starts, find the latent, update
// step and slot, compute or serve, pack, advance. `num_steps` may be null, in which case the
// instance is asked for it.
py::object run_backbone_call(py::handle self, vn::Varargs args, vn::Kwargs kwargs, py::handle num_steps,
                             const OwnOutput* output) {
    py::object n = num_steps ? py::reinterpret_borrow<py::object>(num_steps)
                             : vn::call_method_with(self, VN_NAME("_get_num_steps"), {}, args, kwargs);
    py::object schedule = vn::get(self, VN_ATTR("schedule"));
    py::object step = vn::get(self, VN_ATTR("step"));
    bool own = true;  // so far only this driver's own code has run: `schedule` and `step` are still as read
    {
        py::object planned = schedule_ops->num_steps(schedule);
        // A counter at or past the planned length means that the previous run has finished: after
        // the last slot of step 27 in a 28-step run it reads 28. A different step count also
        // starts afresh, even in the middle of a run.
        if (vn::compare(step, planned, Py_GE) || n.not_equal(planned)) {
            vn::call_method(self, VN_NAME("_reset"), n);
            // `_reset` changes the counters and may be overridden, so the values read above can no
            // longer be relied on.
            own = false;
        }
    }
    py::object latent;
    if (vn::Method extract(self, VN_NAME("_extract_latent")); extract.runs(extract_latent)) {
        latent = extract_latent(self, args, kwargs);
    } else {
        latent = extract.call_with({}, args, kwargs);
        own = false;
    }
    // The step test and the state update read `previous_latent` once between them.
    py::object previous;
    bool first;
    if (vn::Method test(self, VN_NAME("_is_first_backbone_call_in_step")); test.runs(is_first_backbone_call)) {
        // Kept for the state update below, which must judge the same `previous_latent` that the
        // step test saw.
        previous = vn::get(self, VN_ATTR("previous_latent"));
        first = starts_step(latent, previous);
    } else {
        first = vn::truthy(test(latent));
        own = false;
    }
    if (vn::Method update(self, VN_NAME("_update_state")); update.runs(update_state)) {
        // `previous` is empty when an overridden step test ran; the attribute is then read now,
        // since that code may have changed it.
        py::object moved =
            update_state_after(self, latent, first, previous ? previous : vn::get(self, VN_ATTR("previous_latent")));
        // Brings the local step in line with the attribute. Otherwise the first call of step 1
        // would look up the schedule entry for step 0.
        if (moved) step = std::move(moved);
    } else {
        update(latent, py::bool_(first));
        own = false;
    }
    // Once a reset or an overriding method has run, schedule and step are read again so that the
    // decision below rests on current values.
    if (!own) {
        schedule = vn::get(self, VN_ATTR("schedule"));
        step = vn::get(self, VN_ATTR("step"));
    }

    // Runs on a step's first call, so with two calls per step the hook fires once and the second
    // slot follows the entry it left.
    if (first) schedule_ops->adapt_before_step(schedule, step, latent);
    // Read after the hook, so that an entry it has just changed decides this call.
    py::object noise_pred;
    // A true entry means compute, a false one means serve from the slot's mode. Both branches
    // yield an unpacked prediction.
    if (vn::truthy(schedule_ops->entry(schedule, step))) {
        vn::Method compute(self, VN_NAME("_compute_step"));
        // The direct path does what the base `_compute_step` does, with the subclass bodies in
        // `output` passed along. An override gets the latent first, followed by the original call
        // arguments.
        noise_pred = compute.runs(compute_step) ? compute_and_store(self, latent, args, kwargs, output)
                                                : compute.call_with({latent}, args, kwargs);
    } else {
        py::object mode = slot_mode(self);
        vn::Method get(mode, VN_NAME("get"));
        const bool reuse = get.runs(reuse_ops->get_body);
        py::object copy = schedule_ops->copy(schedule, !reuse);
        noise_pred = reuse ? reuse_ops->get(mode)
                           : get.call_kw({}, {{VN_NAME("step"), step}, {VN_NAME("latent"), latent}, {VN_NAME("schedule"), copy}});
    }
    // Sees the prediction before packing, whether it was computed or served, and on the same first
    // call as the earlier hook.
    if (first) schedule_ops->adapt_after_step(schedule, step, latent, noise_pred);
    py::object result = packed(self, noise_pred, output);
    // Comes after everything that can fail, so an exception in the backbone, a mode or the packing
    // leaves the slot index and the step where the state update put them.
    advance(self);
    return result;
}

py::object wrapped_backbone_call(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    return run_backbone_call(self, args, kwargs, py::handle(), nullptr);
}

// Pairs the wrapper's address with the function that does its work. The module publishes a bare
// pointer to it in `_per_call`, so it has to live as long as the module.
const PerCall kPerCall{reinterpret_cast<const void*>(&wrapped_backbone_call), &run_backbone_call};

void enable(py::handle self) {
    // Without the early return a second call would install the wrapper over itself.
    if (vn::truthy(vn::get(self, VN_ATTR("enabled")))) return;
    vn::install(self, vn::get(self, VN_ATTR("backbone")), vn::get(self, VN_ATTR("call_method")),
                vn::bound(self, VN_NAME("_wrapped_backbone_call")));
    // Set after the install, so a failure there leaves the driver marked as disabled.
    vn::set_bool(self, VN_ATTR("enabled"), true);
}

void disable(py::handle self) {
    if (!vn::truthy(vn::get(self, VN_ATTR("enabled")))) return;
    vn::restore(self, vn::get(self, VN_ATTR("backbone")), vn::get(self, VN_ATTR("call_method")));
    vn::set_bool(self, VN_ATTR("enabled"), false);
    // Goes through the instance so that a subclass clears its own state too. It drops the cached
    // predictions and the remembered latent, and the next `enable` starts from step 0.
    vn::call_method(self, VN_NAME("_reset"), py::int_(kDisabledSteps));
}

}  // namespace

PYBIND11_MODULE(step_driver, m) {
    vn::Module mod(m, G);
    py::object abc = mod.import("abc", "ABC");
    mod.import("copy", "deepcopy");
    mod.import("torch", "Tensor");
    mod.import("torch", "equal");
    mod.import("veltix.algorithms.caching.schedule.step_schedule", "StepSchedule");
    mod.import("veltix.algorithms.caching.mode.cache", "Cache");
    mod.import("veltix.algorithms.caching.mode.factory", "create_cache");
    mod.import("veltix.algorithms.caching.schedule.factory", "create_schedule");

    m.attr("_per_call") = py::capsule(&kPerCall, kPerCallCapsule);
    // Fetched while the module loads, so a missing `_own` raises at import and not in the middle
    // of a backbone call.
    schedule_ops = py::module_::import("veltix.algorithms.caching.schedule.step_schedule")
                       .attr("_own")
                       .cast<py::capsule>()
                       .get_pointer<veltix::caching::schedule::ScheduleOwn>();
    reuse_ops = py::module_::import("veltix.algorithms.caching.mode.reuse_mode")
                    .attr("_own")
                    .cast<py::capsule>()
                    .get_pointer<veltix::caching::mode::ReuseOwn>();

    vn::Class(mod, "StepDriver", py::make_tuple(abc),
              "Base of the cache drivers: wraps a backbone so that every denoising step follows a step schedule "
              "and a cache mode per call slot.")
        .def("__init__", {"self", "schedule", "cache", "backbone", "call_method"},
             [](py::handle self, py::handle schedule, py::handle cache, py::handle backbone, std::string call_method) {
                 init(self, schedule, cache, backbone, call_method);
             })
        .def("_validate_cache_mode", {"self", "cache_mode"},
             [](py::handle, std::string cache_mode) {
                 // Names are compared exactly, including case. A mode outside the table, such as
                 // "midpoint", can be given to the constructor as a cache object but is refused as
                 // a switch here.
                 for (const char* name : kSwitchableModes)
                     if (cache_mode == name) return;
                 vn::raise(PyExc_ValueError, kModeRefusedHead + cache_mode + kModeRefusedTail);
             })
        .def("set_params", {"self", vn::varkw()}, [](py::handle self, vn::Kwargs kwargs) { set_params(self, kwargs); },
             "Switch the cache mode (`cache_mode`) or the schedule (`schedule`) and hand every keyword to the "
             "cache modes and the schedule.")
        .def("disable", {"self"}, disable, "Put the backbone's call method back as it was and reset the driver.")
        .def("enable", {"self"}, enable, "Install the driver's wrapper as the backbone's call method.")
        .def("_wrapped_backbone_call", {"self", vn::varargs(), vn::varkw()}, wrapped_backbone_call)
        .def("_is_first_backbone_call_in_step", {"self", "latent"}, is_first_backbone_call)
        .def("_update_state", {"self", "latent", "is_first_backbone_call_in_step"}, update_state)
        .def("_reset", {"self", "num_steps"}, [](py::handle self, long long num_steps) { reset(self, num_steps); })
        .def_abstract("_get_num_steps", {"self", vn::varargs(), vn::varkw()},
                      [](py::handle, vn::Varargs, vn::Kwargs) { return py::none(); },
                      "The number of denoising steps of the current run.")
        .def("_extract_latent", {"self", vn::varargs(), vn::varkw()}, extract_latent)
        .def("_unpack_noise_pred", {"self", "noise_pred"}, unpack_noise_pred)
        .def("_pack_noise_pred", {"self", "noise_pred"}, pack_noise_pred)
        .def("_compute_step", {"self", "latent", vn::varargs(), vn::varkw()}, compute_step,
             "Run the saved backbone callable, store its prediction in the call slot's cache mode and return it.")
        .def_weak_ref("backbone", "The wrapped backbone (held weakly: it holds the driver through its wrapper).")
        .def_weak_callable("backbone_call", "The backbone's call method as it was when the driver was built.")
        .def_helper_state()
        .finish();
}
