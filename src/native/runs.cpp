// Runs under way, per object, and the undo's one-step check against them.
//
// A smash must not be undone while the model runs: the run would go on with half its wrappers. A run entered
// as `pipe.__call__(...)` passes the helper's patch of `__call__` (counted in `Patch.calls`), but one entered
// as `pipe(...)` is looked up on the class and passes no wrapper of ours at its entry; between its denoiser
// calls (a step callback, say) none of ours is under way at all. So while an instance's `__call__` is patched,
// its class's call slot counts the calls under way per object, then calls what the slot held before. The
// class's attributes stay as they are (`type(pipe).__call__` is its own function, pickles by name, shows its
// signature); only the slot that `pipe(...)` goes through changes, and it is put back when the last patch of
// an instance's `__call__` of that class goes.
//
// Nothing here reads another thread's frames: the counts are kept by the calls themselves.
#include <Python.h>

#include <unordered_map>

#include "veltix/native/object.hpp"

namespace veltix::native {

Api* api_table_ptr();

namespace {

struct Counted {
    ternaryfunc call;   // the class's call slot before ours (nullptr: ours, copied from a base)
    Py_ssize_t users;   // patches of instances' `__call__` that count through it
};

// Objects with counted calls under way (borrowed: each call holds its object), and the classes whose call slot
// counts. Only touched with the GIL held.
std::unordered_map<PyObject*, Py_ssize_t> g_runs;
std::unordered_map<PyTypeObject*, Counted> g_counted;

PyObject* call_name() {
    static PyObject* name = PyUnicode_InternFromString("__call__");
    return name;
}

// The call slot `type` had before ours: its own entry, or that of the nearest class in its method resolution
// order (a subclass made while a base counted copied our slot); nullptr when none of them counts any more.
ternaryfunc call_before(PyTypeObject* type) {
    auto it = g_counted.find(type);
    if (it != g_counted.end()) return it->second.call;
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 1; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        it = g_counted.find(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        if (it != g_counted.end()) return it->second.call;
    }
    return nullptr;
}

// `obj(*args, **kwargs)` as the class's `__call__` answers, for a slot inherited from a class that counts no
// more.
PyObject* call_through_class(PyObject* obj, PyObject* args, PyObject* kwargs) {
    PyObject* descr = _PyType_Lookup(Py_TYPE(obj), call_name());
    if (!descr) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    Py_INCREF(descr);
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    PyObject* bound = get ? get(descr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))) : Py_NewRef(descr);
    Py_DECREF(descr);
    if (!bound) return nullptr;
    PyObject* r = PyObject_Call(bound, args, kwargs);
    Py_DECREF(bound);
    return r;
}

PyObject* counting_call(PyObject* obj, PyObject* args, PyObject* kwargs) {
    ternaryfunc before = call_before(Py_TYPE(obj));
    Py_INCREF(obj);  // held for the call: the count is keyed by it
    ++g_runs[obj];
    PyObject* r = before ? before(obj, args, kwargs) : call_through_class(obj, args, kwargs);
    auto it = g_runs.find(obj);
    if (--it->second == 0) g_runs.erase(it);
    Py_DECREF(obj);
    return r;
}

// Whether calls of instances of `cls` can be counted at its call slot: a class made in Python (its slots are
// its own to set), with a call to count.
bool countable(PyTypeObject* cls) {
    return PyType_HasFeature(cls, Py_TPFLAGS_HEAPTYPE) && cls->tp_call && _PyType_Lookup(cls, call_name());
}

// Calls `visit` with every patch in the `_patches` lists of `helpers` (a list). Runs no Python code.
template <class F>
void each_patch(PyObject* helpers, F&& visit) {
    PyTypeObject* patch_type = api_table_ptr()->patch_type;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(helpers); ++i) {
        PyObject** dict = _PyObject_GetDictPtr(PyList_GET_ITEM(helpers, i));
        PyObject* patches = dict && *dict ? PyDict_GetItemString(*dict, "_patches") : nullptr;
        if (!patches || !PyList_Check(patches)) continue;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(patches); ++j) {
            PyObject* item = PyList_GET_ITEM(patches, j);
            if (Py_TYPE(item) == patch_type) visit(reinterpret_cast<PatchObject*>(item));
        }
    }
}

// Whether `model` runs: calls through its class's slot, or calls of its own patched attributes, under way.
// Sets `others` when calls of the helpers' other patches (on parts it shares) are under way.
bool runs_now(PyObject* model, PyObject* helpers, bool* others) {
    *others = false;
    bool own = g_runs.count(model) != 0;
    each_patch(helpers, [&](PatchObject* p) {
        if (p->calls == 0) return;
        if (patch_owner(p) == model)
            own = true;
        else
            *others = true;
    });
    return own;
}

// `hold_for_undo(model, helpers)`: in one step, with no Python code run in between (so no other thread can
// start a run halfway): 1 when the model runs, 2 when only others' calls pass through the helpers' wrappers,
// else 0, and then every patch of the helpers passes calls straight through until it is restored, so a run
// that starts while the undo goes on runs plain throughout.
PyObject* hold_for_undo(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyList_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "hold_for_undo(model, helpers) takes the model and a list of its helpers");
        return nullptr;
    }
    bool others = false;
    if (runs_now(args[0], args[1], &others)) return PyLong_FromLong(1);
    if (others) return PyLong_FromLong(2);
    each_patch(args[1], [](PatchObject* p) { p->suspended = 1; });
    return PyLong_FromLong(0);
}

// `runs_under_way(obj)`: the calls `obj(...)` under way, in every thread, while its class counts them.
PyObject* runs_under_way(PyObject*, PyObject* obj) {
    auto it = g_runs.find(obj);
    return PyLong_FromSsize_t(it == g_runs.end() ? 0 : it->second);
}

// `counts_runs(cls)`: whether the call slot of `cls` counts runs now.
PyObject* counts_runs(PyObject*, PyObject* cls) {
    if (!PyType_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "counts_runs(cls) takes a class");
        return nullptr;
    }
    return PyBool_FromLong(reinterpret_cast<PyTypeObject*>(cls)->tp_call == counting_call);
}

PyMethodDef run_functions[] = {
    {"hold_for_undo", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(hold_for_undo)), METH_FASTCALL,
     "hold_for_undo(model, helpers) -> 0 | 1 | 2: whether the model runs (1) or only others' calls pass through "
     "the helpers' wrappers (2); at 0 every patch of the helpers passes calls through until it is restored."},
    {"runs_under_way", runs_under_way, METH_O,
     "runs_under_way(obj) -> int: calls made as `obj(...)` under way, in every thread, while obj's `__call__` is "
     "patched."},
    {"counts_runs", counts_runs, METH_O, "counts_runs(cls) -> bool: whether calls of instances of cls are counted."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void stop_counting_runs_of(PatchObject* p) {
    if (!p->counted_class) return;
    PyTypeObject* cls = reinterpret_cast<PyTypeObject*>(p->counted_class);
    auto it = g_counted.find(cls);
    if (it != g_counted.end() && --it->second.users == 0) {
        // Someone may have set the slot since (assigning `__call__` on the class does): theirs stays.
        if (cls->tp_call == counting_call && it->second.call) cls->tp_call = it->second.call;
        g_counted.erase(it);
    }
    Py_CLEAR(p->counted_class);
}

int count_runs_of(PatchObject* p) {
    stop_counting_runs_of(p);
    PyObject* owner = patch_owner(p);
    if (!owner || PyType_Check(owner) || PyUnicode_CompareWithASCIIString(p->name, "__call__") != 0) return 0;
    PyTypeObject* cls = Py_TYPE(owner);
    auto it = g_counted.find(cls);
    if (it == g_counted.end()) {
        if (!countable(cls)) return 0;
        // A class made while a base of it counted copied our slot: its calls then go through the class's `__call__`.
        ternaryfunc before = cls->tp_call == counting_call ? nullptr : cls->tp_call;
        it = g_counted.emplace(cls, Counted{before, 0}).first;
        cls->tp_call = counting_call;
    }
    ++it->second.users;
    p->counted_class = Py_NewRef(reinterpret_cast<PyObject*>(cls));
    return 0;
}

int add_run_functions(PyObject* module) { return PyModule_AddFunctions(module, run_functions); }

}  // namespace veltix::native
