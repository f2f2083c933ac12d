// How helpers stack within one smash (see helper_stack.hpp).
#include "veltix/helper_stack.hpp"

#include <string>
#include <utility>
#include <vector>

namespace veltix::algorithm {

namespace vn = veltix::native;

namespace {

// (attribute, kind) of every helper, innermost first; read at call time from the package that declares them.
std::vector<std::pair<std::string, std::string>> helper_table() {
    std::vector<std::pair<std::string, std::string>> out;
    py::dict helpers = py::module_::import("veltix.algorithms").attr("HELPERS");
    // A dict iterates in insertion order, so the order of the entries in HELPERS becomes the
    // position that refuse_stacking compares.
    for (auto item : helpers) out.emplace_back(vn::str_of(item.first), vn::str_of(item.second));
    return out;
}

// A missing attribute and one set to None give the same answer, so callers need only test
// is_none().
py::object helper_of(py::handle model, const std::string& attribute) {
    return py::getattr(model, attribute.c_str(), py::none());
}

[[noreturn]] void refuse(const std::string& message) { vn::raise(PyExc_ValueError, message); }

}  // namespace

// Returns normally when the helper may go on, and changes nothing on the model either way. It
// checks in turn for a helper of the same kind, for one that belongs further out, and for active
// wrappers on the targets that no inner helper of this model owns. The first hit raises
// ValueError.
void refuse_stacking(py::handle model, const char* attribute, std::initializer_list<Wrapped> wrapped) {
    const auto helpers = helper_table();
    size_t position = 0;
    while (position < helpers.size() && helpers[position].first != attribute) ++position;
    // Without this check an unknown name would index past the end of the table below.
    if (position == helpers.size())
        vn::raise(PyExc_RuntimeError, std::string("`") + attribute + "` is not one of veltix.algorithms.HELPERS");
    const std::string& kind = helpers[position].second;

    // The scan covers the whole table, `attribute` itself included, so applying the same helper
    // twice is caught here too.
    for (const auto& [other, other_kind] : helpers) {
        if (other_kind != kind || helper_of(model, other).is_none()) continue;
        refuse("This model already carries a veltix " + kind + " (`" + other +
               "`); smashing it again would stack a second one. " + kUndoFirstSmash);
    }
    // Later entries wrap over earlier ones. For position 1 in a table of four, entries 2 and 3 are
    // refused here, while entry 0 may be present and is collected below.
    for (size_t i = position + 1; i < helpers.size(); ++i) {
        if (helper_of(model, helpers[i].first).is_none()) continue;
        refuse("This model already carries a veltix " + helpers[i].second + " (`" + helpers[i].first +
               "`), which is applied after the " + kind + ": within one smash the " + kind +
               " goes under it, and smashing the model again is refused. " + kUndoFirstSmash);
    }

    // The helpers this one may wrap over: the model's own, applied before it in this smash.
    std::vector<py::object> earlier;
    for (size_t i = 0; i < position; ++i) {
        py::object helper = helper_of(model, helpers[i].first);
        if (!helper.is_none()) earlier.push_back(helper);
    }
    for (const Wrapped& target : wrapped) {
        // An absent part has nothing to wrap, so it is passed over.
        if (!target.owner || target.owner.is_none()) continue;
        // Only an active patch that is the owner's own current value counts. A pass-through left
        // by an undone helper is inactive, reads as None and does not block a new smash.
        py::object patch = vn::active_patch(target.owner, py::str(target.name));
        if (patch.is_none()) continue;
        py::object owner_helper = vn::patch_helper(patch);
        bool ours = false;
        // Ownership goes by object identity: another pipeline's helper of the same class is still
        // foreign.
        for (const py::object& helper : earlier) ours = ours || owner_helper.is(helper);
        if (ours) continue;
        // The two messages differ because the remedy does: a wrapper on the model itself is undone
        // there, one on a shared part through the pipeline that installed it.
        if (target.owner.is(model))
            refuse(std::string("This model's ") + target.what +
                   " already carries a veltix wrapper that belongs to none of the helpers applied before the " + kind +
                   " (left by a smash whose helper was removed by hand, or by a helper applied out of the host's "
                   "order). " + kUndoFirstSmash);
        refuse(std::string("This pipeline's ") + target.what +
               " already carries a veltix wrapper, installed when a pipeline sharing it was smashed (pipelines built "
               "from another's `components` share its modules, and a smash changes those shared modules). Undo that "
               "smash with veltix.smash.unsmash(other_pipe) first, or give this pipeline its own copy of the " +
               target.what + ".");
    }
}

// Compares each part by identity with the object held for it, since wrappers sit on that object
// and do not follow the attribute to a new one. The first mismatch raises.
void refuse_replaced_parts(py::handle pipe, const char* what, std::initializer_list<Part> parts) {
    for (const Part& part : parts) {
        // A removed attribute reads as None, so it counts as replaced unless None was held.
        py::object current = py::getattr(pipe, part.attribute, py::none());
        if (current.is(part.held)) continue;
        const std::string name = std::string("`") + part.attribute + "`";
        const std::string now =
            current.is_none() ? "None" : "a " + vn::str_of(py::type::handle_of(current).attr("__name__"));
        refuse("The pipeline's " + name + " was replaced after the pipeline was smashed with " + what +
               " (it is now " + now + "): the " + what + " wrappers are on the " + part.attribute +
               " the pipeline had then, so this run would not get the " + what +
               " it was smashed with. Undo the smash with veltix.smash.unsmash(pipe), then smash the pipeline again.");
    }
}

py::object attach_enabled(py::handle model, py::handle attribute, py::handle helper) {
    vn::set(model, attribute, helper);
    try {
        // `enable` is reached through the model, so the attribute has to be set first.
        vn::call_method(model.attr(attribute), VN_NAME("enable"));
    } catch (py::error_already_set&) {
        // `enable` may have installed some patches before failing. They are taken out last to
        // first, then the attribute goes, and the caller sees the original error.
        vn::restore_all(helper);
        vn::delattr_if_present(model, attribute);
        throw;
    }
    return py::reinterpret_borrow<py::object>(model);
}

// Saves the flag's earlier value instead of simply clearing it, so nested calls work: the outer
// call saves False and sets True, an inner one saves True and puts True back, and only the outer
// return brings False. A helper without the flag ends up with it set to False.
py::object call_flagged(py::handle helper, py::handle flag, py::handle target, py::handle args, py::handle kwargs) {
    py::object outer = py::getattr(helper, flag, py::bool_(false));
    vn::set(helper, flag, py::bool_(true));
    try {
        py::object result = vn::call_with(target, args, kwargs);
        vn::set(helper, flag, outer);
        return result;
    } catch (...) {
        // Catches C++ exceptions as well as Python ones, so the flag does not stay raised after a
        // failed call.
        vn::set(helper, flag, outer);
        throw;
    }
}

}  // namespace veltix::algorithm
