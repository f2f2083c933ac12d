// An object's instance attributes kept as they are, to be put back exactly: what the recoverer takes before
// a run that may fail, and what the language-model finetuner takes before the training libraries mark and
// patch the model, its configurations and its tokenizer.
#pragma once

#include <string_view>
#include <vector>

#include "veltix/native/native.hpp"

namespace veltix::recovery {
namespace py = pybind11;
namespace vn = veltix::native;

// The instance `__dict__` of one object and a copy of it, with the items of the plain dicts in it that
// `inner(attribute name)` chooses (a module's hook tables are changed in place, not replaced), in their order.
class InstanceState {
public:
    using Choice = bool (*)(std::string_view name);

    InstanceState(py::handle obj, Choice inner)
        : attributes_(obj.attr("__dict__")), before_(vn::copy_dict(attributes_)) {
        for (auto item : before_) {
            if (!is_plain_dict(item.second) || !inner(vn::str_of(item.first))) continue;
            contents_.append(py::make_tuple(item.second, vn::new_list(item.second.attr("items")())));
        }
    }

    // Attributes added since are removed and replaced ones put back, the chosen dicts get their items back in
    // their order; the attributes `left(name)` chooses stay as they are now.
    void put_back(Choice left = nullptr) const {
        const auto kept = [&](py::handle key) { return left && left(vn::str_of(key)); };
        for (py::handle key : vn::new_list(attributes_))
            if (!vn::contains(before_, key) && !kept(key)) attributes_.attr("__delitem__")(key);
        for (auto item : before_) {
            if (kept(item.first)) continue;
            py::object value = vn::dict_get(attributes_, item.first);
            if (!value || !value.is(item.second)) attributes_[item.first] = item.second;
        }
        for (py::handle entry : contents_) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
            py::object table = pair[0];
            py::list items = pair[1];
            if (same_items(table, items)) continue;
            vn::call_method(table, VN_NAME("clear"));
            for (py::handle item : items) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                vn::setitem(table, kv[0], kv[1]);
            }
        }
    }

    // Chooses every plain dict.
    static bool every(std::string_view) { return true; }

private:
    // A dict or an OrderedDict, not a subclass with rules of its own (a frozen configuration dict).
    static bool is_plain_dict(py::handle value) {
        py::handle type = py::type::handle_of(value);
        if (type.is(py::type::of(py::dict()))) return true;
        return py::isinstance<py::dict>(value) && vn::str_of(type.attr("__module__")) == "collections" &&
               vn::str_of(type.attr("__qualname__")) == "OrderedDict";
    }

    static bool same_items(py::handle table, const py::list& items) {
        if (vn::length(table) != static_cast<Py_ssize_t>(py::len(items))) return false;
        Py_ssize_t i = 0;
        for (py::handle key : table) {
            py::tuple kv = items[i++];
            if (!key.is(kv[0]) && !vn::compare(key, kv[0], Py_EQ)) return false;
            if (!vn::getitem(table, key).is(kv[1])) return false;
        }
        return true;
    }

    py::dict attributes_;
    py::dict before_;
    py::list contents_;
};

// The attributes by which a module holds hooks: its hook tables (`_forward_hooks` and its companions), whose
// contents are kept, and the handles a library keeps to the hooks it added (transformers' `_require_grads_hooks`,
// and `_require_grads_hook`, the first of them under its older name).
inline bool holds_hooks(std::string_view name) {
    return name.find("hooks") != std::string_view::npos || name == "_require_grads_hook";
}

// Every module of a model as a run finds it: its instance attributes and its hook tables' contents.
class ModuleStates {
public:
    explicit ModuleStates(py::handle model) {
        for (py::handle module : vn::call_method(model, VN_NAME("modules"))) states_.emplace_back(module, holds_hooks);
    }

    // Each module's attributes put back, but those `left` chooses.
    void put_back(InstanceState::Choice left) const {
        for (const InstanceState& state : states_) state.put_back(left);
    }

    // Only the hooks: hooks added since are off each module, those removed are back, and so are the handles.
    void put_back_hooks() const {
        put_back([](std::string_view name) { return !holds_hooks(name); });
    }

private:
    std::vector<InstanceState> states_;
};

}  // namespace veltix::recovery
