// `veltix._native`: owns the toolkit's Python types and hands them to every other module through a
// capsule, so the whole package shares one native function type.
#include <Python.h>

#include "veltix/native/object.hpp"

namespace veltix::native {
// These hand-written declarations must match the definitions they link to, and a mismatch in
// return type alone may go unnoticed by the linker.
int ready_types();
Api* api_table_ptr();
PyObject* bind_method_function();
int add_run_functions(PyObject* module);
}  // namespace veltix::native

namespace vn = veltix::native;

// A state size of -1 tells Python that the module keeps its state in C++ globals, so it does not
// support sub-interpreters.
static PyModuleDef native_module = {PyModuleDef_HEAD_INIT, "_native",
                                    "Shared types of the veltix native toolkit.", -1, nullptr,
                                    nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__native() {
    // Must come first, because the type pointers read from the API table below are published as
    // soon as they are added to the module.
    if (vn::ready_types() < 0) return nullptr;
    PyObject* m = PyModule_Create(&native_module);
    if (!m) return nullptr;
    vn::Api* api = vn::api_table_ptr();
    // With no destructor the capsule never frees the table, so the table must outlive every user
    // of the capsule.
    PyObject* capsule = PyCapsule_New(api, vn::kApiCapsule, nullptr);
    if (!capsule) {
        Py_DECREF(m);
        return nullptr;
    }
    // PyModule_AddObject takes over the reference only on success, so the failure path still has
    // to release the capsule itself.
    if (PyModule_AddObject(m, "_API", capsule) < 0) {
        Py_DECREF(capsule);
        Py_DECREF(m);
        return nullptr;
    }
    // Unlike the call above, PyModule_AddObjectRef leaves the caller's reference alone. The first
    // failure skips the remaining steps.
    if (PyModule_AddObjectRef(m, "NativeFunction", reinterpret_cast<PyObject*>(api->function_type)) < 0 ||
        PyModule_AddObjectRef(m, "Wrapper", reinterpret_cast<PyObject*>(api->wrapper_type)) < 0 ||
        PyModule_AddObjectRef(m, "Patch", reinterpret_cast<PyObject*>(api->patch_type)) < 0 ||
        PyModule_AddObjectRef(m, "WeakRef", reinterpret_cast<PyObject*>(api->weak_ref_type)) < 0 ||
        PyModule_AddObjectRef(m, "WeakMethod", reinterpret_cast<PyObject*>(api->weak_method_type)) < 0 ||
        PyModule_AddObjectRef(m, "_bind", vn::bind_method_function()) < 0 || vn::add_run_functions(m) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
