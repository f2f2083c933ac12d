// Arguments declared as a str, a dict or a list take exactly that type: a subclass is refused too, with
// the toolkit's message form ("argument 'kwargs' must be dict, not OrderedDict"). The toolkit's own
// py::dict / py::list parameters accept subclasses, so these modules check their arguments here.
#pragma once

#include <string>

#include "veltix/native/native.hpp"

namespace veltix::quantization {
namespace py = pybind11;
namespace vn = veltix::native;

inline void require_exact(py::handle value, PyTypeObject* type, const char* what, const char* expected) {
    if (Py_TYPE(value.ptr()) != type)
        vn::raise(PyExc_TypeError,
                  std::string("argument '") + what + "' must be " + expected + ", not " + Py_TYPE(value.ptr())->tp_name);
}

inline void require_str(py::handle value, const char* what) { require_exact(value, &PyUnicode_Type, what, "str"); }
inline void require_dict(py::handle value, const char* what) { require_exact(value, &PyDict_Type, what, "dict"); }
inline void require_list(py::handle value, const char* what) { require_exact(value, &PyList_Type, what, "list"); }

}  // namespace veltix::quantization
