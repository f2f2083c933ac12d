// ThresholdSchedule: the adaptive schedule. Every run starts all ones; from the latent changes between
// successive steps it decides one step ahead whether the next step is served (the latest changes lie
// close to a straight line) or computed, with a cap on the number of serve decisions in a row.
#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

// Filled by the `mod.import` calls in the module init and read by name when a method runs: `abs`
// in the straight-line test, `StepSchedule` for the base calls in `__init__` and `reset`.
vn::Globals G;

constexpr const char* kNoLatent = "Model does not support adaptive caching";
constexpr const char* kThresholdNegative = "The parameter `threshold` must be non-negative.";
constexpr const char* kMaxSkipNegative = "The parameter `max_skip_steps` must be non-negative.";

// With 4, the first four calls of a run only record, the fifth also makes the first decision, and
// the sixth is the first that can write a 0 into the schedule.
constexpr long long kMinHistoryLength = 4;

// Mean absolute elementwise difference: a zero-dimensional tensor in the latents' dtype.
py::object change(py::handle newer, py::handle older) {
    py::object diff = py::reinterpret_borrow<py::object>(newer) - py::reinterpret_borrow<py::object>(older);
    return diff.attr(VN_NAME("abs"))().attr(VN_NAME("mean"))();
}

// Read through `self` on each use, so a subclass or instance value wins. It has to be at least 1:
// once this many latents are stored, `estimate_skipping` indexes the last latent and the last two
// changes.
long long min_history(py::handle self) {
    return vn::expect_int(self.attr(VN_NAME("MIN_HISTORY_LENGTH")), "MIN_HISTORY_LENGTH");
}

void append(py::handle list, py::handle item) { vn::call_method(list, VN_NAME("append"), item); }

// The number of stored latents, not `step`, drives the phases, so this has to run once per step
// and in order, with `reset_caches` between runs.
void adapt_before_step(py::handle self, vn::Int step, py::handle latent) {
    if (latent.is_none()) vn::raise(PyExc_ValueError, kNoLatent);
    py::object prev_latents = self.attr(VN_NAME("prev_latents"));
    const Py_ssize_t n = vn::length(prev_latents);
    const long long m = min_history(self);

    // At n == m both this branch and the decision below run. With m = 4 and latents L0 to L4, the
    // fifth call records the change from L2 to L3 here, then `estimate_skipping` adds the one from
    // L3 to L4, so the list has no gap and no repeat.
    if (n <= m) {
        // Warm-up: record the change between the two newest latents (0 while there are fewer).
        py::object measure =
            n > 1 ? change(prev_latents[py::int_(-1)], prev_latents[py::int_(-2)]) : py::object(py::int_(0));
        append(self.attr(VN_NAME("diff_list")), measure);
    } else {
        // The decision made at the previous step: a falsy one serves this step.
        py::object last = self.attr(VN_NAME("mask"))[py::int_(-1)];
        // The mask cannot be empty here, because the call that found n == m already appended a
        // decision. A truthy one leaves the schedule's entry as it is.
        if (!vn::truthy(last)) vn::setitem(self.attr(VN_NAME("schedule")), step.obj, py::int_(0));
    }
    // Has to follow the read of `mask[-1]` above: the decision appended here belongs to the next
    // step, not to this one.
    if (n >= m) {
        py::object decision = vn::call_method(self, VN_NAME("estimate_skipping"), latent);
        append(self.attr(VN_NAME("mask")), decision);
    }
    // Comes last because `estimate_skipping` takes `prev_latents[-1]` as the previous step's
    // latent; stored earlier, the latent would be compared with itself. The list holds a
    // reference, so changing the latent in place later would distort the next change.
    append(self.attr(VN_NAME("prev_latents")), latent);
}

// Not a pure query: each call adds a change to `diff_list`, so a second call for the same step
// would shift the history.
py::object estimate_skipping(py::handle self, py::handle latent) {
    py::object previous = self.attr(VN_NAME("prev_latents"))[py::int_(-1)];
    py::object diff_list = self.attr(VN_NAME("diff_list"));
    // Both older changes are read before `c` is appended; afterwards index -1 would be `c` itself.
    py::object d1 = diff_list[py::int_(-1)];
    py::object d2 = diff_list[py::int_(-2)];
    py::object c = change(latent, previous);
    // Appended ahead of the cap's early return, so the change history stays complete when a
    // compute is forced.
    append(diff_list, c);

    // Cap: after `max_skip_steps` serve decisions in a row the next step is computed. A window of 0
    // is the whole mask (the slice from -0 on).
    py::object mask = self.attr(VN_NAME("mask"));
    if (vn::length(mask) > min_history(self)) {
        // The window's start, -max_skip_steps, in Python ints: the setting may be any size.
        py::object window = self.attr(VN_NAME("max_skip_steps"));
        vn::expect_int(window, "max_skip_steps");
        // With a setting of 4, a mask of [T, F, F, F, F] gives a window without a truthy entry and
        // forces a compute, while [F, T, F, F, F] goes on to the straight-line test.
        py::object recent = mask[py::slice(py::int_(0) - window, py::none(), py::none())];
        bool any = false;
        for (py::handle decision : recent) {
            if (vn::truthy(decision)) {
                any = true;
                break;
            }
        }
        if (!any) return py::bool_(true);
    }
    // Straight-line test: half the second difference of the last three changes against the middle one.
    py::object threshold = self.attr(VN_NAME("threshold"));
    // With d2 = 0.10, d1 = 0.12 and threshold 0.01 the tolerance is 0.0012. A change c = 0.14
    // gives a curvature of 0, so the step is served; c = 0.15 gives 0.005, so it is computed.
    py::object curvature = vn::call(G[VN_NAME("abs")], (c + d2) / py::int_(2) - d1);
    py::object tolerance = d1 * threshold;
    // Returns the comparison's own result, which is a tensor for tensor changes; it becomes a
    // truth value only when the mask is read.
    return vn::rich_compare(curvature, tolerance, Py_GT);
}

// The three lists have to be emptied together: the latent count decides when `mask[-1]` and the
// last changes are read. The schedule and the settings stay.
void reset_caches(py::handle self) {
    self.attr(VN_NAME("prev_latents")) = py::list();
    self.attr(VN_NAME("diff_list")) = py::list();
    self.attr(VN_NAME("mask")) = py::list();
}

// Zero is accepted for both parameters.
void validate(double threshold, long long max_skip_steps) {
    if (threshold < 0) vn::raise(PyExc_ValueError, kThresholdNegative);
    if (max_skip_steps < 0) vn::raise(PyExc_ValueError, kMaxSkipNegative);
}

}  // namespace

PYBIND11_MODULE(threshold_schedule, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("veltix.algorithms.caching.schedule.step_schedule", "StepSchedule");
    mod.import("builtins", "abs");

    vn::Class(mod, "ThresholdSchedule", py::make_tuple(base),
              "Adaptive schedule: serves the next step while the latent changes lie close to a straight line, "
              "computing at least once every `max_skip_steps` + 1 decisions.")
        .attr("MIN_HISTORY_LENGTH", py::int_(kMinHistoryLength))
        .def("__init__", {"self", vn::opt("threshold", 0.01), vn::opt("max_skip_steps", 4)},
             [](py::handle self, double threshold, vn::Int max_skip_steps) {
                 G[VN_NAME("StepSchedule")].attr("__init__")(self);
                 // Runs before either setting is stored, and through `self`, so a subclass can
                 // replace the check.
                 vn::call_method(self, VN_NAME("_validate_params"), py::float_(threshold), max_skip_steps.obj);
                 self.attr(VN_NAME("threshold")) = py::float_(threshold);
                 vn::set(self, VN_NAME("max_skip_steps"), max_skip_steps.obj);
                 self.attr(VN_NAME("prev_latents")) = py::list();
                 self.attr(VN_NAME("diff_list")) = py::list();
                 self.attr(VN_NAME("mask")) = py::list();
                 // The lists already exist at this point, so a subclass's `reset_caches` can rely
                 // on them. The schedule itself stays empty until `reset` or `rescale` fills it.
                 vn::call_method(self, VN_NAME("reset_caches"));
             })
        .def("adapt_before_step", {"self", "step", vn::opt("latent", py::none()), vn::varkw()},
             [](py::handle self, vn::Int step, py::handle latent, vn::Kwargs) { adapt_before_step(self, step, latent); },
             "Record the step's latent, decide the next step, and serve this step if so decided.")
        .def("estimate_skipping", {"self", "latent"},
             [](py::handle self, py::handle latent) { return estimate_skipping(self, latent); },
             "The decision for the next step: truthy computes it.")
        .def("reset", {"self", "num_steps"},
             [](py::handle self, vn::Int num_steps) {
                 // The base method calls `rescale` on the instance, which restores all ones and so
                 // removes the zeros written during the last run.
                 G[VN_NAME("StepSchedule")].attr("reset")(self, num_steps.obj);
                 vn::call_method(self, VN_NAME("reset_caches"));
             },
             "Rebuild the schedule for `num_steps` steps and start a new warm-up.")
        .def("reset_caches", {"self"}, [](py::handle self) { reset_caches(self); },
             "Empty the latent, change and decision histories.")
        .def("rescale", {"self", "num_steps", vn::varkw()},
             [](py::handle self, long long num_steps, vn::Kwargs) {
                 vn::check_list_length(num_steps);
                 // A negative count gives an empty list. The slots of a presized list hold no
                 // objects until the loop fills them, so it is stored on the instance only
                 // afterwards.
                 py::list ones(num_steps > 0 ? static_cast<size_t>(num_steps) : 0);
                 for (size_t i = 0; i < ones.size(); ++i) ones[i] = py::int_(1);
                 self.attr(VN_NAME("schedule")) = ones;
             })
        .def("_validate_params", {"self", "threshold", "max_skip_steps"},
             [](py::handle, double threshold, long long max_skip_steps) { validate(threshold, max_skip_steps); })
        .def("set_params", {"self", vn::varkw()},
             [](py::handle self, vn::Kwargs kwargs) {
                 // A null handle means the keyword was not passed, and the current value is then
                 // used, so the pair is checked together even when one is given. Other keywords
                 // are ignored, and neither the histories nor the schedule are reset.
                 py::handle given_threshold = kwargs.get(VN_NAME("threshold"));
                 py::handle given_skip = kwargs.get(VN_NAME("max_skip_steps"));
                 py::object threshold = given_threshold ? py::reinterpret_borrow<py::object>(given_threshold)
                                                        : self.attr(VN_NAME("threshold"));
                 py::object max_skip = given_skip ? py::reinterpret_borrow<py::object>(given_skip)
                                                  : self.attr(VN_NAME("max_skip_steps"));
                 vn::call_method(self, VN_NAME("_validate_params"), threshold, max_skip);
                 self.attr(VN_NAME("threshold")) = py::float_(vn::expect_float(threshold, "threshold"));
                 self.attr(VN_NAME("max_skip_steps")) = max_skip;
             },
             "Reads `threshold` and `max_skip_steps`; both are validated before either is stored.")
        .finish();
}
