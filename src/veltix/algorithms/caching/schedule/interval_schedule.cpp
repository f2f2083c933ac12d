// IntervalSchedule: the fixed periodic schedule. Computes the first `start_step` steps, then every
// `cache_interval`-th step from `start_step` on, and the last step of runs longer than 6 steps.
#include <algorithm>
#include <vector>

#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

vn::Globals G;

constexpr const char* kStartStepNegative = "The parameter `start_step` must be non-negative.";
constexpr const char* kIntervalTooSmall = "The parameter `cache_interval` must be at least 1.";

void validate(long long start_step, long long cache_interval) {
    if (start_step < 0) vn::raise(PyExc_ValueError, kStartStepNegative);
    if (cache_interval < 1) vn::raise(PyExc_ValueError, kIntervalTooSmall);
}

// Entry i is 1 when i < s, or (i - s) is a multiple of k, or the run has more than 6 steps and i is last.
// s and k may be any size (saturated): the walk stops at the end instead of overflowing.
std::vector<int> interval_entries(long long n, long long s, long long k) {
    if (n <= 0) return {};
    vn::check_list_length(n);
    std::vector<int> entries(static_cast<size_t>(n), 0);
    std::fill_n(entries.begin(), std::min(s, n), 1);
    for (long long i = s; i < n; i = vn::sat_add(i, k)) entries[static_cast<size_t>(i)] = 1;
    if (n > 6) entries.back() = 1;
    return entries;
}

py::list to_list(const std::vector<int>& entries) {
    py::list out(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) out[i] = py::int_(entries[i]);
    return out;
}

// The value of `key` in the keywords if given, else the stored attribute.
py::object given_or_stored(py::handle self, vn::Kwargs kwargs, py::handle key) {
    py::handle given = kwargs.get(key);
    return given ? py::reinterpret_borrow<py::object>(given) : self.attr(key);
}

}  // namespace

PYBIND11_MODULE(interval_schedule, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("veltix.algorithms.caching.schedule.step_schedule", "StepSchedule");

    vn::Class(mod, "IntervalSchedule", py::make_tuple(base),
              "Periodic schedule: the first `start_step` steps, then every `cache_interval`-th step, and the "
              "last step of runs longer than 6 steps are computed.")
        .def("__init__", {"self", vn::opt("start_step", 2), vn::opt("cache_interval", 2)},
             [](py::handle self, vn::Int start_step, vn::Int cache_interval) {
                 G[VN_NAME("StepSchedule")].attr("__init__")(self);
                 vn::call_method(self, VN_NAME("_validate_params"), start_step.obj, cache_interval.obj);
                 vn::set(self, VN_NAME("start_step"), start_step.obj);
                 vn::set(self, VN_NAME("cache_interval"), cache_interval.obj);
             })
        .def("_validate_params", {"self", "start_step", "cache_interval"},
             [](py::handle, long long start_step, long long cache_interval) { validate(start_step, cache_interval); })
        .def("set_params", {"self", vn::varkw()},
             [](py::handle self, vn::Kwargs kwargs) {
                 py::object start = given_or_stored(self, kwargs, VN_NAME("start_step"));
                 py::object interval = given_or_stored(self, kwargs, VN_NAME("cache_interval"));
                 vn::call_method(self, VN_NAME("_validate_params"), start, interval);
                 vn::set(self, VN_NAME("start_step"), start);
                 vn::set(self, VN_NAME("cache_interval"), interval);
             })
        .def("rescale", {"self", "num_steps", vn::varkw()},
             [](py::handle self, long long num_steps, vn::Kwargs kwargs) {
                 // Keyword overrides hold for this rebuild only; they must still be valid settings.
                 const long long s = vn::expect_int(given_or_stored(self, kwargs, VN_NAME("start_step")), "start_step");
                 const long long k =
                     vn::expect_int(given_or_stored(self, kwargs, VN_NAME("cache_interval")), "cache_interval");
                 validate(s, k);
                 vn::set(self, VN_NAME("schedule"), to_list(interval_entries(num_steps, s, k)));
             })
        .finish();
}
