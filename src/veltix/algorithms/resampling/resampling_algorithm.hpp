// The resampling algorithm classes, ProgressiveResolutionResampler and BottleneckResampler, are twins:
// this header builds either from a traits struct that holds what differs (names, texts, defaults, the
// schedule factory). Each module defines its globals `G` and its traits, and calls
// `define_resampler_class<Traits, G>(mod)` once; the class's operations read the module's own globals.
#pragma once

#include <string>

#include "veltix/algorithm_class.hpp"
#include "veltix/helper_stack.hpp"
#include "veltix/native/native.hpp"

namespace veltix::resampling {
namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;

inline constexpr const char* kSamplingModeDesc =
    "Sampling mode. Use 'default' for automatic selection based on the pipeline.";
inline constexpr const char* kStagesDesc =
    "Number of resampling stages. When using 3 stages, the second stage uses the average scale factor of the first "
    "and third stage.";
inline const std::vector<va::Group> kResamplerPartners = {
    {"cacher", {"auto", "periodic"}},
    {"distiller", {"hyper"}},
    {"compiler", {"torch_compile", "stable_fast"}},
    {"quantizer", {"hqq_diffusers", "diffusers_int8", "torchao", "fp8", "fp4"}},
    {"factorizer", {"qkv_diffusers"}},
    {"pruner", {"prompt_trim"}},
    {"distributer", {"ring_attn"}},
    {"kernel", {"flash_attn3"}},
};

// Binds the collaborators the class reads at call time (tests may monkeypatch them on the module).
void import_resampler_names(vn::Module& mod, const char* schedule_factory);

// The model check: a supported pipeline family with a flow-matching scheduler; the host is told why not.
bool check_resampler_model(const vn::Globals& G, py::handle model, const char* unsupported_suffix,
                           const char* scheduler_warning);

// Refuses, before anything changes, a pipeline that already carries a resampler, or that the helper
// stacking rules refuse (see helper_stack.hpp); the wrappers of its own cache driver and prompt trimmer,
// applied before it in the same smash, are accepted.
void refuse_resampled(py::handle model);

// A new Resampler for the model, attached as `resampling_helper` and enabled.
py::object attach_resampler(const vn::Globals& G, py::handle model, py::handle schedule, py::handle view);

template <class T, const vn::Globals& G>
py::list resampler_hyperparameters(py::handle) {
    py::list out;
    out.append(va::uniform_float(G, "scale_factor", 0.1, 1.0, T::kDefaultScaleFactor, T::kScaleFactorDesc));
    out.append(va::uniform_float(G, "downsampling_fraction", 0.0, 1.0, T::kDefaultFraction, T::kFractionDesc));
    out.append(va::categorical(G, "sampling_mode",
                               va::str_list({"bilinear", "bicubic", "trilinear", "area", "nearest", "default"}),
                               py::str("default"), kSamplingModeDesc));
    if constexpr (T::kHasStages) {
        py::list stages;
        stages.append(py::int_(2));
        stages.append(py::int_(3));
        out.append(va::categorical(G, "stages", stages, py::int_(2), kStagesDesc));
    }
    return out;
}

template <class T, const vn::Globals& G>
py::object apply_resampler(py::handle, py::handle model, py::handle view) {
    py::object scale_factor = vn::getitem(view, py::str("scale_factor"));
    py::object fraction = vn::getitem(view, py::str("downsampling_fraction"));
    py::object schedule;
    if constexpr (T::kHasStages) {
        py::object stages = vn::getitem(view, py::str("stages"));
        schedule = vn::call_kw(G[T::kScheduleFactory], {},
                               {{VN_NAME("scale_factor"), scale_factor}, {VN_NAME("fraction"), fraction},
                                {VN_NAME("stages"), stages}});
    } else {
        schedule = vn::call_kw(G[T::kScheduleFactory], {},
                               {{VN_NAME("scale_factor"), scale_factor}, {VN_NAME("fraction"), fraction}});
    }
    return attach_resampler(G, model, schedule, view);
}

template <class T, const vn::Globals& G>
py::object define_resampler_class(vn::Module& mod) {
    import_resampler_names(mod, T::kScheduleFactory);
    return va::algorithm_class(mod, G[VN_NAME("VeltoResampler")], T::kClassName, T::kDoc,
                               {.algorithm_name = T::kAlgorithmName,
                                .references = {{T::kReferenceKey, T::kReferenceUrl}},
                                .runs_on = {"cpu", "cuda"},
                                .compatible = kResamplerPartners})
        .def("get_hyperparameters", {"self"}, resampler_hyperparameters<T, G>)
        .def("model_check_fn", {"self", "model"},
             [](py::handle, py::handle model) {
                 return check_resampler_model(G, model, T::kUnsupportedSuffix, T::kSchedulerWarning);
             })
        .def("import_algorithm_packages", {"self"}, [](py::handle) { return py::dict(); })
        .def("_apply", {"self", "model", "smash_config"}, apply_resampler<T, G>)
        .finish();
}

}  // namespace veltix::resampling
