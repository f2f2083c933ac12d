// Native functions with a declared Python parameter list.
//
// A body is a captureless lambda (or plain function); its C++ parameter types decide what each
// declared parameter accepts, checked while binding:
//
//   py::handle / py::object     anything
//   long long                   exactly int (bool, None, float, numpy ints refused), any size,
//                               saturated to the long long range (see Int in checks.hpp)
//   std::optional<long long>    int or None
//   Int / std::optional<Int>    the same, keeping the int as given beside its saturated value
//   double                      any real number, converted to float (str, bytes, None refused)
//   std::optional<double>       a real number or None
//   std::string                 exactly str           std::optional<std::string>  str or None
//   bool                        exactly bool
//   py::dict / py::list         a dict / a list
//   Varargs                     the *args parameter   Kwargs   the **kwargs parameter
//
// Example:  {"self", "step", opt("latent", py::none()), varkw()}
//           [](py::handle self, long long step, py::handle latent, Kwargs kwargs) { ... }
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "veltix/native/checks.hpp"
#include "veltix/native/object.hpp"

namespace veltix::native {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Declaring parameters

struct P {
    const char* name;
    Kind kind = Kind::PositionalOrKeyword;
    py::object default_value;  // empty: required
    P(const char* n) : name(n) {}  // NOLINT: a bare name is a required parameter
    P(const char* n, Kind k, py::object d = py::object()) : name(n), kind(k), default_value(std::move(d)) {}
};

// A positional-or-keyword parameter with a default.
namespace detail {
template <class T>
py::object to_object(T&& value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>)
        return py::reinterpret_borrow<py::object>(py::handle(value));
    else
        return py::cast(std::forward<T>(value));
}
}  // namespace detail

template <class T>
P opt(const char* name, T&& value) {
    return P(name, Kind::PositionalOrKeyword, detail::to_object(std::forward<T>(value)));
}
inline P kwonly(const char* name) { return P(name, Kind::KeywordOnly); }
template <class T>
P kwonly(const char* name, T&& value) {
    return P(name, Kind::KeywordOnly, detail::to_object(std::forward<T>(value)));
}
inline P varargs(const char* name = "args") { return P(name, Kind::VarPositional); }
inline P varkw(const char* name = "kwargs") { return P(name, Kind::VarKeyword); }

using Params = std::initializer_list<P>;

// ---------------------------------------------------------------------------------------------
// The bound *args and **kwargs

class Varargs {
public:
    explicit Varargs(PyObject* tuple) : tuple_(tuple) {}
    Py_ssize_t size() const { return tuple_ ? PyTuple_GET_SIZE(tuple_) : 0; }
    bool empty() const { return size() == 0; }
    py::handle operator[](Py_ssize_t i) const { return PyTuple_GET_ITEM(tuple_, i); }
    // The arguments as a tuple (a new empty tuple when there are none).
    py::tuple tuple() const {
        return tuple_ ? py::reinterpret_borrow<py::tuple>(tuple_) : py::tuple();
    }

private:
    PyObject* tuple_;
};

class Kwargs {
public:
    explicit Kwargs(PyObject* dict) : dict_(dict) {}
    bool empty() const { return !dict_ || PyDict_GET_SIZE(dict_) == 0; }
    bool contains(py::handle key) const { return dict_ && PyDict_Contains(dict_, key.ptr()) == 1; }
    // The value under `key`, or an empty handle when absent.
    py::handle get(py::handle key) const { return dict_ ? PyDict_GetItem(dict_, key.ptr()) : nullptr; }
    // The keywords as a dict (a new empty dict when there are none). Mutating it affects this call only.
    py::dict dict() const { return dict_ ? py::reinterpret_borrow<py::dict>(dict_) : py::dict(); }
    PyObject* ptr() const { return dict_; }

private:
    PyObject* dict_;
};

// ---------------------------------------------------------------------------------------------
// From bound slots to C++ values, and from C++ results to Python

namespace detail {

template <class T, class = void>
struct arg;

template <>
struct arg<py::handle> {
    static constexpr Check check = Check::Any;
    static py::handle get(const Frame& f, int i) { return f.slots[i]; }
};
template <>
struct arg<py::object> {
    static constexpr Check check = Check::Any;
    static py::object get(const Frame& f, int i) { return py::reinterpret_borrow<py::object>(f.slots[i]); }
};
template <>
struct arg<long long> {
    static constexpr Check check = Check::Int;
    static long long get(const Frame& f, int i) { return saturated(f.slots[i]); }
};
template <>
struct arg<Int> {
    static constexpr Check check = Check::Int;
    static Int get(const Frame& f, int i) { return int_of(f.slots[i]); }
};
template <>
struct arg<std::optional<Int>> {
    static constexpr Check check = Check::IntOrNone;
    static std::optional<Int> get(const Frame& f, int i) {
        if (f.slots[i] == Py_None) return std::nullopt;
        return int_of(f.slots[i]);
    }
};
template <>
struct arg<std::optional<long long>> {
    static constexpr Check check = Check::IntOrNone;
    static std::optional<long long> get(const Frame& f, int i) {
        if (f.slots[i] == Py_None) return std::nullopt;
        return arg<long long>::get(f, i);
    }
};
template <>
struct arg<double> {
    static constexpr Check check = Check::Float;
    static double get(const Frame& f, int i) { return PyFloat_AS_DOUBLE(f.slots[i]); }
};
template <>
struct arg<std::optional<double>> {
    static constexpr Check check = Check::FloatOrNone;
    static std::optional<double> get(const Frame& f, int i) {
        if (f.slots[i] == Py_None) return std::nullopt;
        return PyFloat_AS_DOUBLE(f.slots[i]);
    }
};
template <>
struct arg<std::string> {
    static constexpr Check check = Check::Str;
    static std::string get(const Frame& f, int i) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(f.slots[i], &n);
        if (!s) throw py::error_already_set();
        return std::string(s, static_cast<size_t>(n));
    }
};
template <>
struct arg<std::optional<std::string>> {
    static constexpr Check check = Check::StrOrNone;
    static std::optional<std::string> get(const Frame& f, int i) {
        if (f.slots[i] == Py_None) return std::nullopt;
        return arg<std::string>::get(f, i);
    }
};
template <>
struct arg<bool> {
    static constexpr Check check = Check::Bool;
    static bool get(const Frame& f, int i) { return f.slots[i] == Py_True; }
};
template <>
struct arg<py::dict> {
    static constexpr Check check = Check::Dict;
    static py::dict get(const Frame& f, int i) { return py::reinterpret_borrow<py::dict>(f.slots[i]); }
};
template <>
struct arg<py::list> {
    static constexpr Check check = Check::List;
    static py::list get(const Frame& f, int i) { return py::reinterpret_borrow<py::list>(f.slots[i]); }
};
template <>
struct arg<Varargs> {
    static constexpr Check check = Check::Any;
    static Varargs get(const Frame& f, int) { return Varargs(f.varargs); }
};
template <>
struct arg<Kwargs> {
    static constexpr Check check = Check::Any;
    static Kwargs get(const Frame& f, int) { return Kwargs(f.kwargs); }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
PyObject* to_python(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
        return Py_NewRef(v ? Py_True : Py_False);
    } else if constexpr (std::is_integral_v<D>) {
        return PyLong_FromLongLong(static_cast<long long>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
        return PyFloat_FromDouble(static_cast<double>(v));
    } else if constexpr (std::is_same_v<D, std::string>) {
        return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
    } else if constexpr (std::is_same_v<D, py::handle>) {
        return Py_NewRef(v.ptr() ? v.ptr() : Py_None);
    } else if constexpr (std::is_same_v<D, Int>) {
        return Py_NewRef(v.obj.ptr());
    } else if constexpr (std::is_base_of_v<py::object, D>) {
        D owned = std::forward<T>(v);
        return owned ? owned.release().ptr() : Py_NewRef(Py_None);
    } else if constexpr (std::is_convertible_v<D, py::object>) {
        // An attribute or item accessor refers to its container without owning it: once the body has
        // returned, a local container is gone. Return py::object(accessor) from the body instead.
        static_assert(sizeof(D) == 0, "a native body must not return an accessor: return py::object(...)");
    } else if constexpr (is_optional<D>::value) {
        return v ? to_python(std::move(*v)) : Py_NewRef(Py_None);
    } else {
        static_assert(sizeof(D) == 0, "unsupported result type of a native body");
    }
}

// Sets the Python error for the C++ exception in flight.
void translate_exception() noexcept;

template <class R, class... A>
struct Body {
    template <size_t... I>
    static PyObject* run(void* fn, const Frame& frame, std::index_sequence<I...>) {
        auto f = reinterpret_cast<R (*)(A...)>(fn);
        try {
            if constexpr (std::is_void_v<R>) {
                f(arg<std::decay_t<A>>::get(frame, static_cast<int>(I))...);
                return Py_NewRef(Py_None);
            } else {
                return to_python(f(arg<std::decay_t<A>>::get(frame, static_cast<int>(I))...));
            }
        } catch (...) {
            translate_exception();
            return nullptr;
        }
    }
    static PyObject* thunk(void* fn, const Frame& frame) {
        return run(fn, frame, std::index_sequence_for<A...>{});
    }
    static constexpr std::array<Check, sizeof...(A)> checks{arg<std::decay_t<A>>::check...};
    static constexpr std::array<bool, sizeof...(A)> is_varargs{std::is_same_v<std::decay_t<A>, Varargs>...};
    static constexpr std::array<bool, sizeof...(A)> is_kwargs{std::is_same_v<std::decay_t<A>, Kwargs>...};
};

struct BodyInfo {
    Thunk thunk;
    void* fn;
    const Check* checks;
    const bool* is_varargs;
    const bool* is_kwargs;
    size_t arity;
};

template <class R, class... A>
BodyInfo body_info(R (*fn)(A...)) {
    using B = Body<R, A...>;
    return BodyInfo{&B::thunk, reinterpret_cast<void*>(fn), B::checks.data(), B::is_varargs.data(),
                    B::is_kwargs.data(), sizeof...(A)};
}

template <class F>
BodyInfo body_of(F f) {
    static_assert(std::is_convertible_v<F, decltype(+f)>, "a native body must not capture anything");
    return body_info(+f);
}

// Builds the function object (defined in the toolkit library).
py::object make_function(const char* name, const std::string& qualname, py::handle module_name, Params params,
                         const BodyInfo& body, const char* doc);

}  // namespace detail

// A module-level or free-standing native function.
template <class F>
py::object function(const char* name, const std::string& qualname, py::handle module_name, Params params, F f,
                    const char* doc = nullptr) {
    return detail::make_function(name, qualname, module_name, params, detail::body_of(f), doc);
}

}  // namespace veltix::native
