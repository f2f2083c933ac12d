// Small helpers every deliverable needs: interned names, cheap calls into Python, bound methods,
// wrappers that keep the replaced callable's metadata, and warnings attributed to the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace veltix::native {
namespace py = pybind11;

// An interned Python string made once per use site: `obj.attr(VN_NAME("schedule"))`.
#define VN_NAME(text)                                                   \
    ([]() -> ::pybind11::handle {                                       \
        static PyObject* interned_ = PyUnicode_InternFromString(text); \
        return interned_;                                               \
    }())

// callable(*args) through vectorcall.
template <class... A>
py::object call(py::handle callable, A&&... args) {
    py::object owned[] = {py::object(), py::reinterpret_borrow<py::object>(py::handle(args))...};
    PyObject* argv[sizeof...(A) + 1];
    for (size_t i = 0; i <= sizeof...(A); ++i) argv[i] = owned[i].ptr();
    PyObject* r = PyObject_Vectorcall(callable.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A keyword argument for call_kw / call_method_kw: name must be an interned string (VN_NAME).
struct KW {
    py::handle name;
    py::handle value;
};

// callable(*args, **keywords); positional arguments first, then the keywords in order.
py::object call_kw(py::handle callable, std::initializer_list<py::handle> args, std::initializer_list<KW> kws);

// obj.name(*args, **keywords) without building a bound method; the method is looked up through the
// instance, so an instance-level replacement wins.
py::object call_method_kw(py::handle obj, py::handle name, std::initializer_list<py::handle> args,
                          std::initializer_list<KW> kws);
template <class... A>
py::object call_method(py::handle obj, py::handle name, A&&... args) {
    return call_method_kw(obj, name, {py::handle(args)...}, {});
}

// obj(*args, **kwargs) with the keywords of a dict (which may be empty or null).
py::object call_with(py::handle callable, py::handle args_tuple, py::handle kwargs_dict);

// The bound method `obj.name`, found through the instance like any attribute.
py::object bound(py::handle obj, py::handle name);

// Copies __module__, __name__, __qualname__, __doc__ and __dict__ of `wrapped` onto `wrapper` and sets
// __wrapped__, as functools.update_wrapper does; inspect.signature(wrapper) then shows the wrapped
// callable's parameters.
void copy_metadata(py::handle wrapper, py::handle wrapped);

// A callable that forwards every call to `target` and carries the metadata of `wrapped`. The wrapper
// is garbage-collected like any Python object: it references `target` (typically a bound method of a
// helper) visibly to the collector.
py::object wrap(py::handle target, py::handle wrapped);

// A warning of `category`, with `stacklevel` counted as Python's warnings.warn would count it inside the
// native method: 2 points at the caller of that method.
void warn(PyObject* category, const std::string& message, int stacklevel);

// Python's truth test, comparison and len(), raising the Python error where Python would.
bool truthy(py::handle value);
bool compare(py::handle a, py::handle b, int op);  // op: Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE
Py_ssize_t length(py::handle obj);

// (*a, *b) as one tuple.
py::tuple concat(py::handle a, py::handle b);

// A new list with the items of `iterable`. (Beware: pybind11's py::list(obj) does NOT copy a list.)
py::list new_list(py::handle iterable);

// The interpreter's text of an object (its str / repr).
std::string str_of(py::handle obj);
std::string repr_of(py::handle obj);

}  // namespace veltix::native
