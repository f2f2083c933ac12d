// Declaring an algorithm class for the host: the fixed class attributes, the partner algorithms of
// each group and the hyperparameter declarations. Used by every algorithm module (cachers, resamplers,
// recoverers, quantizers, transforms), so the ~40 classes read alike.
//
// Nothing here holds a module's state: functions that build hyperparameters take the calling module's
// globals `G` and read the hyperparameter kind there by its class name ("CategoricalHyperparameter",
// "Boolean", ...), so the module imports the kinds it declares and a test may monkeypatch them.
//
//   vn::Globals G;
//   ...
//   namespace va = veltix::algorithm;
//   va::algorithm_class(mod, G[VN_NAME("VeltoCacher")], "PeriodicCacher", kDoc,
//                       {.algorithm_name = "periodic", .runs_on = {"cpu", "cuda", "accelerate"},
//                        .compatible = {{"compiler", {"torch_compile"}}}})
//       .def("get_hyperparameters", {"self"}, hyperparameters)
//       ...
//       .finish();
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "veltix/native/native.hpp"

namespace veltix::algorithm {
namespace py = pybind11;
namespace vn = veltix::native;

// Partner algorithms of one group, in declaration order.
using Group = std::pair<const char*, std::vector<const char*>>;

// The class attributes the host reads, set in this order: algorithm_name, references,
// tokenizer_required, processor_required, runs_on, dataset_required, compatible_algorithms.
struct Attributes {
    const char* algorithm_name = nullptr;
    std::vector<std::pair<const char*, const char*>> references;  // name -> URL, in order
    bool tokenizer_required = false;
    bool processor_required = false;
    std::vector<const char*> runs_on;
    bool dataset_required = false;
    std::vector<Group> compatible;
};

// A new list of str.
py::list str_list(const std::vector<const char*>& items);
// {"desc": text}: the `meta` of a declared hyperparameter.
py::dict meta(const char* text);
// {group: [names]} in the given order.
py::dict partners(const std::vector<Group>& groups);

// An algorithm class on `base` (a host or sibling group base) with the attributes above; the caller adds
// the operations (and any further class attribute, e.g. `save_fn`) and finishes it.
vn::Class algorithm_class(vn::Module& mod, py::handle base, const char* class_name, const char* doc,
                          const Attributes& attributes);

// kind(name, **keywords, meta={"desc": desc}): a hyperparameter of the kind the module imported under
// the name `kind`; `desc` nullptr declares no meta at all.
py::object hyperparameter(const vn::Globals& G, const char* kind, const char* name,
                          std::initializer_list<vn::KW> keywords, const char* desc);

// The common kinds, each with its short name by position and everything else by keyword.
py::object categorical(const vn::Globals& G, const char* name, py::list choices, py::handle default_value,
                       const char* desc);
py::object ordinal(const vn::Globals& G, const char* name, py::list sequence, py::handle default_value,
                   const char* desc);
py::object uniform_float(const vn::Globals& G, const char* name, double lower, double upper, double default_value,
                         const char* desc);
py::object uniform_int(const vn::Globals& G, const char* name, long long lower, long long upper,
                       long long default_value, const char* desc);
// The host's Boolean(name, default=, meta=).
py::object boolean(const vn::Globals& G, const char* name, bool default_value, const char* desc);

}  // namespace veltix::algorithm
