// patch_quantization_name: rewrites the quantization method named in a saved model's "config.json", so
// that the serving engine loads the model with the method the caller names.
#include "../exact_types.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vq = veltix::quantization;

namespace {

vn::Globals G;

constexpr const char* kDoc =
    "Set `quantization_config.quant_method` in `<model_path>/config.json` to `quant_method`.\n\n"
    "The file is rewritten as `json.dump(config, file, indent=2)` writes it, all other members unchanged.";

// Replaces the file at `path` by `config` written as JSON. The text goes to a temporary file in the same
// folder that then takes the file's place, so a failed write leaves the old file as it was; the new file
// keeps the old one's permission bits (a temporary file is made private).
void write_json_in_place(py::handle path, py::handle config) {
    py::object os = G[VN_NAME("os")];
    py::object target = os.attr("path").attr("realpath")(path);
    // The error a plain rewrite would raise for a file that cannot be opened for writing, without
    // truncating anything.
    vn::with(G[VN_NAME("open")](target, py::str("a")), [](py::object) {});
    py::object st_mode = os.attr("stat")(target).attr("st_mode");
    py::object mode = st_mode & py::int_(07777);

    py::tuple made = vn::unpack(G[VN_NAME("tempfile")].attr("mkstemp")(
                                    py::arg("prefix") = ".config.json.", py::arg("suffix") = ".tmp",
                                    py::arg("dir") = os.attr("path").attr("dirname")(target)),
                                2);
    py::object fd = made[0], temporary = made[1];
    try {
        py::object file;
        try {
            file = os.attr("fdopen")(fd, py::str("w"));
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        vn::with(file, [&config, &os](py::object f) {
            vn::call_kw(G[VN_NAME("json")].attr("dump"), {config, f}, {{VN_NAME("indent"), py::int_(2)}});
            f.attr("flush")();
            os.attr("fsync")(f.attr("fileno")());
        });
        os.attr("chmod")(temporary, mode);
        os.attr("replace")(temporary, target);
    } catch (...) {
        try {
            os.attr("unlink")(temporary);
        } catch (py::error_already_set&) {
            // Already gone; the original error is the one to report.
        }
        throw;
    }
}

void patch_quantization_name(py::handle model_path, py::handle quant_method) {
    vq::require_str(model_path, "model_path");
    vq::require_str(quant_method, "quant_method");

    py::object path = G[VN_NAME("os")].attr("path").attr("join")(model_path, py::str("config.json"));
    py::object config = vn::with(G[VN_NAME("open")](path, py::str("r")),
                                 [](py::object f) { return G[VN_NAME("json")].attr("load")(f); });
    vn::setitem(vn::getitem(config, py::str("quantization_config")), py::str("quant_method"), quant_method);
    write_json_in_place(path, config);
}

}  // namespace

PYBIND11_MODULE(vllm_export, m) {
    vn::Module mod(m, G);
    mod.import_module("json", "json");
    mod.import_module("os", "os");
    mod.import_module("tempfile", "tempfile");
    mod.import("builtins", "open");
    mod.def("patch_quantization_name", {"model_path", "quant_method"}, patch_quantization_name, kDoc);
}
