// Exact-type checks and raising Python exceptions from C++, with one message form:
//   argument 'step' must be int, not bool
#pragma once

#include <pybind11/pybind11.h>

#include <climits>
#include <optional>
#include <string>

namespace veltix::native {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Python ints are unbounded. An int reaches C++ saturated to the long long range, so that every
// range check sees the right side of its bound, and C++ arithmetic on such values saturates instead
// of overflowing. Where the exact value matters (stored back, shown in a message), take `Int`.

// An exact Python int of any size: `obj` is the int as given, `value` it saturated to long long.
struct Int {
    py::handle obj;
    long long value = 0;
    // Whether `value` is the int exactly (false beyond 64 bits).
    bool fits = true;
    operator long long() const { return value; }  // NOLINT: an Int is used as its saturated value
};

// `value` (exactly an int, already checked) saturated to the long long range.
long long saturated(py::handle value);
Int int_of(py::handle value);

inline long long sat_add(long long a, long long b) {
    long long r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? LLONG_MAX : LLONG_MIN;
    return r;
}
inline long long sat_sub(long long a, long long b) {
    long long r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? LLONG_MAX : LLONG_MIN;
    return r;
}
inline long long sat_mul(long long a, long long b) {
    long long r;
    if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? LLONG_MIN : LLONG_MAX;
    return r;
}

// Raise a Python exception of `type` with `message` (or with no message at all).
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_bare(PyObject* type);

// Values read from Python at run time (keyword values, results of callbacks) checked the same way the
// declared parameters are checked while binding. `what` names the value in the message. Ints come back
// saturated (see Int).
long long expect_int(py::handle value, const char* what);
std::optional<long long> expect_int_or_none(py::handle value, const char* what);
std::string expect_str(py::handle value, const char* what);
// Any real number, converted; str, bytes and None are refused.
double expect_float(py::handle value, const char* what);

// A result declared int: exactly an int or None; anything else raises TypeError naming `function`.
py::handle check_int_result(py::handle value, const char* function);

// The attribute `obj.<name>` as an exact int (saturated); a TypeError names the attribute:
//   attribute 'cur_timestep' must be int, not NoneType
long long get_int(py::handle obj, py::handle name);
struct AttrName;
long long get_int(py::handle obj, AttrName& name);

}  // namespace veltix::native
