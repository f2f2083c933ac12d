// What every family adapter shares, image and video alike: the flow-matching shift of a stage's size.
// Nothing here keeps Python state.
#pragma once

#include "veltix/native/native.hpp"

namespace veltix::resampling {
namespace py = pybind11;
namespace vn = veltix::native;

// The straight line through ("base_image_seq_len", "base_shift") and ("max_image_seq_len", "max_shift")
// of the scheduler's configuration at `x`, unclamped, in Python's arithmetic on the values as configured:
// an int `x` of any size stays exact.
inline py::object linear_shift(py::handle scheduler, py::handle x) {
    py::object config = scheduler.attr(VN_NAME("config"));
    py::object get = config.attr(VN_NAME("get"));
    py::object base_seq_len = vn::call(get, VN_NAME("base_image_seq_len"), py::int_(256));
    py::object max_seq_len = vn::call(get, VN_NAME("max_image_seq_len"), py::int_(4096));
    py::object base_shift = vn::call(get, VN_NAME("base_shift"), py::float_(0.5));
    py::object max_shift = vn::call(get, VN_NAME("max_shift"), py::float_(1.15));
    py::object slope = (max_shift - base_shift) / (max_seq_len - base_seq_len);
    return base_shift + slope * (py::reinterpret_borrow<py::object>(x) - base_seq_len);
}

}  // namespace veltix::resampling
