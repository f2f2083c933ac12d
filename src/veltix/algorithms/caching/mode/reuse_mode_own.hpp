// What the reuse mode's module hands the cache drivers (its capsule `_own`): the bodies of
// `ReuseMode.put` and `ReuseMode.get`, to recognise them with `vn::Method::runs`, and what they do. Both
// ignore every keyword but `noise_pred`, so a driver that runs them directly need not make the others.
#pragma once

#include "veltix/native/native.hpp"

namespace veltix::caching::mode {
namespace py = pybind11;

struct ReuseOwn {
    const void* put_body;
    const void* get_body;
    void (*put)(py::handle mode, py::handle noise_pred);
    py::object (*get)(py::handle mode);
};
constexpr const char* kReuseOwnCapsule = "veltix.caching.mode.reuse_mode._own";

}  // namespace veltix::caching::mode
