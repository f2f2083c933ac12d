// The three distillation recoverers: PERP recovery of a text-to-image pipeline whose finetuner is the
// step-distillation finetuner (norm and bias finetuning with LoRA layers, in place only, LoRA only).
#include "perp_recoverer.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;
namespace vr = veltix::recovery;

namespace {

// Builds one configurable recoverer class, then two variants that fix its switches. The base
// constructor takes `use_lora` and `use_in_place`, both true by default, and forwards them to
// `init_perp`. The variants' constructors take only `self` and go through `init_base` with one
// switch on and the other off. The base must be finished first, because both variants are built
// from the resulting class object.
vn::Globals G;

constexpr const char* kDistillDoc =
    "General-purpose PERP distillation recoverer for text-to-image models, using norm and bias finetuning as well "
    "as LoRA layers.\n\n"
    "Parameters\n----------\n"
    "use_lora : bool\n    Whether to use LoRA adapters.\n"
    "use_in_place : bool\n    Whether to use norm and bias finetuning, which modifies the model in place.";
constexpr const char* kInPlaceDoc =
    "The same as \"text_to_image_distill_perp\" but without LoRA layers, which add computation and so slow down "
    "inference of the final model.";
constexpr const char* kLoraDoc =
    "LoRA distillation recoverer for text-to-image models: attaches LoRA adapters to the model and uses them for "
    "distillation.";

// Serves both as the name the base class is created under and as the name the variants'
// constructors give to `init_base`, so the two uses must stay the same string.
constexpr const char* kBase = "TextToImagePERPDistillationRecoverer";

}  // namespace

PYBIND11_MODULE(distill_perp, m) {
    vn::Module mod(m, G);
    py::object perp = mod.import("veltix.algorithms.recovery.adapter_recovery", "PERPRecoverer");

    const std::vector<va::Group> partners = {{"quantizer", {"quanto", "torch_dynamic"}},
                                              {"cacher", {"deepcache", "block_caching"}}};
    py::object distill =
        vr::full_recoverer(mod, perp, kBase, kDistillDoc, "text_to_image_distill_perp", false, {"cuda"}, partners)
            .def("__init__", {"self", vn::opt("use_lora", true), vn::opt("use_in_place", true)},
                 [](py::handle self, py::handle use_lora, py::handle use_in_place) {
                     // Both switches are forwarded as the Python objects the caller passed, with
                     // no conversion to a C++ bool at this point.
                     vr::init_perp(G, self, "text_to_image", use_lora, use_in_place, true);
                 })
            .finish();
    vr::variant_recoverer(mod, distill, "TextToImageInPlacePERPDistillationRecoverer", kInPlaceDoc,
                          "text_to_image_distillation_inplace_perp")
        .def("__init__", {"self"},
             [](py::handle self) { vr::init_base(G, kBase, self, {{"use_lora", false}, {"use_in_place", true}}); })
        .finish();
    // Mirrors the in-place variant with the switches reversed: `use_lora` true, `use_in_place`
    // false. A caller who wants another combination has to construct the base class.
    vr::variant_recoverer(mod, distill, "TextToImageLoraDistillationRecoverer", kLoraDoc,
                          "text_to_image_distillation_lora")
        .def("__init__", {"self"},
             [](py::handle self) { vr::init_base(G, kBase, self, {{"use_lora", true}, {"use_in_place", false}}); })
        .finish();
}
