// The toolkit library linked into every deliverable module.
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in a native function");
    }
}

PyObject* make_varargs(const Frame& f) {
    if (!f.varargs) {
        PyObject* t = PyTuple_New(f.n_extra_args);
        if (!t) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < f.n_extra_args; ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(f.extra_args[i]));
        f.varargs = t;
    }
    return f.varargs;
}

PyObject* make_kwargs(const Frame& f) {
    if (!f.kwargs) {
        PyObject* d = PyDict_New();
        if (!d) throw py::error_already_set();
        for (uint32_t bits = f.kw_extra; bits; bits &= bits - 1) {
            const int j = __builtin_ctz(bits);
            if (PyDict_SetItem(d, PyTuple_GET_ITEM(f.kwnames, j), f.kwvalues[j]) < 0) {
                Py_DECREF(d);
                throw py::error_already_set();
            }
        }
        f.kwargs = d;
    }
    return f.kwargs;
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

long long saturated(py::handle value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

Int int_of(py::handle value) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (!overflow && v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return Int{value, overflow > 0 ? LLONG_MAX : LLONG_MIN, false};
    return Int{value, v, true};
}

long long expect_int(py::handle value, const char* what) {
    if (!PyLong_CheckExact(value.ptr())) wrong_type(what, "int", value);
    return saturated(value);
}

namespace {
long long int_attribute(py::handle value, py::handle name) {
    if (!PyLong_CheckExact(value.ptr()))
        raise(PyExc_TypeError, "attribute '" + py::str(name).cast<std::string>() + "' must be int, not " +
                                   type_name(value));
    return saturated(value);
}
}  // namespace

long long get_int(py::handle obj, AttrName& name) { return int_attribute(get(obj, name), name); }

long long get_int(py::handle obj, py::handle name) {
    py::object value = obj.attr(name);
    if (!PyLong_CheckExact(value.ptr()))
        raise(PyExc_TypeError, "attribute '" + py::str(name).cast<std::string>() + "' must be int, not " +
                                   type_name(value));
    return saturated(value);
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
    // Set-up runs again only after a failed one (pybind11 keeps a module whose set-up completed): the new
    // module's namespace replaces the failed one's, so an import retried once the missing dependency is
    // there starts afresh, as a Python module's would.
    PyObject* fresh = py::handle(m_.attr("__dict__")).inc_ref().ptr();
    Py_XSETREF(globals.dict_, fresh);
}

namespace {

// `from <package> import <name>` also finds a submodule not imported yet (`from PIL import Image`): as
// the interpreter does, a package that lacks the attribute gets its submodule imported. A submodule that
// does not exist leaves the attribute error to be reported; any other import error propagates.
void import_submodule_if_missing(py::handle package, const char* module, const char* name) {
    if (PyObject_HasAttrString(package.ptr(), name) || !PyObject_HasAttrString(package.ptr(), "__path__")) return;
    const std::string full = std::string(module) + "." + name;
    PyObject* sub = PyImport_ImportModule(full.c_str());
    if (sub) {
        Py_DECREF(sub);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw py::error_already_set();
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    PyObject* missing = value ? PyObject_GetAttrString(value, "name") : nullptr;
    const bool is_that_module = missing && PyUnicode_Check(missing) && PyUnicode_CompareWithASCIIString(missing, full.c_str()) == 0;
    Py_XDECREF(missing);
    if (is_that_module) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
        PyErr_Clear();
        return;
    }
    PyErr_Restore(type, value, trace);
    throw py::error_already_set();
}

}  // namespace

py::object Module::import(const char* module, const char* name) {
    py::object mod = py::module_::import(module);
    import_submodule_if_missing(mod, module, name);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (!value) {
        // As `from x import y` words it, with the lookup's own error (a lazy module's failure) as the cause.
        PyObject *type, *cause, *trace;
        PyErr_Fetch(&type, &cause, &trace);
        PyErr_NormalizeException(&type, &cause, &trace);
        Py_XDECREF(type);
        Py_XDECREF(trace);
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        if (cause && !PyErr_GivenExceptionMatches(cause, PyExc_AttributeError)) {
            PyObject *t, *v, *tb;
            PyErr_Fetch(&t, &v, &tb);
            PyErr_NormalizeException(&t, &v, &tb);
            PyException_SetCause(v, cause);  // steals the cause
            PyErr_Restore(t, v, tb);
        } else {
            Py_XDECREF(cause);
        }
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

Class& Class::weak_slot(const char* name, int kind, const char* doc) {
    py::str key(name);
    PyObject* slot = api().new_weak_slot(key.ptr(), kind, doc ? py::str(doc).ptr() : nullptr);
    if (!slot) throw py::error_already_set();
    return put(name, py::reinterpret_steal<py::object>(slot));
}

Class& Class::def_weak_ref(const char* name, const char* doc) { return weak_slot(name, WeakSlotKind::Object, doc); }

Class& Class::def_required_weak_ref(const char* name, const char* doc) {
    return weak_slot(name, WeakSlotKind::Required, doc);
}

Class& Class::def_weak_callable(const char* name, const char* doc) {
    return weak_slot(name, WeakSlotKind::Callable, doc);
}

Class& Class::def_anchor(const char* name, const char* doc) {
    weak_slot(name, WeakSlotKind::Object, doc);
    return put(kAnchorAttribute, py::str(name));
}

Class& Class::def_helper_state() {
    return def("__getstate__", {"self"}, [](py::handle self) { return helper_state(self); },
               "The instance's state, with the originals of patched callables kept in a picklable form.");
}

Class& Class::def_run_state(std::initializer_list<std::pair<const char*, py::object>> outside) {
    py::dict values;
    for (const auto& [name, value] : outside) values[py::str(name)] = value;
    return put(kRunStateAttribute, values);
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

// An argument vector: on the stack for the usual few arguments, on the heap beyond. Slot 0 is left
// free for PY_VECTORCALL_ARGUMENTS_OFFSET.
class ArgBuffer {
public:
    explicit ArgBuffer(size_t n) : p_(n <= kInline ? inline_ : (heap_ = std::make_unique<PyObject*[]>(n)).get()) {
        p_[0] = nullptr;
    }
    ArgBuffer(const ArgBuffer&) = delete;
    ArgBuffer& operator=(const ArgBuffer&) = delete;
    PyObject** data() { return p_; }

private:
    static constexpr size_t kInline = 16;
    PyObject* inline_[kInline];
    std::unique_ptr<PyObject*[]> heap_;
    PyObject** p_;
};

// The keyword-name tuple of call_kw / call_method_kw, kept per sequence of names: a call site passes the
// same interned names every time, so it gets the same tuple, which the callee recognises at once. The
// table is indexed by the names' addresses; an entry holds its names through its tuple, so their
// addresses stay theirs while it is kept.
PyObject* keyword_names(std::initializer_list<KW> kws) {
    constexpr size_t kMaxNames = 8, kEntries = 64;
    struct Entry {
        size_t n = 0;
        PyObject* names[kMaxNames] = {};
        PyObject* tuple = nullptr;
    };
    static Entry table[kEntries];
    const size_t n = kws.size();
    size_t slot = n;
    for (const KW& kw : kws) slot = slot * 31 + (reinterpret_cast<uintptr_t>(kw.name.ptr()) >> 4);
    Entry& e = table[(slot ^ (slot >> 7)) % kEntries];
    if (n <= kMaxNames && e.tuple && e.n == n) {
        size_t i = 0;
        for (const KW& kw : kws) {
            if (e.names[i] != kw.name.ptr()) break;
            ++i;
        }
        if (i == n) return Py_NewRef(e.tuple);
    }
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (!t) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (const KW& kw : kws) PyTuple_SET_ITEM(t, i++, Py_NewRef(kw.name.ptr()));
    if (n <= kMaxNames) {
        Py_XSETREF(e.tuple, Py_NewRef(t));
        e.n = n;
        size_t k = 0;
        for (const KW& kw : kws) e.names[k++] = kw.name.ptr();
    }
    return t;
}

// The argument vector of a call: `first` (if any), the positional arguments, then the keyword values.
struct ArgVector {
    ArgBuffer buf;
    size_t nargs = 0;
    py::object kwnames;
    ArgVector(py::handle first, std::initializer_list<py::handle> args, std::initializer_list<KW> kws)
        : buf(args.size() + kws.size() + 2) {
        PyObject** v = buf.data();
        size_t k = 1;
        if (first) v[k++] = first.ptr();
        for (py::handle a : args) v[k++] = a.ptr();
        nargs = k - 1;
        for (const KW& kw : kws) v[k++] = kw.value.ptr();
        if (kws.size()) kwnames = py::reinterpret_steal<py::object>(keyword_names(kws));
    }
    PyObject* const* argv() { return buf.data() + 1; }
};

py::object checked(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A call with `self` (for a method call) and `first`, followed by a body's own *args and **kwargs.
// Keywords that are still a view of the body's call are passed on with the caller's names tuple.
py::object forward(py::handle callable, py::handle name, py::handle self, std::initializer_list<py::handle> first,
                   const Varargs& args, const Kwargs& kwargs) {
    const Frame& kf = kwargs.frame();
    const Py_ssize_t n_pos = args.size();
    Py_ssize_t nkw = 0;
    PyObject* names = nullptr;
    py::object owned_names;
    if (kf.kwargs) {
        nkw = PyDict_GET_SIZE(kf.kwargs);
    } else if (kf.kw_extra) {
        nkw = __builtin_popcount(kf.kw_extra);
        if (nkw == PyTuple_GET_SIZE(kf.kwnames)) names = kf.kwnames;  // every keyword: the tuple as it came
    }
    const size_t lead = (self ? 1 : 0) + first.size();
    ArgBuffer buf(1 + lead + static_cast<size_t>(n_pos + nkw));
    PyObject** v = buf.data() + 1;
    size_t k = 0;
    if (self) v[k++] = self.ptr();
    for (py::handle a : first) v[k++] = a.ptr();
    for (Py_ssize_t i = 0; i < n_pos; ++i) v[k++] = args[i].ptr();
    const size_t nargs = k;
    if (nkw && !names) {
        owned_names = py::reinterpret_steal<py::object>(PyTuple_New(nkw));
        if (!owned_names) throw py::error_already_set();
        names = owned_names.ptr();
        Py_ssize_t j = 0;
        if (kf.kwargs) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(kf.kwargs, &pos, &key, &value)) {
                PyTuple_SET_ITEM(names, j++, Py_NewRef(key));
                v[k++] = value;
            }
        } else {
            for (uint32_t bits = kf.kw_extra; bits; bits &= bits - 1) {
                const int i = __builtin_ctz(bits);
                PyTuple_SET_ITEM(names, j++, Py_NewRef(PyTuple_GET_ITEM(kf.kwnames, i)));
                v[k++] = kf.kwvalues[i];
            }
        }
    } else {
        for (Py_ssize_t j = 0; j < nkw; ++j) v[k++] = kf.kwvalues[j];
    }
    const size_t nargsf = nargs | PY_VECTORCALL_ARGUMENTS_OFFSET;
    if (name) return checked(PyObject_VectorcallMethod(name.ptr(), v, nargsf, names));
    return checked(PyObject_Vectorcall(callable.ptr(), v, nargsf, names));
}

}  // namespace

py::object call_kw(py::handle callable, std::initializer_list<py::handle> args, std::initializer_list<KW> kws) {
    ArgVector v(py::handle(), args, kws);
    return checked(PyObject_Vectorcall(callable.ptr(), v.argv(), v.nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       v.kwnames ? v.kwnames.ptr() : nullptr));
}

py::object call_method_kw(py::handle obj, py::handle name, std::initializer_list<py::handle> args,
                          std::initializer_list<KW> kws) {
    ArgVector v(obj, args, kws);
    return checked(PyObject_VectorcallMethod(name.ptr(), v.argv(), v.nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                             v.kwnames ? v.kwnames.ptr() : nullptr));
}

py::object call_with(py::handle callable, py::handle args_tuple, py::handle kwargs_dict) {
    py::object args = args_tuple ? py::reinterpret_borrow<py::object>(args_tuple) : py::object(py::tuple());
    PyObject* kw = (kwargs_dict && !kwargs_dict.is_none() && PyDict_GET_SIZE(kwargs_dict.ptr())) ? kwargs_dict.ptr()
                                                                                                  : nullptr;
    return checked(PyObject_Call(callable.ptr(), args.ptr(), kw));
}

py::object call_with(py::handle callable, std::initializer_list<py::handle> first, const Varargs& args,
                     const Kwargs& kwargs) {
    return forward(callable, py::handle(), py::handle(), first, args, kwargs);
}

py::object call_method_with(py::handle obj, py::handle name, std::initializer_list<py::handle> first,
                            const Varargs& args, const Kwargs& kwargs) {
    return forward(py::handle(), name, obj, first, args, kwargs);
}

Method::Method(py::handle obj, py::handle name) : obj_(obj) {
    PyObject* found = nullptr;
    unbound_ = _PyObject_GetMethod(obj.ptr(), name.ptr(), &found) == 1;
    if (!found) throw py::error_already_set();
    found_ = py::reinterpret_steal<py::object>(found);
}

bool Method::runs(const void* body) const { return unbound_ && api().native_body(found_.ptr()) == body; }

py::object Method::call(std::initializer_list<py::handle> args) const {
    ArgVector v(unbound_ ? obj_ : py::handle(), args, {});
    return checked(PyObject_Vectorcall(found_.ptr(), v.argv(), v.nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object Method::call_with(std::initializer_list<py::handle> first, const Varargs& args, const Kwargs& kwargs) const {
    return forward(found_, py::handle(), unbound_ ? obj_ : py::handle(), first, args, kwargs);
}

py::object Method::call_kw(std::initializer_list<py::handle> args, std::initializer_list<KW> kws) const {
    ArgVector v(unbound_ ? obj_ : py::handle(), args, kws);
    return checked(PyObject_Vectorcall(found_.ptr(), v.argv(), v.nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       v.kwnames ? v.kwnames.ptr() : nullptr));
}

bool is_body(py::handle function, const void* body) { return api().native_body(function.ptr()) == body; }

py::handle class_attr(py::handle obj, py::handle name) { return _PyType_Lookup(Py_TYPE(obj.ptr()), name.ptr()); }

bool default_attribute_access(py::handle obj) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    return type->tp_getattro == PyObject_GenericGetAttr && type->tp_setattro == PyObject_GenericSetAttr;
}

bool is_int(py::handle obj) { return PyLong_CheckExact(obj.ptr()); }
bool is_list(py::handle obj) { return PyList_CheckExact(obj.ptr()); }

py::object bound(py::handle obj, py::handle name) { return obj.attr(name); }

AttrName::AttrName(const char* text) : name(PyUnicode_InternFromString(text)) {
    if (!name) throw py::error_already_set();
}

namespace {

// The instance dict that `obj.<name>` reads and writes, when the class has no say in it; nullptr otherwise
// (or when the object has no dict yet).
PyObject* state_dict(PyObject* obj, AttrName& attr) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type != attr.checked_type || type->tp_version_tag != attr.checked_version ||
        !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        attr.checked_type = nullptr;
        if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr)
            return nullptr;
        if (_PyType_Lookup(type, attr.name)) return nullptr;  // also gives the class a valid version tag
        if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return nullptr;
        attr.checked_type = type;
        attr.checked_version = type->tp_version_tag;
    }
    PyObject** dict = _PyObject_GetDictPtr(obj);
    return dict ? *dict : nullptr;
}

}  // namespace

py::object get(py::handle obj, AttrName& name) {
    if (PyObject* dict = state_dict(obj.ptr(), name)) {
        py::object held = py::reinterpret_borrow<py::object>(dict);  // a key's __eq__ may drop the dict
        if (PyObject* value = PyDict_GetItemWithError(dict, name.name)) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return checked(PyObject_GetAttr(obj.ptr(), name.name));  // absent: the interpreter's AttributeError
}

void set(py::handle obj, AttrName& name, py::handle value) {
    if (PyObject* dict = state_dict(obj.ptr(), name)) {
        if (PyDict_SetItem(dict, name.name, value.ptr()) < 0) throw py::error_already_set();
        return;
    }
    set(obj, py::handle(name.name), value);
}

void set(py::handle obj, AttrName& name, long long value) { set(obj, name, py::int_(value)); }
void set_bool(py::handle obj, AttrName& name, bool value) { set(obj, name, value ? Py_True : Py_False); }

void set(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}
void set(py::handle obj, py::handle name, long long value) { set(obj, name, py::int_(value)); }
void set(py::handle obj, py::handle name, double value) { set(obj, name, py::float_(value)); }
void set_bool(py::handle obj, py::handle name, bool value) { set(obj, name, value ? Py_True : Py_False); }

bool hasattr(py::handle obj, py::handle name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (value) {
        Py_DECREF(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

void delattr(py::handle obj, py::handle name) {
    if (PyObject_DelAttr(obj.ptr(), name.ptr()) < 0) throw py::error_already_set();
}

void delattr_if_present(py::handle obj, py::handle name) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);  // an error being handled stays the one to see
    if (PyObject_DelAttr(obj.ptr(), name.ptr()) < 0) PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

bool isinstance(py::handle obj, py::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object getitem(py::handle obj, py::handle key) {
    PyObject* value = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

py::object getitem(py::handle obj, long long index) { return getitem(obj, py::int_(index)); }

void setitem(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

bool contains(py::handle container, py::handle key) {
    const int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object dict_get(py::handle dict, py::handle key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

py::object floordiv(py::handle a, py::handle b) {
    PyObject* r = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object rich_compare(py::handle a, py::handle b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void check_list_length(long long n) {
    if (n > static_cast<long long>(PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(PyObject*)))) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
}

py::tuple tail(py::handle tuple, Py_ssize_t start) {
    PyObject* t = PyTuple_GetSlice(tuple.ptr(), start, PY_SSIZE_T_MAX);
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(t);
}

py::dict copy_dict(py::handle dict) {
    PyObject* d = PyDict_Copy(dict.ptr());
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

py::tuple as_tuple(py::handle iterable) {
    PyObject* t = PySequence_Tuple(iterable.ptr());
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(t);
}

py::tuple unpack(py::handle iterable, Py_ssize_t n) {
    py::tuple values = as_tuple(iterable);
    const Py_ssize_t got = PyTuple_GET_SIZE(values.ptr());
    if (got < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(got) + ")");
    if (got > n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    return values;
}

py::dict as_kwargs(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) return py::reinterpret_borrow<py::dict>(mapping);
    if (!PyMapping_Check(mapping.ptr()) || !native::hasattr(mapping, VN_NAME("keys")))
        raise(PyExc_TypeError, std::string("argument after ** must be a mapping, not ") + type_name(mapping));
    py::dict out;
    if (PyDict_Merge(out.ptr(), mapping.ptr(), 1) < 0) throw py::error_already_set();
    return out;
}

namespace detail {

py::object enter(py::handle manager, py::object& exit) {
    py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr()));
    py::object enter_fn = type.attr("__enter__");
    exit = type.attr("__exit__");
    return enter_fn(manager);
}

void exit_cleanly(py::handle exit, py::handle manager) { exit(manager, py::none(), py::none(), py::none()); }

bool exit_with_error(py::handle exit, py::handle manager, py::error_already_set& e) {
    py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    return truthy(exit(manager, e.type(), e.value(), trace));
}

py::error_already_set current_as_python_error() {
    translate_exception();
    return py::error_already_set();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Installing and restoring wrappers

namespace {

PatchObject* patch_of(py::handle value) {
    return Py_TYPE(value.ptr()) == api().patch_type ? reinterpret_cast<PatchObject*>(value.ptr()) : nullptr;
}

// The owner's own value of `name` (its instance dict), or an empty object.
py::object own_value(py::handle owner, py::handle name) {
    PyObject** dict = _PyObject_GetDictPtr(owner.ptr());
    if (!dict || !*dict) return py::object();
    return dict_get(*dict, name);
}

py::list patches_of(py::handle helper) {
    py::object patches = own_value(helper, VN_NAME("_patches"));
    if (!patches) {
        patches = py::list();
        set(helper, VN_NAME("_patches"), patches);
    }
    return py::reinterpret_borrow<py::list>(patches);
}

bool same_place(PatchObject* p, py::handle owner, py::handle name) {
    return patch_owner(p) == owner.ptr() && PyUnicode_Compare(p->name, name.ptr()) == 0;
}

// The helper whose bound method `patch` calls (also through a functools.partial, also a parked one, see park),
// or the replacement itself; borrowed, None once a parked replacement's helper is gone.
PyObject* helper_of(PatchObject* p) {
    PyObject* self = api().method_self(p->replacement);
    return self ? self : p->replacement;
}

// `callable` with its bound method (also the function of a functools.partial) turned by `turn`; anything else
// as it is.
template <class F>
py::object with_method(py::handle callable, F&& turn) {
    if (std::string_view(Py_TYPE(callable.ptr())->tp_name) != "functools.partial") return turn(callable);
    py::object partial = py::reinterpret_borrow<py::object>(callable);
    py::object keywords = partial.attr("keywords");
    return call_with(reinterpret_cast<PyObject*>(Py_TYPE(callable.ptr())),
                     concat(py::make_tuple(turn(partial.attr("func"))), partial.attr("args")), keywords);
}

// A patch that a restore leaves in the call path as a pass-through, under someone's layer, holds its helper
// weakly from then on (it calls nothing of it while switched off): an undone helper is freed once nothing else
// holds it, and the patch is then left behind (see object.hpp). Enabling the helper again takes the
// replacement back strongly (unpark).
void park(PatchObject* p) {
    py::object weak = with_method(p->replacement, [](py::handle method) { return weak_callable(method); });
    Py_SETREF(p->replacement, weak.release().ptr());
}

void unpark(PatchObject* p) {
    py::object strong = with_method(p->replacement, [](py::handle method) -> py::object {
        if (Py_TYPE(method.ptr()) != api().weak_method_type) return py::reinterpret_borrow<py::object>(method);
        PyObject* bound = PyMethod_New(method.attr("__func__").ptr(), method.attr("__self__").ptr());
        if (!bound) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(bound);
    });
    Py_SETREF(p->replacement, strong.release().ptr());
}

// Whether `patch` calls a bound method of `helper` (or `helper` itself).
bool belongs_to(PatchObject* p, py::handle helper) { return helper_of(p) == helper.ptr(); }

// A helper's patches that a restore left in the call path as pass-throughs, under a layer someone put
// over them: enabling the helper again switches them back on (see reinstall).
py::object passthroughs_of(py::handle helper) { return own_value(helper, VN_NAME("_passthrough_patches")); }

void remember_passthrough(py::handle helper, py::handle patch) {
    py::object kept = passthroughs_of(helper);
    if (!kept) {
        kept = py::list();
        set(helper, VN_NAME("_passthrough_patches"), kept);
    }
    if (!contains(kept, patch)) py::reinterpret_borrow<py::list>(kept).append(patch);
}

// Removes every entry of the helper's list `items` (empty: none) that is `patch` itself.
void drop_from(py::handle items, py::handle patch) {
    if (!items) return;
    py::list list = py::reinterpret_borrow<py::list>(items);
    for (Py_ssize_t i = static_cast<Py_ssize_t>(list.size()) - 1; i >= 0; --i) {
        if (py::object(list[static_cast<size_t>(i)]).is(patch) && PySequence_DelItem(list.ptr(), i) < 0)
            throw py::error_already_set();
    }
}

void forget_passthrough(py::handle patch) {
    drop_from(passthroughs_of(helper_of(reinterpret_cast<PatchObject*>(patch.ptr()))), patch);
}

// Puts back what `owner.<name>` was before `p`, passing over pass-through patches that nobody needs any
// more: they leave the call path, and their helpers forget them.
void put_back_prior(PatchObject* p, py::handle owner, py::handle name) {
    PatchObject* prior = p->prior ? patch_of(p->prior) : nullptr;
    PyObject* value = p->prior;
    while (prior && !prior->active && same_place(prior, owner, name)) {
        forget_passthrough(value);
        value = prior->prior;
        prior = value ? patch_of(value) : nullptr;
    }
    if (value) {
        set(owner, name, value);
    } else if (PyObject_DelAttr(owner.ptr(), name.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// Whether `top` and the patches under it down to `p` all live only as long as the layer they wrap.
bool only_followers_above(PatchObject* top, PatchObject* p, py::handle owner, py::handle name) {
    for (PatchObject* q = top; q && q->active && q->with_prior && same_place(q, owner, name);
         q = q->prior ? patch_of(q->prior) : nullptr) {
        if (q->prior == reinterpret_cast<PyObject*>(p)) return true;
    }
    return false;
}

bool may_be_in_path(py::handle patch, py::handle owner, py::handle name);

// Restores one patch; true when it stays in the call path as a pass-through under someone's layer (said
// with a warning, once, unless `quiet`).
bool restore_patch(py::handle patch_obj, bool quiet = false) {
    PatchObject* p = reinterpret_cast<PatchObject*>(patch_obj.ptr());
    // Held: the owner's `__setattr__` below may run Python code, a collector pass included.
    py::object owner = py::reinterpret_borrow<py::object>(patch_owner(p));
    py::handle name = p->name;
    if (!owner) {  // the patched object is gone, and its attributes with it
        p->active = 0;
        return false;
    }
    py::object current = own_value(owner, name);
    if (current.is(patch_obj)) {
        p->active = 0;
        put_back_prior(p, owner, name);
        return false;
    }
    // Already out of the call path: taken out with the layer it wrapped.
    if (!p->active) return false;
    p->active = 0;
    if (!current) return false;  // someone removed it: nothing of ours is left to undo
    // A layer under it was removed by assigning what that layer wrapped (accelerate's hook removal): the owner
    // holds what is there now, without ours.
    if (!may_be_in_path(patch_obj, owner, name)) return false;
    PatchObject* outer = patch_of(current);
    if (outer && outer->active) {
        // Wrappers that live only as long as the layer they wrap go out with ours, as if nobody had
        // wrapped over it; any other helper's layer collapses ours when it is restored.
        if (only_followers_above(outer, p, owner, name)) {
            for (PatchObject* q = outer; q != p; q = patch_of(q->prior)) q->active = 0;
            put_back_prior(p, owner, name);
            return false;
        }
        park(p);
        return true;
    }
    if (!p->warned && !quiet) {
        p->warned = 1;
        warn(PyExc_RuntimeWarning,
             std::string(Py_TYPE(owner.ptr())->tp_name) + "." + py::str(name).cast<std::string>() +
                 " was wrapped again after veltix installed its wrapper there; that outer wrapper stays in place "
                 "and veltix's wrapper now passes every call straight through.",
             1);
    }
    park(p);
    return true;
}

// Whether `patch` may still be in the call path of `owner.<name>`: the chain from the owner's own value,
// followed through patches and `__wrapped__`, meets it, or reaches a wrapper it cannot see through.
// False when the chain ends (no own value, the class's callable bound to the owner) without meeting it.
bool may_be_in_path(py::handle patch, py::handle owner, py::handle name) {
    py::object node = own_value(owner, name);
    for (int depth = 0; node && depth < 1000; ++depth) {
        if (node.is(patch)) return true;
        if (PatchObject* p = patch_of(node)) {
            node = p->prior ? py::reinterpret_borrow<py::object>(p->prior) : py::object();
            continue;
        }
        // The owner's class callable bound to it: the bottom of the chain.
        if (PyMethod_Check(node.ptr()) && PyMethod_GET_SELF(node.ptr()) == owner.ptr()) return false;
        py::object inner = py::getattr(node, VN_NAME("__wrapped__"), py::none());
        if (inner.is_none()) return true;
        node = std::move(inner);
    }
    return static_cast<bool>(node);
}

// The owner's own value of `name` once what copies of parts and released patches left there has gone: the owner
// gets back what it had under them.
py::object without_left_behind(py::handle owner, py::handle name) {
    py::object current = own_value(owner, name);
    for (PatchObject* left = current ? patch_of(current) : nullptr; left && api().left_behind(current.ptr());
         left = current ? patch_of(current) : nullptr) {
        if (left->prior) {
            set(owner, name, left->prior);
        } else {
            veltix::native::delattr(owner, name);
        }
        current = own_value(owner, name);
    }
    return current;
}

bool is_method(py::handle value) {
    return PyMethod_Check(value.ptr()) || Py_TYPE(value.ptr()) == api().weak_method_type;
}

// Whether a kept callable stands for `callable`: it is that object, or a method (also a weak one) bound to the
// same object with the same function.
bool stands_for(py::handle kept, py::handle callable) {
    if (kept.is(callable)) return true;
    if (!is_method(kept) || !is_method(callable)) return false;
    PyObject* self = api().method_self(kept.ptr());
    if (!self || self == Py_None || self != api().method_self(callable.ptr())) return false;
    return kept.attr(VN_NAME("__func__")).is(callable.attr(VN_NAME("__func__")));
}

// Points what `obj` keeps of `before` (its attributes, and the items of its list attributes, that stand for it)
// at `after`, held as a kept original is (a bound method weakly).
void retarget(py::handle obj, py::handle before, py::handle after) {
    PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
    if (!dict || !*dict) return;
    py::dict state = py::reinterpret_borrow<py::dict>(*dict);
    py::object kept = weak_callable(after);
    for (py::handle key : new_list(state)) {
        if (key.equal(VN_NAME("_patches")) || key.equal(VN_NAME("_passthrough_patches"))) continue;
        py::object value = dict_get(state, key);
        if (!value) continue;
        if (stands_for(value, before)) {
            setitem(state, key, kept);
        } else if (PyList_CheckExact(value.ptr())) {
            py::list items = py::reinterpret_borrow<py::list>(value);
            for (size_t i = 0; i < items.size(); ++i)
                if (stands_for(py::object(items[i]), before)) items[i] = kept;
        }
    }
}

// Puts `patch`, active but out of its owner's call path, back in: over what the owner holds now, together with
// the active patches under it that went out with it (layers of our helpers stay in their order). The lowest
// of them records what is there now as its prior, and its helper's kept originals follow.
void rejoin_patch(py::handle patch) {
    PatchObject* top = patch_of(patch);
    py::object owner = py::reinterpret_borrow<py::object>(patch_owner(top));
    py::handle name = top->name;
    PatchObject* link = top;
    for (PatchObject* q = link->prior ? patch_of(link->prior) : nullptr;
         q && q->active && same_place(q, owner, name) && !may_be_in_path(link->prior, owner, name);
         q = link->prior ? patch_of(link->prior) : nullptr)
        link = q;
    py::object link_obj = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(link));
    py::object before = prior_callable(link_obj);
    py::object current = without_left_behind(owner, name);
    py::object old_prior = py::reinterpret_steal<py::object>(link->prior);
    link->prior = current ? current.inc_ref().ptr() : nullptr;
    try {
        set(owner, name, patch);
    } catch (py::error_already_set&) {
        Py_XSETREF(link->prior, old_prior.release().ptr());
        throw;
    }
    py::object after = prior_callable(link_obj);
    retarget(py::reinterpret_borrow<py::object>(helper_of(link)), before, after);
    retarget(link_obj, before, after);
}

}  // namespace

void rejoin(py::handle helper) {
    py::object patches = own_value(helper, VN_NAME("_patches"));
    if (!patches) return;
    for (py::handle patch : new_list(patches)) {
        PatchObject* p = patch_of(patch);
        if (!p || !p->active || !patch_owner(p)) continue;
        py::object owner = py::reinterpret_borrow<py::object>(patch_owner(p));
        if (!may_be_in_path(patch, owner, p->name)) rejoin_patch(patch);
    }
}

py::object reinstall(py::handle helper, py::handle owner, py::handle name) {
    py::object current = own_value(owner, name);
    py::object found;
    if (PatchObject* p = current ? patch_of(current) : nullptr) {
        if (same_place(p, owner, name) && belongs_to(p, helper)) found = current;
    }
    // Active under a layer someone put over it (enabled twice).
    if (!found) {
        if (py::object patches = own_value(helper, VN_NAME("_patches"))) {
            for (py::handle patch : patches) {
                PatchObject* p = patch_of(patch);
                if (p && p->active && same_place(p, owner, name)) found = py::reinterpret_borrow<py::object>(patch);
            }
        }
    }
    // A pass-through still in the call path under that layer.
    if (!found) {
        if (py::object kept = passthroughs_of(helper)) {
            for (py::handle patch : new_list(kept)) {
                PatchObject* p = patch_of(patch);
                if (!p || !same_place(p, owner, name)) continue;
                if (may_be_in_path(patch, owner, name)) {
                    found = py::reinterpret_borrow<py::object>(patch);
                } else {
                    forget_passthrough(patch);  // the owner's callable was replaced without it
                }
            }
        }
    }
    if (!found) return py::none();
    forget_passthrough(found);
    unpark(reinterpret_cast<PatchObject*>(found.ptr()));
    reinterpret_cast<PatchObject*>(found.ptr())->active = 1;
    reinterpret_cast<PatchObject*>(found.ptr())->suspended = 0;
    py::list patches = patches_of(helper);
    if (!contains(patches, found)) patches.append(found);
    return found;
}

py::object anchor_of(py::handle helper) {
    py::object name = py::getattr(reinterpret_cast<PyObject*>(Py_TYPE(helper.ptr())), kAnchorAttribute, py::none());
    if (name.is_none()) return py::none();
    return py::getattr(helper, name, py::none());
}

py::object install(py::handle helper, py::handle owner, py::handle name, py::handle replacement, py::handle wrapped,
                   bool with_prior) {
    py::object kept = reinstall(helper, owner, name);
    if (!kept.is_none()) return kept;
    py::list patches = patches_of(helper);
    py::object current = without_left_behind(owner, name);
    PyObject* raw = api().new_patch(owner.ptr(), name.ptr(), current ? current.ptr() : nullptr, replacement.ptr());
    if (!raw) throw py::error_already_set();
    py::object patch = py::reinterpret_steal<py::object>(raw);
    reinterpret_cast<PatchObject*>(raw)->with_prior = with_prior ? 1 : 0;
    if (api().set_patch_anchor(raw, anchor_of(helper).ptr()) < 0) throw py::error_already_set();
    if (wrapped) {
        copy_metadata(patch, wrapped);
        // The wrapped callable is as a rule the owner's own bound method: kept weakly, or the owner would
        // hold itself through its patch.
        patch.attr("__wrapped__") = weak_callable(wrapped);
    }
    set(owner, name, patch);
    patches.append(patch);
    return patch;
}

void restore(py::handle helper, py::handle owner, py::handle name) {
    py::object patches = own_value(helper, VN_NAME("_patches"));
    if (!patches) return;
    py::list list = py::reinterpret_borrow<py::list>(patches);
    for (Py_ssize_t i = static_cast<Py_ssize_t>(list.size()) - 1; i >= 0; --i) {
        py::object patch = list[static_cast<size_t>(i)];
        PatchObject* p = patch_of(patch);
        if (!p || !same_place(p, owner, name)) continue;
        if (PySequence_DelItem(list.ptr(), i) < 0) throw py::error_already_set();
        if (restore_patch(patch)) remember_passthrough(helper, patch);
    }
}

void restore_all(py::handle helper) {
    py::object patches = own_value(helper, VN_NAME("_patches"));
    if (!patches) return;
    py::list list = py::reinterpret_borrow<py::list>(patches);
    while (list.size()) {
        const Py_ssize_t last = static_cast<Py_ssize_t>(list.size()) - 1;
        py::object patch = list[static_cast<size_t>(last)];
        if (PySequence_DelItem(list.ptr(), last) < 0) throw py::error_already_set();
        if (patch_of(patch) && restore_patch(patch)) remember_passthrough(helper, patch);
    }
}

int release_patch(PyObject* patch_ptr) noexcept {
    try {
        py::handle patch(patch_ptr);
        PatchObject* p = patch_of(patch);
        if (!p) return 0;
        // Out of the helper's lists first, while the patch still names its helper.
        drop_from(own_value(helper_of(p), VN_NAME("_patches")), patch);
        forget_passthrough(patch);
        // Out of the call path where it can be; under someone's layer it passes every call through. Nobody is
        // undoing anything here (the pipeline was dropped): no warning.
        restore_patch(patch, /*quiet=*/true);
        // It calls nothing of the helper's any more: the helper may go.
        Py_SETREF(p->replacement, Py_NewRef(Py_None));
        Py_CLEAR(p->anchor);
        return 0;
    } catch (...) {
        detail::translate_exception();
        return -1;
    }
}

py::object active_patch(py::handle owner, py::handle name) {
    py::object current = own_value(owner, name);
    PatchObject* p = current ? patch_of(current) : nullptr;
    if (p && p->active) return current;
    return py::none();
}

py::object prior_callable(py::handle patch) {
    PyObject* r = api().patch_prior_callable(patch.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object original(py::handle helper, py::handle owner, py::handle name) {
    if (py::object patches = own_value(helper, VN_NAME("_patches"))) {
        for (py::handle patch : patches) {
            PatchObject* p = patch_of(patch);
            if (p && same_place(p, owner, name)) return prior_callable(patch);
        }
    }
    return owner.attr(name);
}

py::object weak_ref(py::handle target) {
    if (Py_TYPE(target.ptr()) == api().weak_ref_type || !PyType_SUPPORTS_WEAKREFS(Py_TYPE(target.ptr())))
        return py::reinterpret_borrow<py::object>(target);
    return call(reinterpret_cast<PyObject*>(api().weak_ref_type), target);
}

py::object weak_callable(py::handle callable) {
    if (PyMethod_Check(callable.ptr()) && PyType_SUPPORTS_WEAKREFS(Py_TYPE(PyMethod_GET_SELF(callable.ptr()))))
        return call(reinterpret_cast<PyObject*>(api().weak_method_type), callable);
    return py::reinterpret_borrow<py::object>(callable);
}

py::object strong(py::handle value) {
    if (Py_TYPE(value.ptr()) == api().weak_ref_type) return call(value);
    return py::reinterpret_borrow<py::object>(value);
}

py::object patch_helper(py::handle patch) {
    PatchObject* p = patch_of(patch);
    if (!p) return py::none();
    return py::reinterpret_borrow<py::object>(helper_of(p));
}

py::object helper_state(py::handle self) {
    PyObject** dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict || !*dict) return py::dict();
    PyObject* made = api().picklable_state(*dict);
    if (!made) throw py::error_already_set();
    py::dict state = py::reinterpret_steal<py::dict>(made);
    // Each class in the method resolution order declares its own run state; the instance's values of it
    // describe the run under way, which the copy is not part of.
    for (py::handle cls : py::reinterpret_borrow<py::tuple>(Py_TYPE(self.ptr())->tp_mro)) {
        py::object outside = dict_get(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, VN_NAME(kRunStateAttribute));
        if (!outside) continue;
        for (auto [name, value] : py::reinterpret_borrow<py::dict>(outside))
            if (state.contains(name)) state[name] = value;
    }
    return std::move(state);
}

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

namespace {

bool in_packages(PyObject* module_name, std::initializer_list<const char*> packages) {
    if (!module_name || !PyUnicode_Check(module_name)) return false;
    const char* name = PyUnicode_AsUTF8(module_name);
    if (!name) throw py::error_already_set();
    const std::string_view view(name);
    for (const char* package : packages) {
        const std::string_view p(package);
        if (view == p || (view.size() > p.size() && view.substr(0, p.size()) == p && view[p.size()] == '.'))
            return true;
    }
    return false;
}

}  // namespace

void warn_outside(PyObject* category, const std::string& message, std::initializer_list<const char*> packages) {
    // Level 1 of the C API is the native method's caller; every frame of the packages above it adds one.
    int c_level = 1;
    py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    while (frame) {
        auto* f = reinterpret_cast<PyFrameObject*>(frame.ptr());
        py::object globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(f));
        if (!in_packages(dict_get(globals, VN_NAME("__name__")).ptr(), packages)) break;
        py::object back = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetBack(f)));
        if (!back) break;
        frame = std::move(back);
        ++c_level;
    }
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
