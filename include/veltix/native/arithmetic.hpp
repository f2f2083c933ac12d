// Integer arithmetic on values that came from a caller: nothing traps or overflows, and where Python would
// raise, the same error is raised.
#pragma once

#include <pybind11/pybind11.h>

namespace veltix::native {
namespace py = pybind11;

// Python's `a // b` and `a % b` on C++ ints: rounding towards negative infinity (the remainder takes the
// divisor's sign), the interpreter's ZeroDivisionError for b == 0, and LLONG_MIN // -1 saturated to
// LLONG_MAX (C++'s `/` and `%` trap on both).
long long floordiv(long long a, long long b);
long long mod(long long a, long long b);

// `a % b` as the interpreter evaluates it (exact on ints of any size; a tensor for tensors).
py::object mod(py::handle a, py::handle b);

// Python's `int(x)` of a float, exact at any size: the interpreter's ValueError for NaN and OverflowError for
// an infinity. Take std::floor or std::ceil of `x` first for `math.floor` or `math.ceil`.
py::int_ exact_int(double x);
// The same errors, the value saturated to the long long range: for C++ arithmetic that only counts or
// compares (a double outside that range cast to an integer is undefined).
long long sat_int(double x);

}  // namespace veltix::native
