// HiDreamHelper: resampling for HiDream image pipelines. The transformer takes the latent unpacked,
// [B, C, H, W] with one cell per 8 x 8 pixels, and runs classifier-free guidance on a doubled batch in one
// call; its timestep keyword is "timesteps", undivided. The adapter therefore keeps the single first latent
// the scheduler steps and the (doubled) input of step 0, and re-times flow-matching and UniPC schedulers.
#include "image_adapter.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vr = veltix::resampling;

namespace {

// Filled by the imports at module load. The methods look names such as `torch` or
// `PipelineAdapter` up here when they are called, so a name used in a lambda must also be imported
// in the module body below.
vn::Globals G;

// Only the constructor uses this, passing it to the base as the spatial factor. The size helpers
// ask `vr::spatial_factor(self)` instead, so a change here reaches them through the instance.
constexpr long long kPixelsPerCell = 8;

// Latent rows and columns of the stage: always even, as the transformer patchifies 2 x 2 cells.
std::pair<double, double> cell_grid(py::handle self, double s) {
    // The divisor is twice the spatial factor, 16 pixels for a factor of 8, so the two counts that
    // come back are 2 x 2 patches and not single cells.
    auto [rows, columns] = vr::cell_sides(self, VN_NAME("h"), VN_NAME("w"), s, 2 * vr::spatial_factor(self));
    // Doubling turns patches back into cells and is what makes both sides even: 31 patches give 62
    // cells, which `_get_image_shape` reports as 496 pixels.
    return {2 * rows, 2 * columns};
}

}  // namespace

PYBIND11_MODULE(unpacked_latent_adapter, m) {
    vn::Module mod(m, G);
    mod.import_module("numpy", "np");
    mod.import_module("torch", "torch");
    mod.import("torch.nn.functional", "interpolate");
    mod.import("diffusers", "FlowMatchEulerDiscreteScheduler");
    mod.import("diffusers", "UniPCMultistepScheduler");
    // Kept as a local for the class's base tuple; `__init__` and `reset` find the same class by
    // name in `G`.
    py::object base = mod.import("veltix.algorithms.resampling.pipeline_adapter.pipeline_adapter", "PipelineAdapter");

    // The methods share `latent` and `latent_model_input`. `reset` empties the latter,
    // `generate_first_latent` fills both, and `overwrite_kwargs` reads the input at step 0, so a
    // run has to draw its latent before the first denoiser call; otherwise None would go in as
    // `hidden_states`.
    vn::Class(mod, "HiDreamHelper", py::make_tuple(base),
              "Resampling adapter for HiDream image pipelines: unpacked latents, guidance on a doubled batch, "
              "flow-matching and UniPC schedulers.")
        .def("__init__", {"self", "pipe", "sampling_mode", "valid_sampling_modes"},
             [](py::handle self, py::handle pipe, std::string sampling_mode, py::list valid_sampling_modes) {
                 vr::init_adapter(G[VN_NAME("PipelineAdapter")], self, pipe, sampling_mode, valid_sampling_modes,
                                  py::int_(kPixelsPerCell));
                 // A field of this class alone, so the base neither creates nor clears it; `reset`
                 // has to do the same again for each run.
                 self.attr(VN_NAME("latent_model_input")) = py::none();
             })
        .def(
            "generate_first_latent", {"self", "scale_factor", "generator", "kwargs"},
            [](py::handle self, double scale_factor, py::handle generator, py::handle kwargs) {
                py::object pipe = self.attr(VN_NAME("pipe"));
                // Read once per run: it decides the batch layout of the denoiser's input.
                const bool guidance = vn::truthy(pipe.attr(VN_NAME("do_classifier_free_guidance")));
                // One image gives the denoiser a batch of 2 under guidance and of 1 without it.
                // The same `guidance` value decides the doubling below, so the check and the
                // latent built here agree on the layout.
                vr::refuse_batches(kwargs, guidance ? 2 : 1);
                // Height and width in pixels, asked of the instance so that a subclass's shape
                // method is respected. `scale` uses the latent shape, in cells, instead.
                py::tuple size = vn::unpack(vn::call_method(self, VN_NAME("_get_image_shape"), py::float_(scale_factor)), 2);
                // Needed only for its dtype, in which the latent is drawn.
                py::object pooled_prompt_embeds = vn::getitem(kwargs, VN_NAME("pooled_embeds"));
                py::object channels = pipe.attr(VN_NAME("transformer")).attr(VN_NAME("config")).attr(VN_NAME("in_channels"));
                // The batch size is 1 even under guidance, because the doubling comes afterwards.
                // The closing None stands for the caller's latents, so the pipeline draws fresh
                // noise from `generator`.
                py::object latent = vn::call_method(pipe, VN_NAME("prepare_latents"), py::int_(1), channels, size[0], size[1],
                                                    pooled_prompt_embeds.attr(VN_NAME("dtype")),
                                                    pipe.attr(VN_NAME("_execution_device")), generator, py::none());
                self.attr(VN_NAME("latent")) = latent;
                // Joining the latent to itself along the batch axis gives both guidance halves the
                // same noise: [1, C, H, W] becomes [2, C, H, W]. Without guidance both attributes
                // hold the very same tensor, so an in-place change to one would show in the other.
                self.attr(VN_NAME("latent_model_input")) =
                    guidance ? vn::call_kw(G[VN_NAME("torch")].attr(VN_NAME("cat")), {vn::new_list(py::make_tuple(latent, latent))},
                                           {{VN_NAME("dim"), py::int_(0)}})
                             : latent;
            },
            "Draw the run's first latent for one image at the stage's size, and the denoiser's step-0 input "
            "(doubled under guidance).")
        .def(
            "overwrite_kwargs", {"self", "step", "scale_factor", "kwargs"},
            [](py::handle self, long long step, double, py::dict kwargs) -> py::object {
                py::object x = vn::getitem(kwargs, VN_NAME("hidden_states"));
                // The pipeline prepared its own latent before the stage's size was applied, so its
                // step-0 input is replaced. From step 1 on the incoming tensor is kept as it is.
                if (step == 0) {
                    x = self.attr(VN_NAME("latent_model_input"));
                    vn::setitem(kwargs, VN_NAME("hidden_states"), x);
                }
                // Comes after the swap so that the timestep is made for the tensor the denoiser
                // really receives, which at step 0 is the drawn one. The dict is changed in place
                // and also returned.
                vn::setitem(kwargs, VN_NAME("timesteps"), vr::stage_timestep(self, step, x));
                return kwargs;
            },
            "The denoiser's keywords for this step: the first latent at step 0 and the undivided timestep.")
        .def(
            "scale", {"self", "latent", "scale_factor", "scale_factor_next"},
            [](py::handle self, py::handle latent, double, double scale_factor_next) {
                // Only the next scale matters; the current size is already in the tensor. The
                // result is in cells, as `interpolate` works on the latent.
                py::tuple next = vn::unpack(vn::call_method(self, VN_NAME("_get_latent_shape"), py::float_(scale_factor_next)), 2);
                // `size` covers the two spatial axes, so batch and channels pass through. No
                // `align_corners` is given, which leaves torch's default for the mode.
                return vn::call_kw(G[VN_NAME("interpolate")], {latent},
                                   {{VN_NAME("size"), py::make_tuple(next[0], next[1])},
                                    {VN_NAME("mode"), self.attr(VN_NAME("sampling_mode"))}});
            },
            "The latent resampled to the next stage's size.")
        .def(
            "change_scheduler_timesteps", {"self", "scale_factor"},
            [](py::handle self, double scale_factor) {
                py::object scheduler = self.attr(VN_NAME("scheduler"));
                // The branches are exclusive, and a scheduler of neither class falls through
                // untouched without an error.
                if (vn::isinstance(scheduler, G[VN_NAME("UniPCMultistepScheduler")])) {
                    // Set up afresh for the step count; the stage's size plays no part.
                    vn::call_method_kw(scheduler, VN_NAME("set_timesteps"), {self.attr(VN_NAME("num_steps"))},
                                       {{VN_NAME("device"), self.attr(VN_NAME("pipe")).attr(VN_NAME("_execution_device"))}});
                } else if (vn::isinstance(scheduler, G[VN_NAME("FlowMatchEulerDiscreteScheduler")])) {
                    // A larger stage has more cells and so another shift, which is why this branch
                    // needs the grid and the UniPC one does not.
                    py::tuple grid = vn::unpack(vn::call_method(self, VN_NAME("_get_latent_shape"), py::float_(scale_factor)), 2);
                    // The product counts cells, not tokens: 64 x 64 gives 4096. `_calculate_shift`
                    // does the division by 4, so dividing here as well would count each patch as a
                    // quarter.
                    vr::retime_with_shift(self, G[VN_NAME("np")], py::object(grid[0]) * py::object(grid[1]));
                }
            },
            "Re-time a UniPC scheduler for the step count, a flow-matching one for the stage's size; other "
            "schedulers keep their timesteps.")
        .def(
            "reset", {"self", vn::varargs(), vn::varkw()},
            [](py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
                vr::base_reset(G[VN_NAME("PipelineAdapter")], self, args, kwargs);
                // Without guidance this is a second reference to `latent`, so clearing only that
                // one would keep the old tensor alive.
                self.attr(VN_NAME("latent_model_input")) = py::none();
            },
            "Start a run: the call's geometry; the previous run's latents are dropped.")
        .def(
            "_get_image_shape", {"self", "scale_factor"},
            [](py::handle self, double scale_factor) {
                // Starts from the same grid as `_get_latent_shape` and only adds the factor, so
                // the pixel size and the latent size of a stage cannot drift apart.
                return vr::as_ints(cell_grid(self, scale_factor), vr::spatial_factor(self));
            },
            "(height, width) of the stage's image in pixels: whole 2 x 2 patches of cells.")
        .def(
            "_get_latent_shape", {"self", "scale_factor"},
            [](py::handle self, double scale_factor) {
                return vr::as_ints(cell_grid(self, scale_factor));
            },
            "(rows, columns) of the stage's latent, both even.")
        .def(
            "_calculate_shift", {"self", "seq_len"},
            [](py::handle self, vn::Int seq_len) {
                // The shift counts the transformer's tokens: one per 2 x 2 latent cells.
                return vr::linear_shift(self.attr(VN_NAME("scheduler")), vr::floordiv(seq_len.obj, 4));
            },
            "The schedule shift `mu` for a latent of `seq_len` cells.")
        .def(
            "_check_stage", {"self", "scale_factor"},
            [](py::handle self, double scale_factor) {
                vr::check_stage_grid(self, scale_factor, "image", "latent cells");
            },
            "Refuse a stage whose latent would be empty.")
        .finish();
}
