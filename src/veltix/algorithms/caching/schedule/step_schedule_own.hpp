// What the step schedule module hands the cache drivers (its capsule `_own`): the schedule operations a
// driver makes on every backbone call, each with exactly the effect of the Python expression it stands
// for. While the schedule's class holds StepSchedule's own code for an operation (no Python subclass,
// instance replacement or patched class overrides it), that code runs directly, without a call through
// Python; otherwise the operation is dispatched as Python dispatches it.
#pragma once

#include "veltix/native/native.hpp"

namespace veltix::caching::schedule {
namespace py = pybind11;

struct ScheduleOwn {
    // `schedule.num_steps`
    py::object (*num_steps)(py::handle schedule);
    // `schedule[step]`
    py::object (*entry)(py::handle schedule, py::handle step);
    // `schedule.copy`; with `needed` false, an empty object where evaluating it would do nothing but make
    // a new list of the entries (for a callee that does not read it). Raises what evaluating it raises.
    py::object (*copy)(py::handle schedule, bool needed);
    // `schedule.adapt_before_step(step=step, latent=latent)`
    void (*adapt_before_step)(py::handle schedule, py::handle step, py::handle latent);
    // `schedule.adapt_after_step(step=step, latent=latent, noise_pred=noise_pred)`
    void (*adapt_after_step)(py::handle schedule, py::handle step, py::handle latent, py::handle noise_pred);
};
constexpr const char* kScheduleOwnCapsule = "veltix.caching.schedule.step_schedule._own";

}  // namespace veltix::caching::schedule
