// FluxHelper: resampling for FLUX text-to-image pipelines. The transformer takes packed tokens (one per
// 2 x 2 latent cells, `vae_scale_factor` * 2 pixels a side) with their grid positions in "img_ids"; the
// adapter builds the first latent and the ids at each stage's size, resizes only the unpacked form and
// re-times the flow-matching scheduler with the shift of the stage's token count.
#include "image_adapter.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vr = veltix::resampling;

namespace {

// Defines a Python adapter class whose methods all derive their sizes from one token grid, so
// latent, position ids and schedule shift agree at a given scale. A run's first latent is drawn
// and kept on the instance, then swapped into the denoiser's keywords at step 0, so drawing has to
// come first. Later steps keep the incoming latent and replace only its ids and timestep. Between
// stages the packed latent is resized to the next grid.
vn::Globals G;

// Token rows and columns of the stage: whole tokens of the spatial factor.
std::pair<double, double> token_grid(py::handle self, double s) {
    // Partial tokens are dropped: with a factor of 16, a side of 1024 at scale 0.7 is 716.8,
    // truncated to 716, which holds 44 tokens.
    return vr::cell_sides(self, VN_NAME("h"), VN_NAME("w"), s, vr::spatial_factor(self));
}

}  // namespace

PYBIND11_MODULE(flux, m) {
    vn::Module mod(m, G);
    mod.import_module("numpy", "np");
    mod.import_module("torch", "torch");
    mod.import("torch.nn.functional", "interpolate");
    mod.import("diffusers", "FlowMatchEulerDiscreteScheduler");
    py::object base = mod.import("veltix.algorithms.resampling.pipeline_adapter.pipeline_adapter", "PipelineAdapter");

    vn::Class cls(mod, "FluxHelper", py::make_tuple(base),
                  "Resampling adapter for FLUX text-to-image pipelines: packed token latents with position ids, "
                  "re-timed with a shift that follows the stage's token count.");
    cls.def("__init__", {"self", "pipe", "sampling_mode", "valid_sampling_modes"},
            [](py::handle self, py::handle pipe, std::string sampling_mode, py::list valid_sampling_modes) {
                // A token spans two latent cells a side, so a VAE factor of 8 gives 16 pixels per
                // token.
                py::object factor = py::object(pipe.attr(VN_NAME("vae_scale_factor"))) * py::int_(2);
                vr::init_adapter(G[VN_NAME("PipelineAdapter")], self, pipe, sampling_mode, valid_sampling_modes, factor);
            })
        .def(
            "generate_first_latent", {"self", "scale_factor", "generator", "kwargs"},
            [](py::handle self, double scale_factor, py::handle generator, py::handle kwargs) {
                // One batch row counts as one image here, so two rows are already refused, before
                // the generator is used.
                vr::refuse_batches(kwargs, 1);
                py::tuple size = vn::unpack(vn::call_method(self, VN_NAME("_get_image_shape"), py::float_(scale_factor)), 2);
                py::object prompt_embeds = vn::getitem(kwargs, VN_NAME("encoder_hidden_states"));
                py::object pipe = self.attr(VN_NAME("pipe"));
                // The channel count is that of the unpacked latent, a quarter of the
                // transformer's: 64 input channels give 16.
                py::object prepared = vn::call_method(pipe, VN_NAME("prepare_latents"), py::int_(1), vr::packed_channels(pipe),
                                                      size[0], size[1], prompt_embeds.attr(VN_NAME("dtype")),
                                                      pipe.attr(VN_NAME("_execution_device")), generator, py::none());
                // The pipeline's ids for this latent are dropped: `overwrite_kwargs` builds its own.
                self.attr(VN_NAME("latent")) = vn::unpack(prepared, 2)[0];
            },
            "Draw the run's first latent, for one image at the stage's size.")
        .def(
            "overwrite_kwargs", {"self", "step", "scale_factor", "kwargs"},
            [](py::handle self, long long step, double scale_factor, py::dict kwargs) -> py::object {
                // Read before step 0 replaces the entry, so the ids' device and the timestep's
                // dtype and row count follow the tensor the pipeline passed in.
                py::object incoming = vn::getitem(kwargs, VN_NAME("hidden_states"));
                if (step == 0) vn::setitem(kwargs, VN_NAME("hidden_states"), self.attr(VN_NAME("latent")));
                py::tuple grid = vn::unpack(vn::call_method(self, VN_NAME("_get_latent_shape"), py::float_(scale_factor)), 2);
                // The ids need one row per token of the current stage, so they are rebuilt at each
                // step: a 44 x 44 grid gives 1936 rows.
                vn::setitem(kwargs, VN_NAME("img_ids"),
                            vn::call_method_kw(self, VN_NAME("_make_image_ids"), {grid[0], grid[1]},
                                               {{VN_NAME("device"), incoming.attr(VN_NAME("device"))}}));
                // The scheduler's timestep is divided by 1000 before it reaches the denoiser: 750
                // becomes 0.75.
                vn::setitem(kwargs, VN_NAME("timestep"), vr::stage_timestep(self, step, incoming) / py::int_(1000));
                return kwargs;
            },
            "The denoiser's keywords for this step: the first latent at step 0, the stage's ids and timestep.")
        .def(
            "scale", {"self", "latent", "scale_factor", "scale_factor_next"},
            [](py::handle self, py::handle latent, double scale_factor, double scale_factor_next) {
                // The current size is in pixels, as unpacking expects, while the next one is in
                // tokens, which the resize doubles into latent cells: 64 tokens become 128 cells.
                py::tuple size = vn::unpack(vn::call_method(self, VN_NAME("_get_image_shape"), py::float_(scale_factor)), 2);
                py::tuple next = vn::unpack(vn::call_method(self, VN_NAME("_get_latent_shape"), py::float_(scale_factor_next)), 2);
                // Unpacked with the pipeline's own VAE factor, the one its latents were packed with.
                py::object vae_scale_factor = self.attr(VN_NAME("pipe")).attr(VN_NAME("vae_scale_factor"));
                return vr::resize_packed(self, G[VN_NAME("interpolate")], latent, size[0], size[1], vae_scale_factor,
                                         next[0], next[1]);
            },
            "The packed latent resampled to the next stage's token grid.");
    vr::def_shift_retiming<G>(cls);
    // Multiplies the whole tokens back into pixels, so 44 tokens of 16 give 704, not the 716 that
    // scaling alone gives.
    cls.def(
           "_get_image_shape", {"self", "scale_factor"},
           [](py::handle self, double scale_factor) { return vr::as_ints(token_grid(self, scale_factor), vr::spatial_factor(self)); },
           "(height, width) of the stage's image in pixels: whole tokens.")
        .def(
            "_get_latent_shape", {"self", "scale_factor"},
            [](py::handle self, double scale_factor) { return vr::as_ints(token_grid(self, scale_factor)); },
            "(rows, columns) of the stage's token grid.");
    // With the fallback configuration, 1936 tokens give 0.5 + 0.65 * 1680 / 3840, about 0.784.
    vr::def_token_shift(cls);
    vr::def_make_image_ids<G>(cls);
    // A side of 1024 at scale 0.01 truncates to 10 pixels, less than one token of 16, so the grid
    // has a zero side and a ValueError is raised.
    cls.def(
        "_check_stage", {"self", "scale_factor"},
        [](py::handle self, double scale_factor) { vr::check_stage_grid(self, scale_factor, "image", "tokens"); },
        "Refuse a stage whose token grid would be empty.");
    cls.finish();
}
