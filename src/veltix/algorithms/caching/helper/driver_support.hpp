// Small pieces the cache driver modules share: the tuple-or-bare output form of a backbone, and
// forwarding settings.
#pragma once

#include "veltix/native/native.hpp"

namespace veltix::caching::driver {
namespace py = pybind11;
namespace vn = veltix::native;

// The prediction inside a backbone output: a tuple's first element, else the output itself. Records
// the form in `return_tuple` so that every prediction goes back to the pipeline in that form.
inline py::object unpack_output(py::handle self, py::handle output) {
    const bool is_tuple = py::isinstance<py::tuple>(output);
    vn::set_bool(self, VN_ATTR("return_tuple"), is_tuple);
    if (!is_tuple) return py::reinterpret_borrow<py::object>(output);
    return vn::getitem(output, 0LL);
}

inline py::object pack_output(py::handle as_tuple, py::handle noise_pred) {
    if (vn::truthy(as_tuple)) return py::make_tuple(noise_pred);
    return py::reinterpret_borrow<py::object>(noise_pred);
}

// A subclass module's own `_unpack_noise_pred` and `_pack_noise_pred`: their bodies (to recognise them
// with `vn::Method::runs`) and what they do, so that the base's algorithm runs them directly too while
// nothing overrides them.
struct OwnOutput {
    const void* unpack_body;
    py::object (*unpack)(py::handle self, py::handle noise_pred);
    const void* pack_body;
    py::object (*pack)(py::handle self, py::handle noise_pred);
};

// The step driver's per-call algorithm as its module hands it to subclass modules (the capsule
// `_per_call` of the step driver module), so that a subclass's `_wrapped_backbone_call` that does work of
// its own first can go on with the base's algorithm without another call through Python. `body` is the
// body of `StepDriver._wrapped_backbone_call` (to tell whether that is still what the class holds); `run`
// is that algorithm, with the run's step count given when the caller has just computed it exactly as
// `_get_num_steps` would (empty: ask `_get_num_steps`), and the caller's own output handling (or null).
struct PerCall {
    const void* body;
    py::object (*run)(py::handle self, vn::Varargs args, vn::Kwargs kwargs, py::handle num_steps,
                      const OwnOutput* output);
};
constexpr const char* kPerCallCapsule = "veltix.caching.helper.step_driver._per_call";

// Every keyword to each cache mode of `cache_list`, in list order, then to the schedule.
inline void forward_settings(py::handle self, vn::Kwargs kwargs) {
    py::object modes = vn::get(self, VN_ATTR("cache_list"));
    for (py::handle mode : modes) vn::call_with(mode.attr(VN_NAME("set_params")), py::tuple(), kwargs.ptr());
    vn::call_with(vn::get(self, VN_ATTR("schedule")).attr(VN_NAME("set_params")), py::tuple(), kwargs.ptr());
}

}  // namespace veltix::caching::driver
