// MidpointCache, the cache mode "midpoint": keeps the two newest predictions with their (possibly
// fractional) steps and serves a step on the line through them, interpolating up to the newer step and
// extrapolating beyond it with a damped slope (0.5 in the first half of the run, 0.75 after).
// The stored tensors are the callers' own objects, never copied.
#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

vn::Globals G;

constexpr const char* kPutNeedsStep = "Step is required to store a noise prediction";
constexpr const char* kEmpty = "Cache for current noise prediction is empty";
constexpr const char* kGetNeedsStep = "Step is required to retrieve a noise prediction";
constexpr const char* kGetNeedsSchedule = "Schedule is required to retrieve a noise prediction";
constexpr const char* kSameStep =
    "Cannot extrapolate the noise prediction: both stored predictions belong to the same step";

void clear(py::handle self) {
    self.attr(VN_NAME("step_prev")) = py::none();
    self.attr(VN_NAME("cache_prev")) = py::none();
    self.attr(VN_NAME("step")) = py::none();
    self.attr(VN_NAME("cache")) = py::none();
}

py::object required(vn::Kwargs kwargs, py::handle key, const char* message) {
    py::handle value = kwargs.get(key);
    if (!value) vn::raise(PyExc_ValueError, message);
    return py::reinterpret_borrow<py::object>(value);
}

py::object get(py::handle self, vn::Kwargs kwargs) {
    py::object cache = self.attr(VN_NAME("cache"));
    py::object step = self.attr(VN_NAME("step"));
    if (cache.is_none() || step.is_none()) vn::raise(PyExc_ValueError, kEmpty);
    py::object target = required(kwargs, VN_NAME("step"), kGetNeedsStep);
    py::object schedule = required(kwargs, VN_NAME("schedule"), kGetNeedsSchedule);
    const Py_ssize_t n = vn::length(schedule);

    py::object cache_prev = self.attr(VN_NAME("cache_prev"));
    py::object step_prev = self.attr(VN_NAME("step_prev"));
    if (cache_prev.is_none() || step_prev.is_none()) return cache;  // one prediction: served as it is

    // Steps are plain numbers (ints or fractions): Python arithmetic keeps their own semantics.
    py::object span = step - step_prev;
    if (span.equal(py::int_(0))) vn::raise(PyExc_ValueError, kSameStep);
    py::object slope = (cache - cache_prev) / span;
    if (target <= step) return cache_prev + slope * (target - step_prev);
    py::object damping = target <= py::int_(n) / py::int_(2) ? py::float_(0.5) : py::float_(0.75);
    return cache + (slope * (target - step)) * damping;
}

}  // namespace

PYBIND11_MODULE(midpoint, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("veltix.algorithms.caching.mode.cache", "Cache");

    vn::Class(mod, "MidpointCache", py::make_tuple(base),
              "Cache mode on the line through the two newest predictions: interpolation up to the newer "
              "step, damped extrapolation beyond it.")
        .def("__init__", {"self"}, [](py::handle self) { clear(self); })
        .def(
            "put", {"self", "noise_pred", vn::varkw()},
            [](py::handle self, py::handle noise_pred, vn::Kwargs kwargs) {
                // The newer pair becomes the older one before the step is looked at.
                self.attr(VN_NAME("step_prev")) = self.attr(VN_NAME("step"));
                self.attr(VN_NAME("cache_prev")) = self.attr(VN_NAME("cache"));
                py::object step = required(kwargs, VN_NAME("step"), kPutNeedsStep);
                self.attr(VN_NAME("step")) = step;
                self.attr(VN_NAME("cache")) = noise_pred;
            },
            "Store a noise prediction under the keyword `step`.")
        .def("get", {"self", vn::varkw()}, [](py::handle self, vn::Kwargs kwargs) { return get(self, kwargs); },
             "The prediction for the keyword `step` in a run of len(`schedule`) steps.")
        .def("reset", {"self"}, [](py::handle self) { clear(self); }, "Drop both stored predictions.")
        .finish();
}
