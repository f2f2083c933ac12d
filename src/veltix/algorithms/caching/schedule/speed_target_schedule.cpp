// SpeedTargetSchedule: the schedule behind "auto". A precomputed cache order (per pipeline, scheduler and
// step count) ranks the steps to serve first; the share `speed_factor` of a reference schedule stays
// computed, and the reference schedule is resampled to the run's step count.
#include <string>
#include <vector>

#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

// Holds the sixteen imported order tables, the base class and `max`; lookups happen when a method
// runs.
vn::Globals G;

constexpr const char* kBadSpeedFactor = "The parameter `speed_factor` must be between 0.0 and 1.0.";
constexpr const char* kBadObjective = "The parameter `objective` must be either 'fidelity' or 'quality'.";
constexpr const char* kListIndexOutOfRange = "list assignment index out of range";

// Each prefix here is joined with each name in `kTables`, such as "MIDPOINT_QUALITY_" +
// "CACHE_ORDERS". `cache_orders` builds the same prefixes from the mode and objective, so the
// spellings must agree.
constexpr const char* kTableSets[] = {"FIDELITY_", "QUALITY_", "MIDPOINT_FIDELITY_", "MIDPOINT_QUALITY_"};
constexpr const char* kTables[] = {"CACHE_ORDERS", "DEFAULT_SCHEDULER_FOR_MODEL", "DEFAULT_MODEL_FOR_SCHEDULER",
                                   "DEFAULT_SCHEDULER"};

py::object table(const std::string& prefix, const char* name) { return G[(prefix + name).c_str()]; }

py::object item(py::handle mapping, py::handle key) { return vn::getitem(mapping, key); }
bool contains(py::handle container, py::handle key) { return vn::contains(container, key); }

// The orders by step count of a pipeline and scheduler, falling back to default names in turn.
py::object cache_orders(const std::string& model_name, const std::string& scheduler_name, const std::string& objective,
                        const std::string& cache_mode) {
    // Only "midpoint" has tables of its own; "taylor" or "ab", for example, share the plain ones
    // with "default". Any objective other than "fidelity" selects the quality set, which is why
    // callers validate it first.
    const std::string prefix = std::string(cache_mode == "midpoint" ? "MIDPOINT_" : "") +
                               (objective == "fidelity" ? "FIDELITY_" : "QUALITY_");
    py::object orders = table(prefix, "CACHE_ORDERS");
    py::str model(model_name), scheduler(scheduler_name);
    // A known pipeline takes priority: if its scheduler is unknown, the pipeline is kept and its
    // default scheduler is used.
    if (contains(orders, model)) {
        py::object by_scheduler = item(orders, model);
        if (contains(by_scheduler, scheduler)) return item(by_scheduler, scheduler);
        return item(by_scheduler, item(table(prefix, "DEFAULT_SCHEDULER_FOR_MODEL"), model));
    }
    py::object model_for_scheduler = table(prefix, "DEFAULT_MODEL_FOR_SCHEDULER");
    if (contains(model_for_scheduler, scheduler))
        return item(item(orders, item(model_for_scheduler, scheduler)), scheduler);
    py::object fallback = table(prefix, "DEFAULT_SCHEDULER");
    return item(item(orders, item(model_for_scheduler, fallback)), fallback);
}

// Scales each run of compute and served entries by num_steps / len(reference), carrying the fractional
// parts of compute runs and of served runs separately. Evaluated in this exact order in double precision:
// the accumulators may end just below a whole number, leaving up to two steps to append.
std::vector<int> resample(const std::vector<int>& reference, long long num_steps) {
    vn::check_list_length(num_steps);
    // Needs a reference that is not empty; `scale_schedule` checks this before calling.
    const double ratio = static_cast<double>(num_steps) / static_cast<double>(reference.size());
    std::vector<int> out;
    // Example: [1, 0, 1, 0] for 6 steps has ratio 1.5. The first 1 and 0 each emit one entry and
    // carry 0.5; the second ones reach 2.0 and emit two, giving [1, 0, 1, 1, 0, 0].
    double compute_accumulator = 0.0;
    double cache_accumulator = 0.0;
    for (int entry : reference) {
        double& accumulator = entry != 0 ? compute_accumulator : cache_accumulator;
        accumulator += ratio;
        // The cast drops the fraction, which stays in the accumulator for the next entry of the
        // same kind.
        const long long k = static_cast<long long>(accumulator);
        for (long long i = 0; i < k; ++i) out.push_back(entry != 0 ? 1 : 0);
        accumulator -= static_cast<double>(k);
    }
    // The two leftover fractions can add up to a whole step: [1, 0] for 3 steps emits [1, 0] and
    // leaves 0.5 in each accumulator, so one entry is missing.
    const long long remaining = num_steps - static_cast<long long>(out.size());
    if (remaining == 2) {
        // The served entry goes before the computed one, so a run that is topped up ends on a
        // computed step.
        out.push_back(0);
        out.push_back(1);
    } else if (remaining == 1) {
        out.push_back(1);
    }
    // Zero steps scale every run to nothing, and writing the first entry below would then be out
    // of bounds.
    if (out.empty()) vn::raise(PyExc_IndexError, kListIndexOutOfRange);
    // Shrinking can lose the leading computed entry: [1, 0, 0, 0] for 2 steps yields [0, 1] before
    // this line. A served first step would have no stored prediction to draw on.
    out[0] = 1;  // the first step is always computed
    return out;
}

py::list to_list(const std::vector<int>& entries) {
    py::list out(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) out[i] = py::int_(entries[i]);
    return out;
}

// A keyword that is present wins even when its value is None; only a missing one falls back to the
// attribute.
py::object given_or_stored(py::handle self, vn::Kwargs kwargs, py::handle key) {
    py::handle given = kwargs.get(key);
    return given ? py::reinterpret_borrow<py::object>(given) : self.attr(key);
}

// Works in two stages: mark the steps to serve in a reference schedule sized by the chosen order,
// then resample it to the run's length. The factor is read without being stored, so an override
// ends with this call.
void rescale(py::handle self, vn::Int num_steps, vn::Kwargs kwargs) {
    py::object factor = given_or_stored(self, kwargs, VN_NAME("speed_factor"));
    vn::call_method(self, VN_NAME("_validate_speed_factor"), factor);
    const double speed_factor = vn::expect_float(factor, "speed_factor");

    // The order for this step count, else the one for the largest stored count.
    py::object orders = self.attr(VN_NAME("cache_orders"));
    py::handle steps = num_steps.obj;
    // `max` over the mapping compares its keys, which are step counts, so the fallback is the
    // longest one on record.
    py::object order = contains(orders, steps)
                           ? item(orders, steps)
                           : item(orders, vn::call(G[VN_NAME("max")], orders));

    const Py_ssize_t order_length = vn::length(order);
    // An order with 9 entries describes a 10-step schedule, one more than it ranks.
    const long long num_schedule_steps = static_cast<long long>(order_length) + 1;
    // int(n * speed_factor): the check above is a method a subclass may replace, so NaN and the infinities
    // raise what int() raises (before `schedule` changes) and any other factor saturates.
    const long long num_compute_steps = vn::sat_int(static_cast<double>(num_schedule_steps) * speed_factor);
    const long long num_cache_steps = vn::sat_sub(num_schedule_steps, num_compute_steps);

    py::list reference(static_cast<size_t>(num_schedule_steps));
    // Every step starts out computed; the loop below then turns the highest-ranked ones into
    // served steps.
    for (long long i = 0; i < num_schedule_steps; ++i) reference[static_cast<size_t>(i)] = py::int_(1);
    // The attribute and `reference` are the same list, so the zeros written below are seen by
    // `_scale_schedule`, which reads the attribute.
    self.attr(VN_NAME("schedule")) = reference;
    long long served = 0;
    for (py::handle index : order) {
        // A factor of 1.0 leaves nothing to serve and stops at once. For a tiny factor the order
        // runs out first: 10 steps at 0.05 ask for 10 served, but only 9 are ranked.
        if (served++ >= num_cache_steps) break;
        vn::setitem(reference, index, py::int_(0));
    }
    // Called even when the lengths match; the ratio is then 1 and each entry yields exactly one.
    vn::call_method(self, VN_NAME("_scale_schedule"), steps);
}

// Takes its input from `schedule` and overwrites it, so a second call resamples the already
// resampled list.
void scale_schedule(py::handle self, long long num_steps) {
    py::object schedule = self.attr(VN_NAME("schedule"));
    std::vector<int> reference;
    for (py::handle entry : schedule) {
        // Turns whatever Python value an entry holds into 0 or 1.
        reference.push_back(vn::truthy(entry));
    }
    if (reference.empty()) vn::raise(PyExc_ZeroDivisionError, "division by zero");
    self.attr(VN_NAME("schedule")) = to_list(resample(reference, num_steps));
}

// Settings not given are checked and stored again with their current values. The present
// `schedule` is not touched here.
void set_params(py::handle self, vn::Kwargs kwargs) {
    py::object factor = given_or_stored(self, kwargs, VN_NAME("speed_factor"));
    vn::call_method(self, VN_NAME("_validate_speed_factor"), factor);
    self.attr(VN_NAME("speed_factor")) = factor;

    py::object objective = given_or_stored(self, kwargs, VN_NAME("objective"));
    vn::call_method(self, VN_NAME("_validate_objective"), objective);
    self.attr(VN_NAME("objective")) = objective;

    // These names need no check against the tables, because `cache_orders` has a fallback for
    // unknown ones.
    for (py::handle key : {VN_NAME("model_name"), VN_NAME("scheduler_name"), VN_NAME("cache_mode")})
        self.attr(key) = given_or_stored(self, kwargs, key);

    // Must come after the four attributes are updated, since the lookup reads them back and any of
    // them can select another table.
    self.attr(VN_NAME("cache_orders")) =
        vn::call_method(self, VN_NAME("_get_cache_orders"), self.attr(VN_NAME("model_name")),
                        self.attr(VN_NAME("scheduler_name")), self.attr(VN_NAME("objective")),
                        self.attr(VN_NAME("cache_mode")));
}

}  // namespace

PYBIND11_MODULE(speed_target_schedule, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("veltix.algorithms.caching.schedule.step_schedule", "StepSchedule");
    mod.import("builtins", "max");
    // Four prefixes times four names bind sixteen tables under their full names, the strings
    // `table` looks up.
    for (const char* prefix : kTableSets)
        for (const char* name : kTables)
            mod.import("veltix.algorithms.caching.schedule.cache_order", (std::string(prefix) + name).c_str());

    vn::Class(mod, "SpeedTargetSchedule", py::make_tuple(base),
              "Schedule computing the share `speed_factor` of the steps, chosen by a precomputed cache order.")
        .def("__init__",
             {"self", vn::opt("model_name", ""), vn::opt("scheduler_name", ""), vn::opt("speed_factor", 0.5),
              vn::opt("objective", "fidelity"), vn::opt("cache_mode", "default")},
             [](py::handle self, std::string model_name, std::string scheduler_name, double speed_factor,
                std::string objective, std::string cache_mode) {
                 // The base class is initialised before any attribute of this class is set.
                 G[VN_NAME("StepSchedule")].attr("__init__")(self);
                 vn::call_method(self, VN_NAME("_validate_speed_factor"), py::float_(speed_factor));
                 // Checked here too: a schedule built with any other objective would refuse every later
                 // set_params.
                 vn::call_method(self, VN_NAME("_validate_objective"), py::str(objective));
                 self.attr(VN_NAME("speed_factor")) = py::float_(speed_factor);
                 self.attr(VN_NAME("model_name")) = py::str(model_name);
                 self.attr(VN_NAME("scheduler_name")) = py::str(scheduler_name);
                 self.attr(VN_NAME("objective")) = py::str(objective);
                 self.attr(VN_NAME("cache_mode")) = py::str(cache_mode);
                 // The orders are looked up once here and kept, so `rescale` only has to choose by
                 // step count.
                 self.attr(VN_NAME("cache_orders")) =
                     vn::call_method(self, VN_NAME("_get_cache_orders"), py::str(model_name), py::str(scheduler_name),
                                     py::str(objective), py::str(cache_mode));
             })
        .def("_validate_speed_factor", {"self", "speed_factor"},
             [](py::handle, double speed_factor) {
                 // Written as a negated range so that NaN, which fails every comparison, is
                 // refused too. 0 is excluded and 1 is allowed.
                 if (!(0.0 < speed_factor && speed_factor <= 1.0)) vn::raise(PyExc_ValueError, kBadSpeedFactor);
             })
        .def("_validate_objective", {"self", "objective"},
             [](py::handle, std::string objective) {
                 if (objective != "fidelity" && objective != "quality") vn::raise(PyExc_ValueError, kBadObjective);
             })
        .def("_get_cache_orders",
             {"self", "model_name", "scheduler_name", "objective", vn::opt("cache_mode", "default")},
             [](py::handle, std::string model_name, std::string scheduler_name, std::string objective,
                std::string cache_mode) { return cache_orders(model_name, scheduler_name, objective, cache_mode); },
             "The cache orders by step count for a pipeline and scheduler, from the table set of `objective` "
             "and `cache_mode`.")
        .def("set_params", {"self", vn::varkw()}, [](py::handle self, vn::Kwargs kwargs) { set_params(self, kwargs); },
             "Reads `speed_factor`, `objective`, `model_name`, `scheduler_name` and `cache_mode`; the schedule "
             "is rebuilt at the next reset.")
        .def("rescale", {"self", "num_steps", vn::varkw()},
             rescale,
             "Build the schedule for `num_steps` steps; a `speed_factor` keyword holds for this call only.")
        .def("_scale_schedule", {"self", "num_steps"},
             scale_schedule,
             "Resample the schedule to `num_steps` entries, keeping its runs in order.")
        .finish();
}
