// The dtype of every parameter and buffer of a model, or of a pipeline's modules, as a run finds them, and
// each put back on its own tensor. Models keep some modules (mixture-of-experts routers, modules transformers
// and diffusers keep in float32) next to bfloat16 or float16 weights, and training may upcast float16
// weights: one cast of the whole model back to a single dtype would round the float32 ones.
#pragma once

#include "veltix/native/native.hpp"

namespace veltix::recovery {
namespace py = pybind11;
namespace vn = veltix::native;

// The model itself, or the module components of a pipeline (none for an object that has neither).
inline py::list component_modules(py::handle module_type, py::handle model) {
    py::list modules;
    if (vn::isinstance(model, module_type)) {
        modules.append(model);
        return modules;
    }
    py::object components = vn::hasattr(model, VN_NAME("components")) ? py::object(model.attr(VN_NAME("components")))
                                                                       : py::object();
    if (components && vn::isinstance(components, py::type::of(py::dict())))
        for (auto item : py::reinterpret_borrow<py::dict>(components))
            if (vn::isinstance(item.second, module_type)) modules.append(item.second);
    return modules;
}

// Records (owning module, table, name, dtype) for each tensor, no values. `restore` casts a tensor whose
// dtype changed back in place (`.data`, so a parameter stays the object an optimizer or the caller holds;
// its gradient follows); a tensor whose dtype did not change is not touched, so what training never changed
// comes back bit for bit. Put back also when the run raises.
class TensorDtypes {
public:
    TensorDtypes(py::handle module_type, py::handle model) {
        py::set seen;
        for (py::handle component : component_modules(module_type, model))
            for (py::handle module : vn::call_method(component, VN_NAME("modules"))) {
                if (vn::contains(seen, module)) continue;
                seen.add(module);
                for (const char* table : {"_parameters", "_buffers"}) {
                    py::str name_of_table(table);
                    for (auto item : py::reinterpret_borrow<py::dict>(module.attr(name_of_table)))
                        if (!item.second.is_none())
                            entries_.append(py::make_tuple(module, name_of_table, item.first,
                                                           item.second.attr(VN_NAME("dtype"))));
                }
            }
    }
    TensorDtypes(const TensorDtypes&) = delete;
    TensorDtypes& operator=(const TensorDtypes&) = delete;

    ~TensorDtypes() {
        if (!restored_) vn::put_back_unraisably("putting the model's dtypes back", [&] { restore(); });
    }

    void restore() {
        restored_ = true;
        for (py::handle entry : entries_) {
            py::tuple saved = py::reinterpret_borrow<py::tuple>(entry);
            py::object tensor = vn::dict_get(py::object(saved[0]).attr(py::str(saved[1])), saved[2]);
            py::object dtype = saved[3];
            if (!tensor || tensor.is_none() || vn::compare(tensor.attr(VN_NAME("dtype")), dtype, Py_EQ)) continue;
            const auto cast = [&](py::handle t) {
                return vn::call_method_kw(t.attr(VN_NAME("data")), VN_NAME("to"), {}, {{VN_NAME("dtype"), dtype}});
            };
            vn::set(tensor, VN_NAME("data"), cast(tensor));
            py::object grad = tensor.attr(VN_NAME("grad"));
            if (!grad.is_none() && !vn::compare(grad.attr(VN_NAME("dtype")), dtype, Py_EQ))
                vn::set(tensor, VN_NAME("grad"), cast(grad));
        }
    }

private:
    py::list entries_;
    bool restored_ = false;
};

}  // namespace veltix::recovery
