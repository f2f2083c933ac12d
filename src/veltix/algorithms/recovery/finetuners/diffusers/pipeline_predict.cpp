// One denoiser call per pipeline family, uniform for training: (pipeline, noisy latents, the result of
// the pipeline's `encode_prompt`, timesteps) -> the denoiser's prediction in the latents' layout.
#include <string>

#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;

namespace {

// Maps a diffusers pipeline to the function that runs its denoiser once for a training step. A
// caller first asks `get_pipeline_predict_fn` for the function, which tests the family checks in
// turn, then calls the result with noisy latents, the encoded prompt and the timesteps. The
// predict functions share one signature and differ in how they take the encoded prompt apart and
// which extra conditioning they build. The UNet and Sana paths hand the latents over as they are,
// while the FLUX path packs them first and unpacks the prediction. `G` holds the names that module
// initialisation binds, so initialisation must run before any of these functions.
vn::Globals G;

constexpr const char* kUnknownPipeline = "Unknown pipeline: ";
// FLUX's guidance-distilled transformers are trained at a fixed guidance.
constexpr double kFluxGuidance = 3.5;

// Returns a C++ integer, so the FLUX path can halve sizes with integer division. The SDXL path
// reads the shape as Python objects instead.
long long shape_entry(py::handle tensor, long long i) {
    return vn::expect_int(vn::getitem(tensor.attr(VN_NAME("shape")), i), "shape entry");
}

// Index 0 works on both forms a denoiser returns here: the plain tuple given with
// `return_dict=False` and the diffusers output object, which also accepts integer indices.
py::object first(py::handle output) { return vn::getitem(output, 0LL); }

py::object predict_sd(py::handle pipeline, py::handle noisy_latents, py::handle encoder_hidden_states,
                      py::handle timesteps) {
    // The encoded prompt must unpack into two entries; only the first conditions the UNet.
    py::tuple encoding = vn::unpack(encoder_hidden_states, 2);
    return first(vn::call_kw(pipeline.attr(VN_NAME("unet")), {noisy_latents},
                             {{VN_NAME("encoder_hidden_states"), encoding[0]}, {VN_NAME("timestep"), timesteps}}));
}

py::object predict_sdxl(py::handle pipeline, py::handle noisy_latents, py::handle encoder_hidden_states,
                        py::handle timesteps) {
    // Four entries are expected, and the two used are not adjacent: index 0 holds the per-token
    // embeddings and index 2 the pooled ones. Mixing up the positions would condition the UNet on
    // the wrong tensors.
    py::tuple encoding = vn::unpack(encoder_hidden_states, 4);
    py::object prompt_embeds = encoding[0], pooled_prompt_embeds = encoding[2];
    py::object shape = noisy_latents.attr(VN_NAME("shape"));
    py::object scale = pipeline.attr(VN_NAME("vae_scale_factor"));
    // Latents are laid out as batch, channels, height, width, so entries 2 and 3 are the spatial
    // sizes. With a scale factor of 8, a latent height of 128 gives 1024 pixels.
    py::object height = vn::getitem(shape, 2LL) * scale;
    py::object width = vn::getitem(shape, 3LL) * scale;
    py::object projection_dim =
        pipeline.attr(VN_NAME("text_encoder_2")).attr(VN_NAME("config")).attr(VN_NAME("projection_dim"));
    // The same size serves as original and target size, and the crop offset is (0, 0), so the time
    // ids describe an image that was neither resized nor cropped.
    py::tuple size = py::make_tuple(height, width);
    py::object add_time_ids = vn::call_method_kw(
        pipeline, VN_NAME("_get_add_time_ids"), {},
        {{VN_NAME("original_size"), size},
         {VN_NAME("crops_coords_top_left"), py::make_tuple(0, 0)},
         {VN_NAME("target_size"), size},
         {VN_NAME("dtype"), prompt_embeds.attr(VN_NAME("dtype"))},
         {VN_NAME("text_encoder_projection_dim"), projection_dim}});
    // The ids must be on the latents' device before they enter the UNet.
    add_time_ids = vn::call_method_kw(add_time_ids, VN_NAME("to"), {},
                                      {{VN_NAME("device"), noisy_latents.attr(VN_NAME("device"))}});
    // One row of ids is repeated for each sample: with a batch of 4, a row of 6 ids becomes a 4 by
    // 6 tensor. The 1 leaves the row's length unchanged.
    add_time_ids = vn::call_method(add_time_ids, VN_NAME("repeat"), vn::getitem(shape, 0LL), py::int_(1));
    py::dict added_cond_kwargs;
    added_cond_kwargs["text_embeds"] = pooled_prompt_embeds;
    added_cond_kwargs["time_ids"] = add_time_ids;
    return first(vn::call_kw(pipeline.attr(VN_NAME("unet")), {noisy_latents, timesteps},
                             {{VN_NAME("encoder_hidden_states"), prompt_embeds},
                              {VN_NAME("added_cond_kwargs"), added_cond_kwargs},
                              {VN_NAME("return_dict"), Py_False}}));
}

py::object predict_sana(py::handle pipeline, py::handle noisy_latents, py::handle encoder_hidden_states,
                        py::handle timesteps) {
    // Index 1 is the attention mask belonging to the embeddings at index 0, so the two must be
    // passed on together.
    py::tuple encoding = vn::unpack(encoder_hidden_states, 4);
    return first(vn::call_kw(pipeline.attr(VN_NAME("transformer")), {noisy_latents},
                             {{VN_NAME("encoder_hidden_states"), encoding[0]},
                              {VN_NAME("encoder_attention_mask"), encoding[1]},
                              {VN_NAME("timestep"), timesteps}}));
}

py::object predict_flux(py::handle pipeline, py::handle noisy_latents, py::handle encoder_hidden_states,
                        py::handle timesteps) {
    py::tuple encoding = vn::unpack(encoder_hidden_states, 3);
    py::object prompt_embeds = encoding[0], pooled_prompt_embeds = encoding[1], text_ids = encoding[2];
    const long long batch = shape_entry(noisy_latents, 0), channels = shape_entry(noisy_latents, 1);
    const long long height = shape_entry(noisy_latents, 2), width = shape_entry(noisy_latents, 3);
    py::object device = noisy_latents.attr(VN_NAME("device"));
    // Packing folds each 2 by 2 latent patch into one token, so positions are needed on a grid of
    // half the height and width: 128 by 128 latents give 64 by 64 positions.
    py::object latent_image_ids =
        vn::call_method(pipeline, VN_NAME("_prepare_latent_image_ids"), py::int_(batch), py::int_(height / 2),
                        py::int_(width / 2), device, noisy_latents.attr(VN_NAME("dtype")));
    py::object packed = vn::call_method_kw(pipeline, VN_NAME("_pack_latents"), {noisy_latents},
                                           {{VN_NAME("batch_size"), py::int_(batch)},
                                            {VN_NAME("num_channels_latents"), py::int_(channels)},
                                            {VN_NAME("height"), py::int_(height)},
                                            {VN_NAME("width"), py::int_(width)}});
    py::object transformer = pipeline.attr(VN_NAME("transformer"));
    // Stays None unless the transformer's configuration enables guidance embeddings.
    py::object guidance = py::none();
    if (vn::truthy(transformer.attr(VN_NAME("config")).attr(VN_NAME("guidance_embeds")))) {
        py::list value;
        value.append(py::float_(kFluxGuidance));
        py::object tensor = vn::call_kw(G[VN_NAME("torch")].attr(VN_NAME("tensor")), {value},
                                        {{VN_NAME("device"), device}});
        // The one-element tensor is expanded to one guidance value per sample, so a batch of 4
        // sees 3.5 four times.
        guidance = vn::call_method(tensor, VN_NAME("expand"), py::int_(batch));
    }
    // The timesteps are divided by 1000 for this transformer, so 500 goes in as 0.5; the other
    // families receive them unscaled.
    py::object output = vn::call_kw(transformer, {},
                                    {{VN_NAME("hidden_states"), packed},
                                     {VN_NAME("timestep"), py::reinterpret_borrow<py::object>(timesteps) / py::int_(1000)},
                                     {VN_NAME("guidance"), guidance},
                                     {VN_NAME("pooled_projections"), pooled_prompt_embeds},
                                     {VN_NAME("encoder_hidden_states"), prompt_embeds},
                                     {VN_NAME("txt_ids"), text_ids},
                                     {VN_NAME("img_ids"), latent_image_ids},
                                     {VN_NAME("return_dict"), Py_False}});
    py::object model_pred = first(output);
    // The VAE's own downsampling factor, read only once the transformer has run.
    const Py_ssize_t levels = vn::length(
        pipeline.attr(VN_NAME("vae")).attr(VN_NAME("config")).attr(VN_NAME("block_out_channels")));
    // Each level after the first doubles the downsampling, so four levels give 2 to the power 3,
    // which is 8.
    py::object factor = py::int_(2).attr("__pow__")(py::int_(levels - 1));
    // Height and width go in as pixel sizes, together with the factor that relates them to
    // latents: a latent height of 128 with factor 8 is passed as 1024.
    return vn::call_method_kw(pipeline, VN_NAME("_unpack_latents"), {model_pred},
                              {{VN_NAME("height"), py::int_(height) * factor},
                               {VN_NAME("width"), py::int_(width) * factor},
                               {VN_NAME("vae_scale_factor"), factor}});
}

// Each family check runs only while the earlier ones were false.
py::object get_pipeline_predict_fn(py::handle pipeline) {
    // Each row pairs a check with the function to return. The first column must match the names
    // imported at module initialisation and the second those registered there, since both are
    // looked up in `G` by string.
    static const char* const kFamilies[][2] = {
        {"is_sd_pipeline", "_pipeline_predict_stable_diffusion"},
        {"is_sdxl_pipeline", "_pipeline_predict_stable_diffusion_xl"},
        {"is_sana_pipeline", "_pipeline_predict_sana"},
        {"is_flux_pipeline", "_pipeline_predict_flux"},
    };
    // The first check that holds decides, so row order matters if a pipeline satisfies more than
    // one.
    for (const auto& family : kFamilies)
        if (vn::truthy(vn::call(G[family[0]], pipeline))) return G[family[1]];
    // With no match, the ValueError names the pipeline's Python type.
    vn::raise(PyExc_ValueError,
              kUnknownPipeline + vn::str_of(py::type::handle_of(pipeline).attr("__name__")));
}

}  // namespace

PYBIND11_MODULE(pipeline_predict, m) {
    vn::Module mod(m, G);
    mod.import_module("torch", "torch");
    for (const char* check : {"is_sd_pipeline", "is_sdxl_pipeline", "is_sana_pipeline", "is_flux_pipeline"})
        mod.import("velto.engine.model_checks", check);

    mod.def("get_pipeline_predict_fn", {"pipeline"}, get_pipeline_predict_fn,
            "The predict function of the pipeline's family (Stable Diffusion, SDXL, Sana or FLUX).");
    mod.def("_pipeline_predict_stable_diffusion",
            {"pipeline", "noisy_latents", "encoder_hidden_states", "timesteps"}, predict_sd,
            "The UNet's prediction from `(prompt_embeds, _)`.");
    mod.def("_pipeline_predict_stable_diffusion_xl",
            {"pipeline", "noisy_latents", "encoder_hidden_states", "timesteps"}, predict_sdxl,
            "The UNet's prediction from `(prompt_embeds, _, pooled_prompt_embeds, _)`, with the time ids of the "
            "latents' pixel size.");
    mod.def("_pipeline_predict_sana",
            {"pipeline", "noisy_latents", "encoder_hidden_states", "timesteps"}, predict_sana,
            "The transformer's prediction from `(prompt_embeds, prompt_attention_mask, _, _)`.");
    mod.def("_pipeline_predict_flux",
            {"pipeline", "noisy_latents", "encoder_hidden_states", "timesteps"}, predict_flux,
            "The transformer's prediction from `(prompt_embeds, pooled_prompt_embeds, text_ids)`, packed for the "
            "call and unpacked to the latents' shape.");
}
