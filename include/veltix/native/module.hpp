// Module set-up and the class builder.
//
//   namespace { vn::Globals G; }            // this module's namespace, read at call time
//   PYBIND11_MODULE(interval_schedule, m) {
//       vn::Module mod(m, G);
//       py::object base = mod.import("veltix.algorithms.caching.schedule.step_schedule", "StepSchedule");
//       vn::Class(mod, "IntervalSchedule", py::make_tuple(base))
//           .def("__init__", {"self", vn::opt("start_step", 2)}, [](py::handle self, long long s) {...})
//           .finish();
//   }
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "veltix/native/function.hpp"

// A module whose set-up fails raises that error itself, as a Python module whose body fails does: a missing
// dependency ends in "No module named 'vllm'". pybind11's PYBIND11_MODULE would raise an ImportError
// "initialization failed" instead, with the real error only as its cause. Every module includes this header
// before its PYBIND11_MODULE line, where the macro below is expanded.
#ifndef PYBIND11_CATCH_INIT_EXCEPTIONS
#error "pybind11 no longer has PYBIND11_CATCH_INIT_EXCEPTIONS: keep module set-up errors some other way"
#endif
#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                          \
    catch (pybind11::error_already_set & e) {                   \
        e.restore();                                            \
    }                                                           \
    catch (const std::exception& e) {                           \
        ::pybind11::set_error(PyExc_ImportError, e.what());     \
    }

namespace veltix::native {
namespace py = pybind11;

// A module's global namespace, looked up when a body runs: like a Python module's `from x import y`,
// a test may monkeypatch the module attribute and the next call sees the replacement.
class Globals {
public:
    // The current value of a global; NameError when it is not defined.
    py::object operator[](py::handle name) const;
    py::object operator[](const char* name) const;
    py::handle dict() const { return dict_; }

private:
    friend class Module;
    PyObject* dict_ = nullptr;  // owned: the namespace of the module's latest set-up, kept for the process
};

class Module {
public:
    Module(py::module_ m, Globals& globals);

    py::module_& module() { return m_; }
    py::handle name() const { return name_; }

    // `from <module> import <name>`: binds the name in this module and returns the object. A
    // missing name raises ImportError, failing this module's import.
    py::object import(const char* module, const char* name);
    // `import <module>` under its own name (the last dotted part is not used: the full module is bound
    // under `as_name`).
    py::object import_module(const char* module, const char* as_name);

    // A module-level function.
    template <class F>
    py::object def(const char* name, Params params, F f, const char* doc = nullptr) {
        py::object fn = function(name, name, name_, params, f, doc);
        m_.attr(name) = fn;
        return fn;
    }

    // Binds a module constant.
    void attr(const char* name, py::object value) { m_.attr(name) = std::move(value); }

private:
    py::module_ m_;
    py::object name_;
};

// Builds a real Python class: created with the metaclass of its first base, so ABCs work (abstract
// members are honoured, also for subclasses defined later in Python); members are native functions.
class Class {
public:
    Class(Module& mod, const char* name, py::tuple bases = py::tuple(), const char* doc = nullptr);

    template <class F>
    Class& def(const char* name, Params params, F f, const char* doc = nullptr) {
        return put(name, method(name, params, detail::body_of(f), doc));
    }
    // An abstract member: subclasses must define it, or they cannot be instantiated.
    template <class F>
    Class& def_abstract(const char* name, Params params, F f, const char* doc = nullptr) {
        py::object fn = method(name, params, detail::body_of(f), doc);
        fn.attr("__isabstractmethod__") = true;
        return put(name, fn);
    }
    // A read-only property; the getter takes `self` only.
    template <class F>
    Class& def_property(const char* name, F getter, const char* doc = nullptr) {
        return put(name, property(method(name, {"self"}, detail::body_of(getter), doc), py::none(), doc));
    }
    // A property with a setter taking (self, value).
    template <class F, class S>
    Class& def_property(const char* name, F getter, S setter, const char* doc = nullptr) {
        return put(name, property(method(name, {"self"}, detail::body_of(getter), doc),
                                  method(name, {"self", "value"}, detail::body_of(setter), nullptr), doc));
    }
    template <class F>
    Class& def_classmethod(const char* name, Params params, F f, const char* doc = nullptr) {
        return put(name, wrap_in("classmethod", method(name, params, detail::body_of(f), doc)));
    }
    template <class F>
    Class& def_staticmethod(const char* name, Params params, F f, const char* doc = nullptr) {
        return put(name, wrap_in("staticmethod", method(name, params, detail::body_of(f), doc)));
    }
    // A class attribute.
    Class& attr(const char* name, py::object value) { return put(name, std::move(value)); }
    // An attribute holding one of the caller's objects that a helper works on (the pipeline, its denoiser,
    // its scheduler): stored weakly in the instance `__dict__` (see weak_ref), read as the object itself,
    // None once it is gone.
    Class& def_weak_ref(const char* name, const char* doc = nullptr);
    // The same for an object that the instance cannot work without (a pipeline adapter's pipeline): reading
    // it once the object is gone raises ReferenceError naming what was there, instead of giving None.
    Class& def_required_weak_ref(const char* name, const char* doc = nullptr);
    // An attribute holding a callable taken from the caller's objects (an original the helper calls): a
    // bound method is stored with its object held weakly (see weak_callable), anything else as it is.
    Class& def_weak_callable(const char* name, const char* doc = nullptr);
    // The helper's anchor: the object it was made for (the pipeline), held as def_weak_ref holds it. Every
    // patch the helper installs goes with it: when the anchor is freed, the patches come off whatever
    // outlives it (a module shared with another pipeline), which then runs as before the helper.
    Class& def_anchor(const char* name, const char* doc = nullptr);
    // `__getstate__` for a helper that keeps the originals of callables it patched (see helper_state):
    // pickling it, or an object carrying it, gives a working, independent copy.
    Class& def_helper_state();
    // The instance attributes that say a run is under way (a flag set while the pipeline's call runs, what
    // the run in progress was last seen with), with their values outside any run. A copy or a pickle taken
    // during a run starts outside it: helper_state gives it these values. Subclasses add their own.
    Class& def_run_state(std::initializer_list<std::pair<const char*, py::object>> outside);

    // Creates the class, binds it in the module and returns it.
    py::object finish();

private:
    py::object method(const char* name, Params params, const detail::BodyInfo& body, const char* doc);
    py::object property(py::object fget, py::object fset, const char* doc);
    py::object wrap_in(const char* builtin, py::object fn);
    Class& put(const char* name, py::object value);
    Class& weak_slot(const char* name, int kind, const char* doc);

    Module& mod_;
    std::string name_;
    py::tuple bases_;
    py::dict namespace_;
};

}  // namespace veltix::native
