// Quick search: the first configuration of a fixed ranking that fits the model, chosen by the task's
// efficiency metric, with nothing smashed or evaluated; and the compatibility check it (and the sampled
// search's table of possible algorithms) is built on.
#include <string>
#include <utility>
#include <vector>

#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

vn::Globals G;

constexpr const char* kChecking = "Checking configuration compatibility with ";
constexpr const char* kSeveralMetrics =
    "More than one benchmark efficiency metric found which is currently not supported for instant search. \n"
    "Using first metric `'";
constexpr const char* kNoMetric =
    "No benchmark efficiency metric found. Please provide at least one benchmark efficiency metric.";
constexpr const char* kUnsupportedMetric = " is currently not yet supported.";
constexpr const char* kFound = "Found configuration! Recommended configuration: ";
constexpr const char* kNothingFound = "No compatible configuration found. Returning an empty configuration.";

// A candidate's entries, in order; a value is an algorithm name or, for hyperparameters, an int.
using Entry = std::pair<const char*, py::object>;

py::dict candidate(std::initializer_list<Entry> entries) {
    py::dict out;
    for (const auto& [key, value] : entries) out[py::str(key)] = value;
    return out;
}

py::list speed_ranking() {
    py::list ranking;
    ranking.append(candidate({{"cacher", py::str("auto")}, {"compiler", py::str("torch_compile")}}));
    for (const char* compiler : {"stable_fast", "c_whisper", "c_generate", "c_translate", "x_fast"})
        ranking.append(candidate({{"compiler", py::str(compiler)}}));
    return ranking;
}

py::list memory_ranking() {
    py::list ranking;
    ranking.append(candidate({{"quantizer", py::str("awq")}}));
    ranking.append(candidate({{"quantizer", py::str("quanto")}, {"quanto_weight_bits", py::int_(4)}}));
    ranking.append(candidate({{"quantizer", py::str("torchao_autoquant")}, {"compiler", py::str("torch_compile")}}));
    ranking.append(candidate({{"quantizer", py::str("torch_dynamic")}}));
    return ranking;
}

py::object logger() { return G[VN_NAME("velto_logger")]; }

// Runs `step`; a ValueError (subtypes included) flushes the configuration and answers false, anything
// else passes unchanged.
template <class F>
bool fits(py::handle smash_config, F&& step) {
    try {
        step();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        vn::call_method(smash_config, VN_NAME("flush_configuration"));
        return false;
    }
    return true;
}

bool check_configuration_compatibility(py::handle model, py::handle smash_config, py::handle configuration_dict) {
    logger().attr(VN_NAME("debug"))(kChecking + vn::str_of(configuration_dict) + "...");
    if (!fits(smash_config, [&] { vn::call_method(smash_config, VN_NAME("load_dict"), configuration_dict); }))
        return false;
    return fits(smash_config, [&] {
        vn::call(G[VN_NAME("check_model_compatibility")], model, smash_config, G[VN_NAME("VELTIX_ALGORITHMS")]);
    });
}

py::object quick_search(py::handle model, py::handle smash_config, py::handle task, py::handle verbose) {
    py::list speed = speed_ranking();
    py::list memory = memory_ranking();
    vn::with(vn::call(G[VN_NAME("VeltoLoggerContext")], verbose), [&](py::object) {
        // A metric returned twice (the same object or an equal one) counts once. The task's order is kept,
        // so the first metric is the task's first in every run: metrics hash by identity, and a set's
        // order would pick a different ranking from process to process.
        py::list efficiency_metrics;
        for (py::handle metric : vn::new_list(vn::call_method(task, VN_NAME("get_stateless_metrics"))))
            if (!vn::contains(efficiency_metrics, metric)) efficiency_metrics.append(metric);
        if (efficiency_metrics.empty()) vn::raise(PyExc_ValueError, kNoMetric);
        py::object first = efficiency_metrics[0];
        if (efficiency_metrics.size() > 1)
            logger().attr(VN_NAME("warning"))(kSeveralMetrics + vn::str_of(first.attr(VN_NAME("metric_name"))) + "'`.");

        py::list ranking;
        if (vn::isinstance(first, G[VN_NAME("LatencyMetric")]))
            ranking = speed;
        else if (vn::isinstance(first, G[VN_NAME("DiskMemoryMetric")]))
            ranking = memory;
        else
            vn::raise(PyExc_ValueError, vn::str_of(first) + kUnsupportedMetric);

        py::object check = G[VN_NAME("check_configuration_compatibility")];
        for (py::handle configuration : ranking) {
            if (vn::truthy(vn::call(check, model, smash_config, configuration))) {
                vn::call_method(smash_config, VN_NAME("load_dict"), configuration);
                logger().attr(VN_NAME("info"))(kFound + vn::str_of(smash_config));
                return;
            }
        }
        logger().attr(VN_NAME("error"))(kNothingFound);
    });
    return py::reinterpret_borrow<py::object>(smash_config);
}

}  // namespace

PYBIND11_MODULE(quick_search, m) {
    vn::Module mod(m, G);
    mod.import("velto.engine.compatibility", "check_model_compatibility");
    mod.import("velto.evaluation.metrics", "DiskMemoryMetric");
    mod.import("velto.evaluation.metrics", "LatencyMetric");
    mod.import("velto.logging.logger", "VeltoLoggerContext");
    mod.import("velto.logging.logger", "velto_logger");
    mod.import("veltix.algorithms.registry", "VELTIX_ALGORITHMS");

    mod.def("check_configuration_compatibility", {"model", "smash_config", "configuration_dict"},
            check_configuration_compatibility,
            "Whether `configuration_dict` fits `model` and what is attached to `smash_config`. True leaves it "
            "loaded in `smash_config`; false leaves `smash_config` flushed.");
    mod.def("quick_search", {"model", "smash_config", "task", "verbose"}, quick_search,
            "Load into `smash_config` the first candidate of the ranking for the task's efficiency metric that "
            "fits `model` (latency: caching and compilation; disk memory: quantization) and return it; flushed "
            "when none fits.");
}
