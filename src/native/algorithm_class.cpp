// Declarations shared by the algorithm classes: class attributes, partner groups and hyperparameters.
#include "veltix/algorithm_class.hpp"

namespace veltix::algorithm {

// Makes a new list of Python strings, keeping order and duplicates. The partner groups and the
// runs_on attribute are built with it.
py::list str_list(const std::vector<const char*>& items) {
    py::list out;
    for (const char* item : items) out.append(py::str(item));
    return out;
}

// The dict that hyperparameter passes as the meta keyword when there is a description.
py::dict meta(const char* text) {
    py::dict out;
    out[VN_NAME("desc")] = py::str(text);
    return out;
}

// Maps each group's name to the list of its members. A name that occurs twice keeps only the later
// list, because its dict entry is assigned again.
py::dict partners(const std::vector<Group>& groups) {
    py::dict out;
    for (const Group& group : groups) out[py::str(group.first)] = str_list(group.second);
    return out;
}

// Creates the class under a single base and sets the attribute values on it as Python objects.
// Empty attribute lists are still set, as an empty list or dict.
vn::Class algorithm_class(vn::Module& mod, py::handle base, const char* class_name, const char* doc,
                          const Attributes& attributes) {
    py::dict references;
    for (const auto& [name, url] : attributes.references) references[py::str(name)] = py::str(url);
    vn::Class cls(mod, class_name, py::make_tuple(base), doc);
    cls.attr("algorithm_name", py::str(attributes.algorithm_name))
        .attr("references", references)
        .attr("tokenizer_required", py::bool_(attributes.tokenizer_required))
        .attr("processor_required", py::bool_(attributes.processor_required))
        .attr("runs_on", str_list(attributes.runs_on))
        .attr("dataset_required", py::bool_(attributes.dataset_required))
        .attr("compatible_algorithms", partners(attributes.compatible));
    return cls;
}

// Looks the class up in G by the name in kind at each call, then passes name positionally and the
// rest as keywords.
py::object hyperparameter(const vn::Globals& G, const char* kind, const char* name,
                          std::initializer_list<vn::KW> keywords, const char* desc) {
    py::object kind_class = G[kind];
    // Only a null desc leaves meta out of the call; an empty text still gives a meta dict.
    if (!desc) return vn::call_kw(kind_class, {py::str(name)}, keywords);
    py::dict kwargs;
    for (const vn::KW& kw : keywords) kwargs[kw.name] = kw.value;
    kwargs[VN_NAME("meta")] = meta(desc);
    return vn::call_with(kind_class, py::make_tuple(py::str(name)), kwargs);
}

// default_value is a borrowed handle, so the caller must keep its object alive until this returns.
py::object categorical(const vn::Globals& G, const char* name, py::list choices, py::handle default_value,
                       const char* desc) {
    return hyperparameter(G, "CategoricalHyperparameter", name,
                          {{VN_NAME("choices"), choices}, {VN_NAME("default_value"), default_value}}, desc);
}

py::object ordinal(const vn::Globals& G, const char* name, py::list sequence, py::handle default_value,
                   const char* desc) {
    return hyperparameter(G, "OrdinalHyperparameter", name,
                          {{VN_NAME("sequence"), sequence}, {VN_NAME("default_value"), default_value}}, desc);
}

py::object uniform_float(const vn::Globals& G, const char* name, double lower, double upper, double default_value,
                         const char* desc) {
    // Named locals own the new numbers until the call has returned. A whole bound such as 1
    // arrives as Python's 1.0.
    py::float_ lo(lower), hi(upper), def(default_value);
    return hyperparameter(G, "UniformFloatHyperparameter", name,
                          {{VN_NAME("lower"), lo}, {VN_NAME("upper"), hi}, {VN_NAME("default_value"), def}}, desc);
}

py::object uniform_int(const vn::Globals& G, const char* name, long long lower, long long upper,
                       long long default_value, const char* desc) {
    py::int_ lo(lower), hi(upper), def(default_value);
    return hyperparameter(G, "UniformIntegerHyperparameter", name,
                          {{VN_NAME("lower"), lo}, {VN_NAME("upper"), hi}, {VN_NAME("default_value"), def}}, desc);
}

py::object boolean(const vn::Globals& G, const char* name, bool default_value, const char* desc) {
    // The keyword here is default, where the other helpers pass default_value.
    return hyperparameter(G, "Boolean", name, {{VN_NAME("default"), py::bool_(default_value)}}, desc);
}

}  // namespace veltix::algorithm
