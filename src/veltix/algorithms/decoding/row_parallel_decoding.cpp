// ZipAR decoding, the algorithm "zipar": Janus LlamaGen image models decode several rows of visual tokens
// in parallel. The decoding itself is the generator's; the algorithm builds it, attaches it to the model
// as `zipar_helper` and enables it.
#include "veltix/algorithm_class.hpp"
#include "veltix/helper_stack.hpp"
#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;

namespace {

// Registers the Python class ZipARDecoder and connects it to a token generator written elsewhere.
// Module initialisation imports the generator class and the model check into G, and the callbacks
// look them up there by name when they are called. _apply takes one setting from the
// configuration, builds the generator around the model and returns the result of attaching it.
vn::Globals G;

constexpr const char* kDoc =
    "Decode the visual tokens of Janus LlamaGen autoregressive image models row-parallel with ZipAR.\n\n"
    "Instead of producing the tokens one after another, the model decodes several rows of the image at once, "
    "each row starting `window_size` token columns after the row above.";
constexpr const char* kWindowDesc =
    "Number of token columns between two decoding heads. Lower is faster but may affect quality.";

py::list hyperparameters(py::handle) {
    py::list out;
    // For a row of 24 tokens and a window_size of 8, the next rows start when this one reaches
    // columns 8 and 16, so three rows are in progress at once; at 24 the next row starts only once
    // this one is complete.
    out.append(va::uniform_int(G, "window_size", 1, 24, 8, kWindowDesc));
    return out;
}

py::object apply(py::handle, py::handle model, py::handle smash_config) {
    py::object window_size = vn::getitem(smash_config, py::str("window_size"));
    // Runs before the generator is constructed, because its constructor already receives the
    // model; a refusal here ends the apply with no generator built.
    va::refuse_stacking(model, "zipar_helper", {});
    py::object generator =
        vn::call_kw(G[VN_NAME("JanusZipARGenerator")], {model}, {{VN_NAME("window_size"), window_size}});
    return va::attach_enabled(model, VN_NAME("zipar_helper"), generator);
}

}  // namespace

PYBIND11_MODULE(row_parallel_decoding, m) {
    vn::Module mod(m, G);
    // Kept in a variable because it is passed on as the base class; the other imports are reached
    // through G.
    py::object base = mod.import("veltix.algorithms.decoding", "VeltoDecoder");
    mod.import("veltix.algorithms.decoding.zipar_generator", "JanusZipARGenerator");
    mod.import("velto.engine.model_checks", "is_janus_llamagen_ar");
    mod.import("ConfigSpace", "UniformIntegerHyperparameter");

    va::algorithm_class(mod, base, "ZipARDecoder", kDoc,
                        {.algorithm_name = "zipar",
                         .references = {{"GitHub", "https://github.com/ThisisBillhe/ZipAR"},
                                        {"Paper", "https://arxiv.org/abs/2412.04062"}},
                         .runs_on = {"cpu", "cuda"}})
        .def("get_hyperparameters", {"self"}, hyperparameters)
        .def("model_check_fn", {"self", "model"},
             [](py::handle, py::handle model) { return vn::call(G[VN_NAME("is_janus_llamagen_ar")], model); })
        .def("import_algorithm_packages", {"self"}, [](py::handle) { return py::dict(); })
        .def("_apply", {"self", "model", "smash_config"}, apply)
        .finish();
}
