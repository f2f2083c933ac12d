// The toolkit library linked into every deliverable module.
#include <stdexcept>
#include <string>
#include <vector>

#include "veltix/native/native.hpp"

namespace veltix::native {

namespace {

Api* g_api = nullptr;

Api& api() {
    if (!g_api) {
        // PyCapsule_Import walks attributes from the top package: import the submodule first.
        PyObject* owner = PyImport_ImportModule("veltix._native");
        if (!owner) throw py::error_already_set();
        Py_DECREF(owner);
        auto* a = static_cast<Api*>(PyCapsule_Import(kApiCapsule, 0));
        if (!a) throw py::error_already_set();
        if (a->version != kApiVersion) throw std::runtime_error("veltix._native has an incompatible version");
        g_api = a;
    }
    return *g_api;
}

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

const char* type_name(py::handle v) { return Py_TYPE(v.ptr())->tp_name; }

[[noreturn]] void wrong_type(const char* what, const char* expected, py::handle value) {
    raise(PyExc_TypeError,
          std::string("argument '") + what + "' must be " + expected + ", not " + type_name(value));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Functions

namespace detail {

void translate_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in a native function");
    }
}

py::object make_function(const char* name, const std::string& qualname, py::handle module_name, Params params,
                         const BodyInfo& body, const char* doc) {
    if (params.size() != body.arity)
        throw std::logic_error(qualname + ": " + std::to_string(params.size()) + " declared parameters but the body takes " +
                               std::to_string(body.arity));
    if (params.size() > static_cast<size_t>(kMaxParams)) throw std::logic_error(qualname + ": too many parameters");

    auto* sig = new Signature();
    try {
        bool seen_default = false;
        int i = 0;
        for (const P& p : params) {
            Param q;
            q.name = p.name;
            q.kind = p.kind;
            q.check = body.checks[i];
            q.name_obj = intern(p.name);
            if (p.default_value) q.default_value = p.default_value.inc_ref().ptr();
            const bool is_var = p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword;
            if (is_var != (body.is_varargs[i] || body.is_kwargs[i]) ||
                (p.kind == Kind::VarPositional && !body.is_varargs[i]) ||
                (p.kind == Kind::VarKeyword && !body.is_kwargs[i]))
                throw std::logic_error(qualname + ": parameter '" + q.name +
                                       "' must be bound to Varargs for *args and Kwargs for **kwargs");
            switch (p.kind) {
                case Kind::PositionalOrKeyword:
                    if (sig->var_positional >= 0 || sig->var_keyword >= 0 ||
                        static_cast<int>(sig->params.size()) != sig->n_positional)
                        throw std::logic_error(qualname + ": positional parameter after *args or keyword-only");
                    if (seen_default && !q.default_value)
                        throw std::logic_error(qualname + ": non-default parameter follows default parameter");
                    seen_default = seen_default || q.default_value;
                    if (!q.default_value) ++sig->n_required_positional;
                    ++sig->n_positional;
                    break;
                case Kind::KeywordOnly:
                    if (sig->var_keyword >= 0) throw std::logic_error(qualname + ": keyword-only after **kwargs");
                    ++sig->n_keyword_only;
                    break;
                case Kind::VarPositional:
                    if (sig->var_positional >= 0 || sig->var_keyword >= 0 ||
                        static_cast<int>(sig->params.size()) != sig->n_positional)
                        throw std::logic_error(qualname + ": misplaced *args");
                    sig->var_positional = i;
                    break;
                case Kind::VarKeyword:
                    if (sig->var_keyword >= 0) throw std::logic_error(qualname + ": two **kwargs");
                    sig->var_keyword = i;
                    break;
            }
            if (!is_var) sig->named_mask |= 1u << i;
            if (q.default_value) sig->default_mask |= 1u << i;
            if (q.check != Check::Any) sig->checked.push_back(i);
            if (q.check == Check::Float || q.check == Check::FloatOrNone) sig->converts = true;
            sig->params.push_back(std::move(q));
            q.name_obj = nullptr;  // moved
            q.default_value = nullptr;
            ++i;
        }
    } catch (...) {
        delete sig;
        throw;
    }
    py::str py_name(name);
    py::str py_qualname(qualname);
    py::object py_doc = doc ? py::object(py::str(doc)) : py::object();
    PyObject* fn = api().new_function(sig, body.thunk, body.fn, py_name.ptr(), py_qualname.ptr(), module_name.ptr(),
                                      py_doc ? py_doc.ptr() : nullptr);
    if (!fn) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Checks and exceptions

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_bare(PyObject* type) {
    PyErr_SetNone(type);
    throw py::error_already_set();
}

long long expect_int(py::handle value, const char* what) {
    if (!PyLong_CheckExact(value.ptr())) wrong_type(what, "int", value);
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::optional<long long> expect_int_or_none(py::handle value, const char* what) {
    if (value.is_none()) return std::nullopt;
    if (!PyLong_CheckExact(value.ptr())) wrong_type(what, "int or None", value);
    return expect_int(value, what);
}

std::string expect_str(py::handle value, const char* what) {
    if (!PyUnicode_CheckExact(value.ptr())) wrong_type(what, "str", value);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
    if (!s) throw py::error_already_set();
    return std::string(s, static_cast<size_t>(n));
}

double expect_float(py::handle value, const char* what) {
    PyObject* v = value.ptr();
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    if (v == Py_None || PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v))
        wrong_type(what, "float", value);
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        wrong_type(what, "float", value);
    }
    return d;
}

py::handle check_int_result(py::handle value, const char* function) {
    if (!value.is_none() && !PyLong_CheckExact(value.ptr()))
        raise(PyExc_TypeError, std::string("return value of ") + function + "() must be int, not " + type_name(value));
    return value;
}

// ---------------------------------------------------------------------------------------------
// Modules and classes

py::object Globals::operator[](py::handle name) const {
    PyObject* v = PyDict_GetItemWithError(dict_, name.ptr());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object Globals::operator[](const char* name) const { return (*this)[py::str(name)]; }

Module::Module(py::module_ m, Globals& globals) : m_(std::move(m)) {
    api();  // the shared types must be there before the first function is made
    name_ = m_.attr("__name__");
    if (!globals.dict_) globals.dict_ = py::handle(m_.attr("__dict__")).inc_ref().ptr();
}

py::object Module::import(const char* module, const char* name) {
    py::object mod = py::module_::import(module);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (!value) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    py::object obj = py::reinterpret_steal<py::object>(value);
    m_.attr(name) = obj;
    return obj;
}

py::object Module::import_module(const char* module, const char* as_name) {
    py::object mod = py::module_::import(module);
    m_.attr(as_name) = mod;
    return mod;
}

Class::Class(Module& mod, const char* name, py::tuple bases, const char* doc)
    : mod_(mod), name_(name), bases_(std::move(bases)) {
    namespace_["__module__"] = mod_.name();
    namespace_["__qualname__"] = py::str(name_);
    namespace_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

py::object Class::method(const char* name, Params params, const detail::BodyInfo& body, const char* doc) {
    return detail::make_function(name, name_ + "." + name, mod_.name(), params, body, doc);
}

py::object Class::property(py::object fget, py::object fset, const char* doc) {
    py::object builtins = py::module_::import("builtins");
    return builtins.attr("property")(fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
}

py::object Class::wrap_in(const char* builtin, py::object fn) {
    return py::module_::import("builtins").attr(builtin)(fn);
}

Class& Class::put(const char* name, py::object value) {
    namespace_[name] = std::move(value);
    return *this;
}

py::object Class::finish() {
    py::tuple bases = bases_.empty() ? py::make_tuple(py::module_::import("builtins").attr("object")) : bases_;
    py::handle meta = reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr()));
    py::object cls = meta(py::str(name_), bases, namespace_);
    mod_.module().attr(name_.c_str()) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Helpers

namespace {

// Builds the argument vector (with the leading offset slot) and the keyword-name tuple.
struct ArgVector {
    std::vector<PyObject*> argv;
    py::object kwnames;
    size_t nargs = 0;
    ArgVector(py::handle first, std::initializer_list<py::handle> args, std::initializer_list<KW> kws) {
        argv.reserve(args.size() + kws.size() + 2);
        argv.push_back(nullptr);  // offset slot
        if (first) argv.push_back(first.ptr());
        for (py::handle a : args) argv.push_back(a.ptr());
        nargs = argv.size() - 1;
        if (kws.size()) {
            py::tuple names(kws.size());
            size_t i = 0;
            for (const KW& kw : kws) {
                names[i++] = kw.name;
                argv.push_back(kw.value.ptr());
            }
            kwnames = std::move(names);
        }
    }
};

}  // namespace

py::object call_kw(py::handle callable, std::initializer_list<py::handle> args, std::initializer_list<KW> kws) {
    ArgVector v(py::handle(), args, kws);
    PyObject* r = PyObject_Vectorcall(callable.ptr(), v.argv.data() + 1, v.nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      v.kwnames ? v.kwnames.ptr() : nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object call_method_kw(py::handle obj, py::handle name, std::initializer_list<py::handle> args,
                          std::initializer_list<KW> kws) {
    ArgVector v(obj, args, kws);
    PyObject* r = PyObject_VectorcallMethod(name.ptr(), v.argv.data() + 1, v.nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            v.kwnames ? v.kwnames.ptr() : nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object call_with(py::handle callable, py::handle args_tuple, py::handle kwargs_dict) {
    py::object args = args_tuple ? py::reinterpret_borrow<py::object>(args_tuple) : py::object(py::tuple());
    PyObject* kw = (kwargs_dict && !kwargs_dict.is_none() && PyDict_GET_SIZE(kwargs_dict.ptr())) ? kwargs_dict.ptr()
                                                                                                  : nullptr;
    PyObject* r = PyObject_Call(callable.ptr(), args.ptr(), kw);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object bound(py::handle obj, py::handle name) { return obj.attr(name); }

void copy_metadata(py::handle wrapper, py::handle wrapped) {
    py::module_::import("functools").attr("update_wrapper")(wrapper, wrapped);
}

py::object wrap(py::handle target, py::handle wrapped) {
    PyObject* w = api().new_wrapper(target.ptr());
    if (!w) throw py::error_already_set();
    py::object wrapper = py::reinterpret_steal<py::object>(w);
    copy_metadata(wrapper, wrapped);
    return wrapper;
}

void warn(PyObject* category, const std::string& message, int stacklevel) {
    // A native method has no frame of its own: level 1 of the C API is already its caller.
    const int c_level = stacklevel > 1 ? stacklevel - 1 : 1;
    if (PyErr_WarnEx(category, message.c_str(), c_level) < 0) throw py::error_already_set();
}

bool truthy(py::handle value) {
    const int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

Py_ssize_t length(py::handle obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::tuple concat(py::handle a, py::handle b) {
    PyObject* t = PySequence_Concat(a.ptr(), b.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(t);
}

py::list new_list(py::handle iterable) {
    PyObject* list = PySequence_List(iterable.ptr());
    if (!list) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

std::string str_of(py::handle obj) { return py::str(obj).cast<std::string>(); }
std::string repr_of(py::handle obj) { return py::repr(obj).cast<std::string>(); }

}  // namespace veltix::native
