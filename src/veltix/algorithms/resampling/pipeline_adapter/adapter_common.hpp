// What every family adapter shares, image and video alike: the flow-matching shift of a stage's size and
// the refusal of a stage too small to hold one token or latent cell. Nothing here keeps Python state.
#pragma once

#include <string>

#include "veltix/native/native.hpp"

namespace veltix::resampling {
namespace py = pybind11;
namespace vn = veltix::native;

inline constexpr const char* kEmptyStageHead = "Resampling cannot run the stage at scale ";
inline constexpr const char* kEmptyStageMiddle = " pixels) would be ";
inline constexpr const char* kEmptyStageTail = " there. Use a larger ";
inline constexpr const char* kEmptyStageEnd = " or a higher scale factor.";

// Resampling draws the first latent of one image or video (`what`): the refusal of a call that makes `count`.
[[noreturn]] inline void refuse_outputs(const char* what, const std::string& count) {
    vn::raise(PyExc_ValueError,
              std::string("Resampling makes one ") + what + " per pipeline call; this call makes " + count + ".");
}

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

// Refuses a stage whose grid (a tuple of sides, as the adapter's shape helper gives it) has a side below
// one: the run would denoise an empty latent, or fail deep in torch. `what` is the image the grid belongs
// to, `height` x `width` its full size, `unit` what the grid counts.
inline void refuse_empty_stage(double scale_factor, py::handle grid, const char* what, py::handle height,
                               py::handle width, const char* unit) {
    bool empty = false;
    std::string sides;
    for (py::handle side : grid) {
        if (!vn::compare(side, py::int_(0), Py_GT)) empty = true;
        sides += (sides.empty() ? "" : " x ") + vn::str_of(side);
    }
    if (!empty) return;
    vn::raise(PyExc_ValueError, kEmptyStageHead + vn::repr_of(py::float_(scale_factor)) + ": the " + what + " (" +
                                    vn::str_of(height) + " x " + vn::str_of(width) + kEmptyStageMiddle + sides + " " +
                                    unit + kEmptyStageTail + what + kEmptyStageEnd);
}

// The adapter's own stage grid (its `_get_latent_shape`, as the instance resolves it) refused when empty.
inline void check_stage_grid(py::handle self, double scale_factor, const char* what, const char* unit) {
    py::object grid = vn::call_method(self, VN_NAME("_get_latent_shape"), py::float_(scale_factor));
    refuse_empty_stage(scale_factor, grid, what, self.attr(VN_NAME("h")), self.attr(VN_NAME("w")), unit);
}

}  // namespace veltix::resampling
