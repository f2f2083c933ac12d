// The two Python types of the toolkit, built into `veltix._native` only.
//
// NativeFunction: a C++ body with a declared Python parameter list. It is called through
// vectorcall, is a method descriptor (so `obj.method(x)` reaches it with `self` first and no bound
// method in between), binds like a Python function in `__get__`, owns a `__dict__` for the usual
// function metadata, reports its parameters through `__signature__`, binds arguments with the
// interpreter's own error texts, pickles by qualified name and deep-copies to itself.
//
// Wrapper: forwards every call to a target callable and carries copied metadata; it is what a
// helper installs where the replaced callable's name and documentation must stay visible.
#include <Python.h>
#include <structmember.h>

#include <string>

#include "veltix/native/object.hpp"

namespace veltix::native {
namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* signature;  // cached inspect.Signature
    Signature* sig;
    Thunk thunk;
    void* fn;
    // Call sites pass the same keyword-name tuple on every call: the slots its names bound to last
    // time are remembered, so a repeated keyword call skips the name search.
    PyObject* kw_names;                 // the tuple, or nullptr
    signed char kw_slot[kMaxParams];    // per keyword: its parameter, or -1 for **kwargs
    unsigned kw_mask;                   // the parameters those keywords fill
};

struct WrapperObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakreflist;
    PyObject* target;
};

PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject WrapperType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// ---------------------------------------------------------------------------------------------
// Error texts, as the interpreter words them for Python functions.

PyObject* qualname_of(FunctionObject* f) {
    if (f->dict) {
        PyObject* q = PyDict_GetItemString(f->dict, "__qualname__");
        if (q && PyUnicode_Check(q)) {
            Py_INCREF(q);
            return q;
        }
    }
    return PyUnicode_FromString("<native function>");
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string join_names(const std::vector<const std::string*>& names) {
    std::string out;
    const size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
        out += "'" + *names[i] + "'";
    }
    return out;
}

void raise_missing(FunctionObject* f, const std::vector<const std::string*>& names, const char* kind) {
    PyObject* q = qualname_of(f);
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", q, (Py_ssize_t)names.size(),
                 kind, names.size() == 1 ? "" : "s", join_names(names).c_str());
    Py_XDECREF(q);
}

void raise_too_many_positional(FunctionObject* f, Py_ssize_t given, Py_ssize_t kwonly_given) {
    const Signature& sig = *f->sig;
    Py_ssize_t defcount = 0;
    for (int i = 0; i < sig.n_positional; ++i)
        if (sig.params[i].default_value) ++defcount;
    std::string count;
    bool plural;
    if (defcount) {
        count = "from " + std::to_string(sig.n_positional - defcount) + " to " + std::to_string(sig.n_positional);
        plural = true;
    } else {
        count = std::to_string(sig.n_positional);
        plural = sig.n_positional != 1;
    }
    std::string kwonly;
    if (kwonly_given) {
        kwonly = " positional argument" + std::string(given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    }
    PyObject* q = qualname_of(f);
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd%s %s given", q, count.c_str(),
                 plural ? "s" : "", given, kwonly.c_str(), (given == 1 && !kwonly_given) ? "was" : "were");
    Py_XDECREF(q);
}

const char* expected_text(Check c) {
    switch (c) {
        case Check::Int: return "int";
        case Check::IntOrNone: return "int or None";
        case Check::Str: return "str";
        case Check::StrOrNone: return "str or None";
        case Check::Float: return "float";
        case Check::FloatOrNone: return "float or None";
        case Check::Bool: return "bool";
        case Check::Dict: return "dict";
        case Check::List: return "list";
        case Check::Any: break;
    }
    return "object";
}

void raise_wrong_type(const Param& p, PyObject* value) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be %s, not %s", p.name.c_str(), expected_text(p.check),
                 Py_TYPE(value)->tp_name);
}

// True when `value` is acceptable as it is. False with an exception set when it is refused; false
// without one when it is a real number to convert to float (see to_float).
bool check_value(const Param& p, PyObject* v) {
    switch (p.check) {
        case Check::Any: return true;
        case Check::IntOrNone:
            if (v == Py_None) return true;
            [[fallthrough]];
        case Check::Int:
            if (PyLong_CheckExact(v)) return true;
            break;
        case Check::StrOrNone:
            if (v == Py_None) return true;
            [[fallthrough]];
        case Check::Str:
            if (PyUnicode_CheckExact(v)) return true;
            break;
        case Check::Bool:
            if (PyBool_Check(v)) return true;
            break;
        case Check::Dict:
            if (PyDict_Check(v)) return true;
            break;
        case Check::List:
            if (PyList_Check(v)) return true;
            break;
        case Check::FloatOrNone:
            if (v == Py_None) return true;
            [[fallthrough]];
        case Check::Float:
            if (PyFloat_CheckExact(v)) return true;
            if (v == Py_None || PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v)) break;
            return false;
    }
    raise_wrong_type(p, v);
    return false;
}

// A real number as a new float; TypeError in the toolkit's words for anything else.
PyObject* to_float(const Param& p, PyObject* v) {
    const double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_wrong_type(p, v);
        }
        return nullptr;
    }
    return PyFloat_FromDouble(d);
}

int find_keyword(const Signature& sig, PyObject* key) {
    const int n = (int)sig.params.size();
    for (int i = 0; i < n; ++i)
        if (sig.params[i].name_obj == key) return sig.params[i].kind <= Kind::KeywordOnly ? i : -1;
    // Parameter names are interned: an interned key that is none of them matches no parameter.
    if (PyUnicode_CHECK_INTERNED(key)) return -1;
    for (int i = 0; i < n; ++i) {
        const Param& p = sig.params[i];
        if (p.kind <= Kind::KeywordOnly && PyUnicode_Compare(p.name_obj, key) == 0) return i;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// NativeFunction

// Binds keywords, reports misuse in the interpreter's own words and fills defaults: the general path.
// Slots [0, nargs) already hold the positional arguments. Returns false with an exception set.
bool bind_general(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool too_many,
                  PyObject** slots, PyObject** kwargs) {
    const Signature& sig = *f->sig;
    const int n_params = (int)sig.params.size();
    const Py_ssize_t npos = sig.n_positional;
    const Py_ssize_t take = nargs < npos ? nargs : npos;
    uint32_t filled = (1u << take) - 1;  // kMaxParams < 32
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            PyObject* value = args[nargs + j];
            const int idx = find_keyword(sig, key);
            if (idx >= 0) {
                if (filled & (1u << idx)) {
                    PyObject* q = qualname_of(f);
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", q, key);
                    Py_XDECREF(q);
                    return false;
                }
                slots[idx] = value;
                filled |= 1u << idx;
            } else if (sig.var_keyword >= 0) {
                if (!*kwargs && !(*kwargs = PyDict_New())) return false;
                if (PyDict_SetItem(*kwargs, key, value) < 0) return false;
            } else {
                PyObject* q = qualname_of(f);
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", q, key);
                Py_XDECREF(q);
                return false;
            }
        }
    }
    if (too_many) {
        Py_ssize_t kwonly_given = 0;
        for (int i = (int)npos; i < n_params; ++i)
            if (sig.params[i].kind == Kind::KeywordOnly && (filled & (1u << i))) ++kwonly_given;
        raise_too_many_positional(f, nargs, kwonly_given);
        return false;
    }
    bool complete = true;
    for (int i = (int)take; i < n_params; ++i) {
        const Param& p = sig.params[i];
        if ((filled & (1u << i)) || p.kind > Kind::KeywordOnly) continue;
        if (p.default_value) {
            slots[i] = p.default_value;
            filled |= 1u << i;
        } else {
            complete = false;
        }
    }
    if (complete) return true;
    // Positional parameters are reported first, as the interpreter does.
    for (Kind kind : {Kind::PositionalOrKeyword, Kind::KeywordOnly}) {
        std::vector<const std::string*> missing;
        for (int i = 0; i < n_params; ++i)
            if (!(filled & (1u << i)) && sig.params[i].kind == kind) missing.push_back(&sig.params[i].name);
        if (!missing.empty()) {
            raise_missing(f, missing, kind == Kind::PositionalOrKeyword ? "positional" : "keyword-only");
            return false;
        }
    }
    return true;
}

// Records which parameter each name of `kwnames` binds (after a successful general bind).
void remember_keywords(FunctionObject* f, PyObject* kwnames) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    if (nkw > kMaxParams) return;
    unsigned mask = 0;
    for (Py_ssize_t j = 0; j < nkw; ++j) {
        const int idx = find_keyword(*f->sig, PyTuple_GET_ITEM(kwnames, j));
        f->kw_slot[j] = static_cast<signed char>(idx);
        if (idx >= 0) mask |= 1u << idx;
    }
    f->kw_mask = mask;
    Py_INCREF(kwnames);
    Py_XSETREF(f->kw_names, kwnames);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(callable);
    const Signature& sig = *f->sig;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t npos = sig.n_positional;

    PyObject* slots[kMaxParams];
    PyObject* owned[kMaxParams];
    PyObject* const* bound = slots;
    int n_owned = 0;
    PyObject* varargs = nullptr;
    PyObject* kwargs = nullptr;
    PyObject* result = nullptr;

    if (!kwnames && nargs <= npos && nargs >= sig.n_required_positional && sig.n_keyword_only == 0) {
        // A positional call covering every required parameter: the common case, bound without
        // copying when every positional parameter is given and no value needs converting.
        if (nargs == npos && !sig.converts) {
            bound = args;
        } else {
            for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
            for (Py_ssize_t i = nargs; i < npos; ++i) slots[i] = sig.params[i].default_value;
        }
    } else if (kwnames && kwnames == f->kw_names && nargs <= npos && !(f->kw_mask & ((1u << nargs) - 1)) &&
               !(sig.named_mask & ~sig.default_mask & ~(f->kw_mask | ((1u << nargs) - 1)))) {
        // The same keywords as last time, no duplicate and nothing required missing.
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            const int idx = f->kw_slot[j];
            if (idx >= 0) {
                slots[idx] = args[nargs + j];
            } else {
                if (!kwargs && !(kwargs = PyDict_New())) goto done;
                if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, j), args[nargs + j]) < 0) goto done;
            }
        }
        for (unsigned rest = sig.named_mask & ~(f->kw_mask | ((1u << nargs) - 1)); rest; rest &= rest - 1) {
            const int i = __builtin_ctz(rest);
            slots[i] = sig.params[i].default_value;
        }
    } else {
        const Py_ssize_t take = nargs < npos ? nargs : npos;
        for (Py_ssize_t i = 0; i < take; ++i) slots[i] = args[i];
        bool too_many = nargs > npos;
        if (too_many && sig.var_positional >= 0) {
            varargs = PyTuple_New(nargs - npos);
            if (!varargs) return nullptr;
            for (Py_ssize_t i = npos; i < nargs; ++i) PyTuple_SET_ITEM(varargs, i - npos, Py_NewRef(args[i]));
            too_many = false;
        }
        if (!bind_general(f, args, nargs, kwnames, too_many, slots, &kwargs)) goto done;
        if (kwnames && nargs <= npos) remember_keywords(f, kwnames);
    }

    for (const int *it = sig.checked.data(), *end = it + sig.checked.size(); it != end; ++it) {
        const int i = *it;
        PyObject* value = bound[i];  // never a var-parameter slot: those are not checked
        if (!check_value(sig.params[i], value)) {
            if (PyErr_Occurred()) goto done;
            // A float-declared value: converted (bound is `slots` whenever the signature converts).
            PyObject* converted = to_float(sig.params[i], value);
            if (!converted) goto done;
            owned[n_owned++] = converted;
            slots[i] = converted;
        }
    }

    {
        const Frame frame{bound, varargs, kwargs};
        result = f->thunk(f->fn, frame);
    }

done:
    for (int i = 0; i < n_owned; ++i) Py_DECREF(owned[i]);
    Py_XDECREF(varargs);
    Py_XDECREF(kwargs);
    return result;
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* annotation_for(Check c) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    auto get = [&](const char* n) { return PyDict_GetItemString(builtins, n); };
    switch (c) {
        case Check::Int: return Py_NewRef(get("int"));
        case Check::Str: return Py_NewRef(get("str"));
        case Check::Float: return Py_NewRef(get("float"));
        case Check::Bool: return Py_NewRef(get("bool"));
        case Check::Dict: return Py_NewRef(get("dict"));
        case Check::List: return Py_NewRef(get("list"));
        case Check::IntOrNone: return PyNumber_Or(get("int"), Py_None);
        case Check::StrOrNone: return PyNumber_Or(get("str"), Py_None);
        case Check::FloatOrNone: return PyNumber_Or(get("float"), Py_None);
        case Check::Any: break;
    }
    return nullptr;
}

PyObject* build_signature(const Signature& sig) {
    PyObject* inspect = PyImport_ImportModule("inspect");
    if (!inspect) return nullptr;
    PyObject* parameter = PyObject_GetAttrString(inspect, "Parameter");
    PyObject* signature_cls = PyObject_GetAttrString(inspect, "Signature");
    PyObject* params = PyList_New(0);
    PyObject* result = nullptr;
    if (parameter && signature_cls && params) {
        bool ok = true;
        for (const Param& p : sig.params) {
            const char* kind_name = p.kind == Kind::PositionalOrKeyword ? "POSITIONAL_OR_KEYWORD"
                                    : p.kind == Kind::KeywordOnly       ? "KEYWORD_ONLY"
                                    : p.kind == Kind::VarPositional     ? "VAR_POSITIONAL"
                                                                        : "VAR_KEYWORD";
            PyObject* kind = PyObject_GetAttrString(parameter, kind_name);
            PyObject* kw = PyDict_New();
            PyObject* pos = kind ? PyTuple_Pack(2, p.name_obj, kind) : nullptr;
            PyObject* ann = annotation_for(p.check);
            ok = pos && kw;
            if (ok && p.default_value) ok = PyDict_SetItemString(kw, "default", p.default_value) == 0;
            if (ok && ann) ok = PyDict_SetItemString(kw, "annotation", ann) == 0;
            PyObject* param = ok ? PyObject_Call(parameter, pos, kw) : nullptr;
            ok = param && PyList_Append(params, param) == 0;
            Py_XDECREF(param);
            Py_XDECREF(ann);
            Py_XDECREF(pos);
            Py_XDECREF(kw);
            Py_XDECREF(kind);
            if (!ok) break;
        }
        if (ok) result = PyObject_CallOneArg(signature_cls, params);
    }
    Py_XDECREF(params);
    Py_XDECREF(signature_cls);
    Py_XDECREF(parameter);
    Py_DECREF(inspect);
    return result;
}

// `__signature__`: an explicitly assigned one (kept in __dict__) wins over the declared list.
PyObject* function_get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->dict) {
        PyObject* assigned = PyDict_GetItemString(f->dict, "__signature__");
        if (assigned) return Py_NewRef(assigned);
    }
    if (!f->signature && !(f->signature = build_signature(*f->sig))) return nullptr;
    return Py_NewRef(f->signature);
}

int function_set_signature(PyObject* self, PyObject* value, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (!f->dict && !(f->dict = PyDict_New())) return -1;
    if (value == nullptr) return PyDict_DelItemString(f->dict, "__signature__");
    return PyDict_SetItemString(f->dict, "__signature__", value);
}

PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled as a global: the qualified name, resolved in the function's module.
    return PyObject_GetAttrString(self, "__qualname__");
}

PyObject* return_self(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* function_repr(PyObject* self) {
    PyObject* q = qualname_of(reinterpret_cast<FunctionObject*>(self));
    PyObject* r = PyUnicode_FromFormat("<native function %U>", q);
    Py_XDECREF(q);
    return r;
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->kw_names);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete f->sig;
    PyObject_GC_Del(self);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__copy__", return_self, METH_NOARGS, nullptr},
    {"__deepcopy__", return_self, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* new_function(Signature* sig, Thunk thunk, void* fn, PyObject* name, PyObject* qualname, PyObject* module,
                       PyObject* doc) {
    auto* f = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!f) {
        delete sig;
        return nullptr;
    }
    f->vectorcall = function_vectorcall;
    f->dict = PyDict_New();
    f->weakreflist = nullptr;
    f->signature = nullptr;
    f->sig = sig;
    f->thunk = thunk;
    f->fn = fn;
    f->kw_names = nullptr;
    f->kw_mask = 0;
    PyObject_GC_Track(f);
    auto* self = reinterpret_cast<PyObject*>(f);
    if (!f->dict || PyDict_SetItemString(f->dict, "__name__", name) < 0 ||
        PyDict_SetItemString(f->dict, "__qualname__", qualname) < 0 ||
        PyDict_SetItemString(f->dict, "__module__", module) < 0 ||
        PyDict_SetItemString(f->dict, "__doc__", doc ? doc : Py_None) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// ---------------------------------------------------------------------------------------------
// Wrapper

PyObject* wrapper_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<WrapperObject*>(callable)->target, args, nargsf, kwnames);
}

PyObject* wrapper_repr(PyObject* self) {
    auto* w = reinterpret_cast<WrapperObject*>(self);
    PyObject* q = w->dict ? PyDict_GetItemString(w->dict, "__qualname__") : nullptr;
    if (q) return PyUnicode_FromFormat("<wrapper %S of %R>", q, w->target);
    return PyUnicode_FromFormat("<wrapper of %R>", w->target);
}

PyObject* wrapper_reduce(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle %R: it wraps a callable of a live object", self);
    return nullptr;
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* w = reinterpret_cast<WrapperObject*>(self);
    Py_VISIT(w->dict);
    Py_VISIT(w->target);
    return 0;
}

int wrapper_clear(PyObject* self) {
    auto* w = reinterpret_cast<WrapperObject*>(self);
    Py_CLEAR(w->dict);
    Py_CLEAR(w->target);
    return 0;
}

void wrapper_dealloc(PyObject* self) {
    auto* w = reinterpret_cast<WrapperObject*>(self);
    PyObject_GC_UnTrack(self);
    if (w->weakreflist) PyObject_ClearWeakRefs(self);
    wrapper_clear(self);
    PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"__reduce__", wrapper_reduce, METH_NOARGS, nullptr},
    {"__copy__", return_self, METH_NOARGS, nullptr},
    {"__deepcopy__", return_self, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef wrapper_members[] = {
    {"__call_target__", T_OBJECT, offsetof(WrapperObject, target), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef wrapper_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* new_wrapper(PyObject* target) {
    auto* w = PyObject_GC_New(WrapperObject, &WrapperType);
    if (!w) return nullptr;
    w->vectorcall = wrapper_vectorcall;
    w->dict = PyDict_New();
    w->weakreflist = nullptr;
    w->target = Py_NewRef(target);
    PyObject_GC_Track(w);
    if (!w->dict) {
        Py_DECREF(w);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(w);
}

Api api_table = {kApiVersion, &FunctionType, &WrapperType, new_function, new_wrapper};

}  // namespace

int ready_types() {
    FunctionType.tp_name = "veltix._native.NativeFunction";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    FunctionType.tp_doc = "A function implemented in C++ with a declared Python parameter list.";
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_methods = function_methods;
    FunctionType.tp_getset = function_getset;
    if (PyType_Ready(&FunctionType) < 0) return -1;

    WrapperType.tp_name = "veltix._native.Wrapper";
    WrapperType.tp_basicsize = sizeof(WrapperObject);
    WrapperType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL;
    WrapperType.tp_doc = "Forwards every call to its target; carries the replaced callable's metadata.";
    WrapperType.tp_vectorcall_offset = offsetof(WrapperObject, vectorcall);
    WrapperType.tp_call = PyVectorcall_Call;
    WrapperType.tp_dictoffset = offsetof(WrapperObject, dict);
    WrapperType.tp_weaklistoffset = offsetof(WrapperObject, weakreflist);
    WrapperType.tp_traverse = wrapper_traverse;
    WrapperType.tp_clear = wrapper_clear;
    WrapperType.tp_dealloc = wrapper_dealloc;
    WrapperType.tp_repr = wrapper_repr;
    WrapperType.tp_methods = wrapper_methods;
    WrapperType.tp_members = wrapper_members;
    WrapperType.tp_getset = wrapper_getset;
    return PyType_Ready(&WrapperType);
}

Api* api_table_ptr() { return &api_table; }

}  // namespace veltix::native
