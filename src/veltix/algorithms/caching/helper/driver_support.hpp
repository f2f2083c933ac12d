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
    vn::set_bool(self, VN_NAME("return_tuple"), is_tuple);
    if (!is_tuple) return py::reinterpret_borrow<py::object>(output);
    return vn::getitem(output, 0LL);
}

inline py::object pack_output(py::handle as_tuple, py::handle noise_pred) {
    if (vn::truthy(as_tuple)) return py::make_tuple(noise_pred);
    return py::reinterpret_borrow<py::object>(noise_pred);
}

// Every keyword to each cache mode of `cache_list`, in list order, then to the schedule.
inline void forward_settings(py::handle self, vn::Kwargs kwargs) {
    py::object modes = self.attr(VN_NAME("cache_list"));
    for (py::handle mode : modes) vn::call_with(mode.attr(VN_NAME("set_params")), py::tuple(), kwargs.ptr());
    vn::call_with(self.attr(VN_NAME("schedule")).attr(VN_NAME("set_params")), py::tuple(), kwargs.ptr());
}

}  // namespace veltix::caching::driver
