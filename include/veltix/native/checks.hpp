// Exact-type checks and raising Python exceptions from C++, with one message form:
//   argument 'step' must be int, not bool
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace veltix::native {
namespace py = pybind11;

// Raise a Python exception of `type` with `message` (or with no message at all).
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_bare(PyObject* type);

// Values read from Python at run time (keyword values, results of callbacks) checked the same way the
// declared parameters are checked while binding. `what` names the value in the message.
long long expect_int(py::handle value, const char* what);
std::optional<long long> expect_int_or_none(py::handle value, const char* what);
std::string expect_str(py::handle value, const char* what);
// Any real number, converted; str, bytes and None are refused.
double expect_float(py::handle value, const char* what);

// A result declared int: exactly an int or None; anything else raises TypeError naming `function`.
py::handle check_int_result(py::handle value, const char* function);

}  // namespace veltix::native
