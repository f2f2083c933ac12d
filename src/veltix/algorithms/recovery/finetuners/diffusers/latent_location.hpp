// Reading and replacing the latent of an intercepted denoiser call, shared by the latent hooks module
// (which hands these out as `partial(function, idx, arg_name=name)`) and by the wrappers that call such a
// partial on every denoiser call (the distillation recorder and trainer).
//
// A partial with a keyword re-merges its keywords and calls through the slow dict path on every call; the
// wrappers recognise the partials the hooks module built and run the same code directly.
#pragma once

#include <string>

#include "veltix/native/native.hpp"

namespace veltix::training {
namespace py = pybind11;
namespace vn = veltix::native;

constexpr const char* kExpectedTensor = "Expected a tensor, got ";
constexpr const char* kExtractMismatch = "Argument mismatch when extracting denoiser arguments: attempted to extract ";
constexpr const char* kReplaceMismatch = "Argument mismatch when replacing denoiser arguments: attempted to replace ";

// A latent location as bound into a partial: the index (an exact int) and the name (str or None).
struct Location {
    py::object index;
    py::object name;
};

inline void require_tuple(py::handle args) {
    if (!py::isinstance<py::tuple>(args))
        vn::raise(PyExc_TypeError,
                  "argument 'args' must be tuple, not " + vn::str_of(py::type::handle_of(args).attr("__name__")));
}

inline void require_name(py::handle arg_name) {
    if (!arg_name.is_none() && !py::isinstance<py::str>(arg_name))
        vn::raise(PyExc_TypeError, "argument 'arg_name' must be str or None, not " +
                                       vn::str_of(py::type::handle_of(arg_name).attr("__name__")));
}

[[noreturn]] inline void raise_mismatch(const char* head, const Location& at, py::handle args, py::handle kwargs) {
    const std::string keys = kwargs ? vn::repr_of(vn::new_list(kwargs)) : std::string("[]");
    vn::raise(PyExc_ValueError, head + vn::str_of(at.name) + " at position " + vn::str_of(at.index) +
                                    ", but found " + std::to_string(vn::length(args)) +
                                    " positional arguments, and keyword arguments " + keys);
}

// The value under the name in `kwargs` (a dict, or null for none), else nothing.
inline py::object by_keyword(const Location& at, py::handle kwargs) {
    if (at.name.is_none() || !kwargs) return py::object();
    return vn::dict_get(kwargs, at.name);
}

inline bool has_position(const Location& at, py::handle args) {
    return vn::length(args) > vn::saturated(at.index);
}

// Keyword before position; the candidate must be a tensor (subclasses too).
inline py::object extract_latent(const Location& at, py::handle args, py::handle kwargs, py::handle tensor_type) {
    py::object candidate = by_keyword(at, kwargs);
    if (!candidate) {
        if (!has_position(at, args)) raise_mismatch(kExtractMismatch, at, args, kwargs);
        candidate = vn::getitem(args, at.index);
    }
    if (!vn::isinstance(candidate, tensor_type))
        vn::raise(PyExc_ValueError, kExpectedTensor + vn::str_of(py::type::handle_of(candidate)));
    return candidate;
}

// (args, kwargs) with `latent` in the latent's place: in `kwargs` itself when passed by keyword (the
// same tuple comes back), else in a new tuple. `kwargs` must be a dict here.
inline py::tuple replace_latent(const Location& at, py::handle latent, py::handle args, py::handle kwargs) {
    if (by_keyword(at, kwargs)) {
        vn::setitem(kwargs, at.name, latent);
        return py::make_tuple(args, kwargs);
    }
    if (!has_position(at, args)) raise_mismatch(kReplaceMismatch, at, args, kwargs);
    py::list replaced = vn::new_list(args);
    vn::setitem(replaced, at.index, latent);
    return py::make_tuple(vn::as_tuple(replaced), kwargs);
}

// The location bound into `callable` when it is exactly `partial(function, idx, arg_name=name)` (or
// without `arg_name`) with valid values; false for anything else, which is then called as it is.
inline bool bound_location(py::handle callable, py::handle partial_type, py::handle function, Location& at) {
    if (!py::type::handle_of(callable).is(partial_type)) return false;
    if (!py::object(callable.attr(VN_NAME("func"))).is(function)) return false;
    py::object args = callable.attr(VN_NAME("args")), keywords = callable.attr(VN_NAME("keywords"));
    if (!py::isinstance<py::tuple>(args) || vn::length(args) != 1 || !py::isinstance<py::dict>(keywords)) return false;
    py::object index = vn::getitem(args, 0LL);
    if (!py::isinstance<py::int_>(index) || py::isinstance<py::bool_>(index)) return false;
    const Py_ssize_t n_keywords = vn::length(keywords);
    py::object name = vn::dict_get(keywords, VN_NAME("arg_name"));
    if (n_keywords > (name ? 1 : 0)) return false;
    if (!name) name = py::none();
    if (!name.is_none() && !py::isinstance<py::str>(name)) return false;
    at = Location{index, name};
    return true;
}

}  // namespace veltix::training
