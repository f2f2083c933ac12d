// The resampling algorithm classes, ProgressiveResolutionResampler and BottleneckResampler, are twins:
// this header builds either from a traits struct that holds what differs (names, texts, defaults, the
// schedule factory). Each module includes it once and defines its class with `define_resampler<Traits>`.
#pragma once

#include <string>

#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

vn::Globals G;  // the including module's namespace

constexpr const char* kSamplingModeDesc = "Sampling mode. Use 'default' for automatic selection based on the pipeline.";
constexpr const char* kStagesDesc =
    "Number of resampling stages. When using 3 stages, the second stage uses the average scale factor of the first "
    "and third stage.";
constexpr const char* kSamplingModes[] = {"bilinear", "bicubic", "trilinear", "area", "nearest", "default"};

py::dict desc(const char* text) {
    py::dict meta;
    meta["desc"] = py::str(text);
    return meta;
}

py::object uniform_float(const char* name, double lower, double default_value, const char* text) {
    return vn::call_kw(G[VN_NAME("UniformFloatHyperparameter")], {py::str(name)},
                       {{VN_NAME("lower"), py::float_(lower)},
                        {VN_NAME("upper"), py::float_(1.0)},
                        {VN_NAME("default_value"), py::float_(default_value)},
                        {VN_NAME("meta"), desc(text)}});
}

py::object categorical(const char* name, py::list choices, py::handle default_value, const char* text) {
    return vn::call_kw(G[VN_NAME("CategoricalHyperparameter")], {py::str(name)},
                       {{VN_NAME("choices"), choices}, {VN_NAME("default_value"), default_value}, {VN_NAME("meta"), desc(text)}});
}

py::dict compatible_algorithms() {
    const auto names = [](std::initializer_list<const char*> items) {
        py::list out;
        for (const char* item : items) out.append(py::str(item));
        return out;
    };
    py::dict out;
    out["cacher"] = names({"auto", "periodic"});
    out["distiller"] = names({"hyper"});
    out["compiler"] = names({"torch_compile", "stable_fast"});
    out["quantizer"] = names({"hqq_diffusers", "diffusers_int8", "torchao", "fp8", "fp4"});
    out["factorizer"] = names({"qkv_diffusers"});
    out["pruner"] = names({"prompt_trim"});
    out["distributer"] = names({"ring_attn"});
    out["kernel"] = names({"flash_attn3"});
    return out;
}

// Binds the collaborators the class reads at call time (tests may monkeypatch them on the module).
void import_collaborators(vn::Module& mod, const char* schedule_factory) {
    mod.import("veltix.algorithms.resampling", "VeltoResampler");
    mod.import("veltix.algorithms.resampling.schedule", schedule_factory);
    mod.import("veltix.algorithms.resampling.pipeline_adapter", "get_pipeline_adapter");
    mod.import("veltix.algorithms.resampling.pipeline_adapter", "SUPPORTED_PIPELINES");
    mod.import("veltix.algorithms.resampling.resampler", "Resampler");
    mod.import("velto.logging.logger", "velto_logger");
    mod.import("diffusers", "FlowMatchEulerDiscreteScheduler");
    mod.import("ConfigSpace", "UniformFloatHyperparameter");
    mod.import("ConfigSpace", "CategoricalHyperparameter");
}

template <class T>
py::object define_resampler(vn::Module& mod) {
    import_collaborators(mod, T::kScheduleFactory);
    py::dict references;
    references[T::kReferenceKey] = py::str(T::kReferenceUrl);
    py::list runs_on;
    runs_on.append(py::str("cpu"));
    runs_on.append(py::str("cuda"));

    return vn::Class(mod, T::kClassName, py::make_tuple(G[VN_NAME("VeltoResampler")]), T::kDoc)
        .attr("algorithm_name", py::str(T::kAlgorithmName))
        .attr("references", references)
        .attr("tokenizer_required", py::bool_(false))
        .attr("processor_required", py::bool_(false))
        .attr("runs_on", runs_on)
        .attr("dataset_required", py::bool_(false))
        .attr("compatible_algorithms", compatible_algorithms())
        .def("get_hyperparameters", {"self"},
             [](py::handle) {
                 py::list modes;
                 for (const char* mode : kSamplingModes) modes.append(py::str(mode));
                 py::list out;
                 out.append(uniform_float("scale_factor", 0.1, T::kDefaultScaleFactor, T::kScaleFactorDesc));
                 out.append(uniform_float("downsampling_fraction", 0.0, T::kDefaultFraction, T::kFractionDesc));
                 out.append(categorical("sampling_mode", modes, py::str("default"), kSamplingModeDesc));
                 if constexpr (T::kHasStages) {
                     py::list stages;
                     stages.append(py::int_(2));
                     stages.append(py::int_(3));
                     out.append(categorical("stages", stages, py::int_(2), kStagesDesc));
                 }
                 return out;
             })
        .def("model_check_fn", {"self", "model"},
             [](py::handle, py::handle model) {
                 if (!PyObject_HasAttr(model.ptr(), VN_NAME("scheduler").ptr())) return false;
                 const int flow_matching = PyObject_IsInstance(model.attr(VN_NAME("scheduler")).ptr(),
                                                               G[VN_NAME("FlowMatchEulerDiscreteScheduler")].ptr());
                 if (flow_matching < 0) throw py::error_already_set();
                 py::object name = model.attr(VN_NAME("__class__")).attr(VN_NAME("__name__"));
                 const int supported = PySequence_Contains(G[VN_NAME("SUPPORTED_PIPELINES")].ptr(), name.ptr());
                 if (supported < 0) throw py::error_already_set();
                 py::object logger = G[VN_NAME("velto_logger")];
                 if (!supported)
                     logger.attr("error")(py::str("Pipeline " + vn::str_of(name) + T::kUnsupportedSuffix));
                 if (!flow_matching) logger.attr("warning")(py::str(T::kSchedulerWarning));
                 return supported && flow_matching;
             })
        .def("import_algorithm_packages", {"self"}, [](py::handle) { return py::dict(); })
        .def("_apply", {"self", "model", "smash_config"},
             [](py::handle, py::handle model, py::handle smash_config) -> py::object {
                 py::object scale_factor = smash_config[py::str("scale_factor")];
                 py::object fraction = smash_config[py::str("downsampling_fraction")];
                 py::object schedule;
                 if constexpr (T::kHasStages) {
                     py::object stages = smash_config[py::str("stages")];
                     schedule = vn::call_kw(G[T::kScheduleFactory], {},
                                            {{VN_NAME("scale_factor"), scale_factor},
                                             {VN_NAME("fraction"), fraction},
                                             {VN_NAME("stages"), stages}});
                 } else {
                     schedule = vn::call_kw(G[T::kScheduleFactory], {},
                                            {{VN_NAME("scale_factor"), scale_factor}, {VN_NAME("fraction"), fraction}});
                 }
                 py::object sampling_mode = smash_config[py::str("sampling_mode")];
                 py::object adapter =
                     vn::call_kw(G[VN_NAME("get_pipeline_adapter")], {model}, {{VN_NAME("sampling_mode"), sampling_mode}});
                 model.attr(VN_NAME("resampling_helper")) = vn::call(G[VN_NAME("Resampler")], model, schedule, adapter);
                 vn::call_method(model.attr(VN_NAME("resampling_helper")), VN_NAME("enable"));
                 return py::reinterpret_borrow<py::object>(model);
             })
        .finish();
}

}  // namespace
