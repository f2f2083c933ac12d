// Checked integer arithmetic: see arithmetic.hpp.
#include "veltix/native/arithmetic.hpp"

#include <climits>
#include <cmath>
#include <stdexcept>

#include "veltix/native/helpers.hpp"

namespace veltix::native {

namespace {

// The interpreter's own error for a zero divisor.
[[noreturn]] void divided_by_zero(long long a, bool remainder) {
    const py::int_ dividend(a), zero(0);
    // The handle casts pick the Python-object overloads; the long long ones would come back here
    // for the zero divisor.
    if (remainder) mod(py::handle(dividend), py::handle(zero));
    else floordiv(py::handle(dividend), py::handle(zero));
    throw std::logic_error("an int divided by zero gave no error");  // unreachable
}

}  // namespace

// C++ truncates towards zero, so an inexact quotient of operands with different signs goes down by
// one: -7 and 2 give -3, then -4.
long long floordiv(long long a, long long b) {
    if (b == 0) divided_by_zero(a, false);
    // LLONG_MIN / -1 would overflow, so it saturates one below the true 2^63.
    if (b == -1) return a == LLONG_MIN ? LLONG_MAX : -a;
    const long long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A nonzero result takes the divisor's sign: -7 and 2 leave -1, then 1.
long long mod(long long a, long long b) {
    if (b == 0) divided_by_zero(a, true);
    if (b == -1) return 0;
    const long long r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

py::object mod(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Remainder(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::int_ exact_int(double x) {
    PyObject* r = PyLong_FromDouble(x);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
}

long long sat_int(double x) {
    if (!std::isfinite(x)) {
        // Raises OverflowError for an infinity and ValueError for NaN.
        exact_int(x);
        throw std::logic_error("a float that is not finite became an int");  // unreachable
    }
    // As doubles, 2^63 is exact but LLONG_MAX is not; -2^63 itself still fits.
    if (x >= 0x1p63) return LLONG_MAX;
    if (x < -0x1p63) return LLONG_MIN;
    return static_cast<long long>(x);
}

}  // namespace veltix::native
