// Text-to-image finetuning: `DenoiserTL` presents a diffusers pipeline to PyTorch Lightning (image
// latents noised to random timesteps, the denoiser's prediction regressed on the scheduler's target), and
// `DenoiserFinetuner` declares the finetuner's hyperparameters and runs one finetuning.
#include <string>

#include "finetuner_support.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vf = veltix::finetuning;
namespace vr = veltix::recovery;

namespace {

// Filled by the module initialiser at the end of the file, which has to import or define each name
// before a function reads it. The functions find `DenoiserTL` here as well, at the time they run.
vn::Globals G;

constexpr const char* kNoDenoiser = "Could not find the denoiser in the pipeline.";
constexpr const char* kLockedBatchSize =
    "Batch size is locked by a previous smashing algorithm, ignoring user-specified batch size for finetuning.";
constexpr const char* kAdamW8bitNeedsCuda =
    "Optimizer AdamW8bit from bitsandbytes requires CUDA, continuing with AdamW from torch.";
constexpr const char* kModuleDoc =
    "A diffusers text-to-image pipeline as a Lightning module: each batch of (captions, images) is encoded, "
    "noised to random timesteps and denoised, and the denoiser's prediction is regressed on the scheduler's "
    "target. The pipeline is held by reference and its denoiser is the module's only child, so training changes "
    "the caller's pipeline.";
constexpr const char* kFinetunerDoc = "Finetuner for text-to-image models.";

// Matched by position to the shared hyperparameters, so the order is part of the meaning.
const vf::Texts kTexts = {
    "Batch size for finetuning.",
    "Number of gradient accumulation steps for finetuning.",
    "Number of epochs for finetuning.",
    "Learning rate for finetuning.",
    "Whether to use CPU offloading for finetuning.",
    "Which optimizer to use for finetuning.",
};

// Read anew at each use, since Lightning changes the module's device when it moves the module.
py::object device_of(py::handle self) { return self.attr(VN_NAME("device")); }

void offload_to(py::handle self, py::handle device) {
    vn::call(G[VN_NAME("move_secondary_components")], self.attr(VN_NAME("pipeline")), device);
}

bool offloading(py::handle self) { return vn::truthy(self.attr(VN_NAME("use_cpu_offloading"))); }

// A batch is any sequence of (captions, images): loaders that collate tuples hand over lists.
py::tuple unpack_batch(py::handle batch) {
    // Tested first to give a readable error for, say, a dict or a generator; the unpacking below
    // then insists on exactly two items.
    if (!py::isinstance<py::sequence>(batch))
        vn::raise(PyExc_TypeError, "argument 'batch' must be a sequence of (captions, images), not " +
                                       vn::str_of(py::type::handle_of(batch).attr("__name__")));
    return vn::unpack(batch, 2);
}

// Taken from the images themselves and not from the configuration, so a short last batch gets as
// many timesteps as it has images.
py::object batch_size_of(py::handle images) { return vn::getitem(images.attr(VN_NAME("shape")), 0LL); }

// ---------------------------------------------------------------------------------------------
// DenoiserTL

void module_init(py::handle self, py::handle pipeline, std::string optimizer_name, double learning_rate,
                 double weight_decay, std::string recoverer, py::handle use_cpu_offloading, vn::Int validation_seed) {
    // Must precede the assignments: torch refuses to register a child module, here the denoiser,
    // before the base initialiser has run.
    G[VN_NAME("LightningModule")].attr(VN_NAME("__init__"))(self);
    vn::set(self, VN_NAME("pipeline"), pipeline);
    vn::set(self, VN_NAME("optimizer_name"), py::str(optimizer_name));
    vn::set(self, VN_NAME("learning_rate"), learning_rate);
    vn::set(self, VN_NAME("weight_decay"), weight_decay);
    vn::set(self, VN_NAME("use_cpu_offloading"), use_cpu_offloading);
    // Kept apart from the training generator. `validation_step` draws from it and stores the seeds
    // in the list below, which is never cleared, so later validation runs reuse them.
    vn::set(self, VN_NAME("validation_generator"), vf::seeded_generator(G, validation_seed.obj));
    vn::set(self, VN_NAME("validation_seeds"), py::list());
    py::object denoiser = vn::unpack(vn::call(G[VN_NAME("get_denoiser_attr")], pipeline), 2)[0];
    // Rejects None as well as objects that are not torch modules, before the attribute is set.
    // Only a real module becomes a child whose parameters the trainer can see.
    if (!vn::isinstance(denoiser, vf::torch_attr(G, VN_NAME("nn")).attr(VN_NAME("Module"))))
        vn::raise(PyExc_ValueError, kNoDenoiser);
    vn::set(self, VN_NAME("denoiser"), denoiser);
    // The pipeline-specific parts are resolved once here, so the step methods can stay the same
    // for different pipeline types.
    vn::set(self, VN_NAME("pipeline_predict"), vn::call(G[VN_NAME("get_pipeline_predict_fn")], pipeline));
    vn::set(self, VN_NAME("uses_prompt_2"), vn::call(G[VN_NAME("uses_prompt_2")], pipeline));
    vn::set(self, VN_NAME("encode_arguments"), vn::call(G[VN_NAME("get_encode_arguments")], pipeline));
    vn::set(self, VN_NAME("training_scheduler"),
            vn::call(G[VN_NAME("get_training_scheduler")], pipeline.attr(VN_NAME("scheduler"))));
    vn::set(self, VN_NAME("recoverer"), py::str(recoverer));
    vn::set(self, VN_NAME("val_losses"), py::list());
    vn::set(self, VN_NAME("train_losses"), py::list());
}

// Turns images into the pair the loss needs. The VAE encodes them, the latents are shifted and
// scaled into the denoiser's range, and one noise tensor serves both the noisy input and the
// target.
py::object prepare_latents_targets(py::handle self, py::handle images, py::handle timesteps, py::handle generator) {
    py::object vae = self.attr(VN_NAME("pipeline")).attr(VN_NAME("vae"));
    // Torch layers reject inputs whose dtype differs from their weights, so the images follow the
    // VAE, which may run in another precision than the denoiser.
    py::object cast = vn::call_method_kw(images, VN_NAME("to"), {}, {{VN_NAME("dtype"), vae.attr(VN_NAME("dtype"))}});
    py::object encoded = vn::call_method(vae, VN_NAME("encode"), cast);
    // Some VAEs return a distribution, from which a latent is sampled with torch's random stream;
    // others return the latent directly.
    py::object latents = vn::hasattr(encoded, VN_NAME("latent_dist"))
                             ? vn::call_method(encoded.attr(VN_NAME("latent_dist")), VN_NAME("sample"))
                             : py::object(encoded.attr(VN_NAME("latent")));
    py::object config = vae.attr(VN_NAME("config"));
    // The shift comes before the scale. With a shift of 0.1 and a scale of 0.5, a raw value of 0.7
    // becomes (0.7 - 0.1) * 0.5 = 0.3. A missing or None shift leaves the scaling alone.
    if (vn::hasattr(config, VN_NAME("shift_factor"))) {
        py::object shift = config.attr(VN_NAME("shift_factor"));
        if (!shift.is_none()) latents = latents - shift;
    }
    // A VAE's mid-block attention hands back channels-last latents; on the CPU, PyTorch's GroupNorm
    // backward crashes on such inputs when they take no gradient (a trainable norm in the denoiser), so the
    // denoiser gets them in the standard layout (same values).
    latents = vn::call_method(latents * py::object(config.attr(VN_NAME("scaling_factor"))), VN_NAME("contiguous"));
    // The denoiser takes them in its own dtype, which a VAE kept in float32 beside it does not share.
    latents = vn::call_method_kw(latents, VN_NAME("to"), {},
                                 {{VN_NAME("dtype"), vf::denoiser_dtype(G, self.attr(VN_NAME("denoiser")))}});
    // With the default generator of None, the noise comes from torch's global random stream, the
    // one `validation_step` seeds.
    py::object noise = vn::call_kw(vf::torch_attr(G, VN_NAME("randn")), {latents.attr(VN_NAME("shape"))},
                                   {{VN_NAME("generator"), generator},
                                    {VN_NAME("dtype"), latents.attr(VN_NAME("dtype"))},
                                    {VN_NAME("device"), latents.attr(VN_NAME("device"))}});
    py::object scheduler = self.attr(VN_NAME("training_scheduler"));
    // Both calls must get the same latents, noise and timesteps; a fresh draw for either would
    // make the target unrelated to the input.
    return py::make_tuple(vn::call(G[VN_NAME("add_noise")], scheduler, latents, noise, timesteps),
                          vn::call(G[VN_NAME("get_target")], scheduler, latents, noise, timesteps));
}

py::object encode_prompt(py::handle self, py::list captions) {
    // Pipelines with a second prompt argument get the same captions for both, passed by position
    // ahead of the keywords.
    py::tuple prompts = vn::truthy(self.attr(VN_NAME("uses_prompt_2"))) ? py::tuple(py::make_tuple(captions, captions))
                                                                        : py::tuple(py::make_tuple(captions));
    py::dict kwargs;
    kwargs["device"] = device_of(self);
    // One embedding per caption, so that the encodings line up with the one image each caption
    // belongs to.
    kwargs["num_images_per_prompt"] = 1;
    vf::add_keywords(kwargs, self.attr(VN_NAME("encode_arguments")), "encode_prompt");
    return vn::call_with(self.attr(VN_NAME("pipeline")).attr(VN_NAME("encode_prompt")), prompts, kwargs);
}

// The prediction and the target of one batch: timesteps, noised latents, encoded captions, denoiser.
py::tuple predict_batch(py::handle self, py::handle captions, py::handle images, bool offload_after_encoding) {
    // The order of the calls matters twice. Timesteps, latent sample and noise can draw from the
    // same random stream, so reordering them changes the validation figures. The VAE and the text
    // encoding must also be done before the offloading, as they use the components it sends away.
    py::object timesteps = vn::call(G[VN_NAME("sample_timesteps")], self.attr(VN_NAME("training_scheduler")),
                                    batch_size_of(images), device_of(self));
    py::tuple prepared = vn::unpack(vn::call_method(self, VN_NAME("prepare_latents_targets"), images, timesteps), 2);
    py::object encoded = vn::call_method(self, VN_NAME("encode_prompt"), captions);
    // The denoiser then runs with the secondary components off the device. The latents and
    // encodings are already computed, so nothing further needs them in this batch.
    if (offload_after_encoding) offload_to(self, py::str("cpu"));
    py::object prediction = vn::call_method(self, VN_NAME("forward"), prepared[0], encoded, timesteps);
    return py::make_tuple(prediction, prepared[1]);
}

py::object training_step(py::handle self, py::handle batch, long long) {
    py::tuple parts = unpack_batch(batch);
    const bool offload = offloading(self);
    // The previous training batch left the secondary components on the CPU, so they are fetched
    // back before the VAE and the text encoding run.
    if (offload) offload_to(self, device_of(self));
    py::tuple predicted = predict_batch(self, parts[0], parts[1], offload);
    py::object loss = vn::call_method(self, VN_NAME("loss"), predicted[0], predicted[1]);
    // Lightning's automatic optimization takes it from the returned loss: backward pass,
    // accumulation, clipping and optimizer step are the trainer's work.
    return vf::record_loss(self, "train_loss", VN_NAME("train_losses"), loss);
}

py::object validation_step(py::handle self, py::handle batch, long long batch_idx) {
    py::tuple parts = unpack_batch(batch);
    if (offloading(self)) offload_to(self, device_of(self));
    // Batch k is seeded with the k-th draw of the validation generator in every validation run.
    py::object seeds = self.attr(VN_NAME("validation_seeds"));
    // The list grows by one seed per new batch, which relies on batches arriving in order from 0.
    // A first run over 3 batches draws three seeds; a later run over the same 3 draws none and
    // sees the same timesteps and noise, so its loss can be compared with the first.
    if (vn::length(seeds) <= batch_idx)
        vn::call_method(seeds, VN_NAME("append"), vf::draw_seed(G, self.attr(VN_NAME("validation_generator"))));
    py::object seed = vn::getitem(seeds, batch_idx);
    // Seeded apart from the training's random stream, which is the same afterwards, also on an error.
    py::tuple predicted = [&] {
        vn::RngGuard guard;
        // Seeds the global streams, which the timesteps, the latent sample and the noise use when
        // no generator is passed to them.
        vn::call_kw(G[VN_NAME("seed_everything")], {seed}, {{VN_NAME("verbose"), Py_False}});
        // No offloading here, so the components stay on the device from one validation batch to
        // the next.
        py::tuple prediction = predict_batch(self, parts[0], parts[1], false);
        guard.restore();
        return prediction;
    }();
    // Can stand outside the guard because the mean squared error draws no random numbers.
    py::object loss = vn::call_method(self, VN_NAME("loss"), predicted[0], predicted[1]);
    return vf::record_loss(self, "validation_loss", VN_NAME("val_losses"), loss);
}

py::object configure_optimizers(py::handle self) {
    py::dict kwargs;
    kwargs["lr"] = self.attr(VN_NAME("learning_rate"));
    kwargs["weight_decay"] = self.attr(VN_NAME("weight_decay"));
    // The usual Adam epsilon of 1e-8 rounds to zero in float16, whose smallest positive value is
    // about 6e-8; 1e-7 does not.
    if (vf::half_precision(self.attr(VN_NAME("trainer")).attr(VN_NAME("precision")))) kwargs["eps"] = 1e-7;
    py::object optim = vf::torch_attr(G, VN_NAME("optim"));
    const std::string name = vn::expect_str(self.attr(VN_NAME("optimizer_name")), "optimizer_name");
    py::object optimizer_class;
    if (name == "AdamW8bit") {
        // None stands for a missing bitsandbytes. This fallback also covers modules that are built
        // without `finetune`, which checks the device but not the package.
        optimizer_class = G[VN_NAME("AdamW8bit")];
        if (optimizer_class.is_none()) {
            vf::warn(G, vf::kNoBitsandbytes);
            optimizer_class = optim.attr(VN_NAME("AdamW"));
        }
    } else {
        // A name that `torch.optim` does not have raises an AttributeError here.
        optimizer_class = optim.attr(py::str(name));
    }
    py::object parameters = vn::call(G[VN_NAME("get_trainable_parameters")], self.attr(VN_NAME("pipeline")));
    return vn::call_with(optimizer_class, py::make_tuple(parameters), kwargs);
}

// ---------------------------------------------------------------------------------------------
// DenoiserFinetuner

py::list get_hyperparameters(py::handle, vn::Kwargs overrides) {
    py::tuple halves = vf::split(G, vf::base_defaults(G), overrides);
    return vf::common_hyperparameters(G, halves[0], halves[1], kTexts);
}

py::object finetune(py::handle, py::handle pipeline, py::handle smash_config, vn::Int seed, std::string recoverer) {
    auto view = [&](const char* key) { return vn::getitem(smash_config, py::str(key)); };
    py::object dtype = vf::training_dtype(G, pipeline);
    py::object device = smash_config.attr(VN_NAME("device"));
    // The configuration may give a string or a torch device. The bare type is what the trainer's
    // `accelerator` setting and the CUDA test below need.
    py::object device_type = py::isinstance<py::str>(device) ? device : py::object(device.attr(VN_NAME("type")));

    // The generator gives the fit seed first, then the training loader's order.
    py::object generator = vf::seeded_generator(G, seed.obj);
    py::object fit_seed = vf::draw_seed(G, generator);

    py::object batch_size = view("training_batch_size");
    // Three cases decide the size. A training batch size of 4 is used as it is when the
    // configuration's size is free, and gives way with a warning when that size is locked. A size
    // of 0 or below means "not set" and takes the configuration's size without a warning.
    const bool positive = vn::compare(batch_size, py::int_(0), Py_GT);
    if (positive && vn::truthy(vn::call_method(smash_config, VN_NAME("is_batch_size_locked")))) {
        vf::warn(G, kLockedBatchSize);
        batch_size = smash_config.attr(VN_NAME("batch_size"));
    } else if (!positive) {
        batch_size = smash_config.attr(VN_NAME("batch_size"));
    }
    py::object data = smash_config.attr(VN_NAME("data"));
    // Both loaders come straight from the data module, so that the batch size chosen above
    // applies. The generator goes to the training loader alone; the validation loader gets none.
    py::object train_loader = vn::call_method_kw(data, VN_NAME("train_dataloader"), {},
                                                 {{VN_NAME("batch_size"), batch_size},
                                                  {VN_NAME("output_format"), py::str("normalized")},
                                                  {VN_NAME("generator"), generator}});
    py::object val_loader = vn::call_method_kw(data, VN_NAME("val_dataloader"), {},
                                               {{VN_NAME("batch_size"), batch_size},
                                                {VN_NAME("output_format"), py::str("normalized")}});

    py::object optimizer = view("optimizer");
    // Decided before the module is built, so `configure_optimizers` already sees the replaced
    // name.
    if (vn::compare(optimizer, py::str("AdamW8bit"), Py_EQ) && !vn::compare(device_type, py::str("cuda"), Py_EQ)) {
        vf::warn(G, kAdamW8bitNeedsCuda);
        optimizer = py::str("AdamW");
    }
    vn::call(G[VN_NAME("check_resolution_mismatch")], pipeline, train_loader);
    // The validation seed is left at its default of 42, so fits with different seeds still score
    // their validation batches from the same list of seeds.
    py::object module = vn::call(G[VN_NAME("DenoiserTL")], pipeline, optimizer, view("learning_rate"),
                                 view("weight_decay"), py::str(recoverer), view("use_cpu_offloading"));

    py::object folder = vn::call(G[VN_NAME("Path")], smash_config.attr(VN_NAME("cache_dir"))) / py::str("recovery");
    // An existing folder is accepted, so a second finetuning with the same cache directory writes
    // beside the earlier files.
    vn::call_kw(folder.attr(VN_NAME("mkdir")), {}, {{VN_NAME("exist_ok"), Py_True}, {VN_NAME("parents"), Py_True}});
    // The recoverer's name is put in now; the braces are left for Lightning to fill when it saves.
    // `validation_loss` must stay the name that `validation_step` records.
    py::list callbacks = vf::callbacks(G, folder, py::str(recoverer + "-{epoch:02d}-{validation_loss:.4f}"));
    // One hyperparameter yields two trainer settings: how many epochs lie between validations, and
    // how often to validate within an epoch.
    py::tuple cadence = vf::validation_cadence(view("validate_every_n_epoch"));
    // Created before the trainer, whose precision handling can change the weights' dtypes, and
    // restored once the fit is over.
    vr::TensorDtypes dtypes(vf::module_type(G), pipeline);
    vf::QuietLightning quiet(G);
    py::dict settings;
    settings["accelerator"] = device_type;
    settings["callbacks"] = callbacks;
    settings["max_epochs"] = view("num_epochs");
    // The trainer can clip and accumulate by itself here, because the module keeps Lightning's
    // automatic optimization.
    settings["gradient_clip_val"] = py::float_(1.0);
    vf::add_precision(G, settings, dtype);
    settings["accumulate_grad_batches"] = view("gradient_accumulation_steps");
    settings["check_val_every_n_epoch"] = cadence[0];
    settings["val_check_interval"] = cadence[1];
    settings["logger"] = py::bool_(false);
    settings["enable_model_summary"] = py::bool_(false);
    py::object trainer = vn::call_with(G[VN_NAME("Trainer")], py::tuple(), settings);
    // The seeding is handed over as a callback for `validate_and_fit` to run. With `workers` set,
    // Lightning seeds the data loaders' worker processes as well.
    vf::validate_and_fit(trainer, module, train_loader, val_loader, [&] {
        vn::call_kw(G[VN_NAME("seed_everything")], {fit_seed},
                    {{VN_NAME("workers"), Py_True}, {VN_NAME("verbose"), Py_False}});
    });
    quiet.restore();
    dtypes.restore();
    // Offloading can leave the secondary components on the CPU while the denoiser is elsewhere;
    // this gathers the whole pipeline on one device type.
    return vn::call_method(pipeline, VN_NAME("to"), device_type);
}

}  // namespace

// The imports run before the classes are defined, since the base classes are read from `G` at that
// point.
PYBIND11_MODULE(denoiser_finetuner, m) {
    vn::Module mod(m, G);
    vf::import_common(mod);
    vf::define_precision_plugin(mod, G);
    for (const char* name : {"get_training_scheduler", "sample_timesteps", "add_noise", "get_target"})
        mod.import("veltix.algorithms.recovery.finetuners.diffusers.noise_scheduler_api", name);
    mod.import("veltix.algorithms.recovery.finetuners.diffusers.pipeline_predict", "get_pipeline_predict_fn");
    for (const char* name : {"uses_prompt_2", "get_encode_arguments", "check_resolution_mismatch"})
        mod.import("veltix.algorithms.recovery.finetuners.diffusers.utils", name);

    vn::Class(mod, "DenoiserTL", py::make_tuple(G[VN_NAME("LightningModule")]), kModuleDoc)
        .def("__init__",
             {"self", "pipeline", "optimizer_name", "learning_rate", "weight_decay", "recoverer",
              vn::opt("use_cpu_offloading", false), vn::opt("validation_seed", 42)},
             module_init)
        .def("forward", {"self", "noisy_latents", "encoder_hidden_states", "timesteps"},
             [](py::handle self, py::handle noisy_latents, py::handle encoder_hidden_states, py::handle timesteps) {
                 // The prediction function is stored as a plain attribute and not bound to
                 // anything, so the pipeline is passed explicitly.
                 return vn::call(self.attr(VN_NAME("pipeline_predict")), self.attr(VN_NAME("pipeline")),
                                 noisy_latents, encoder_hidden_states, timesteps);
             },
             "The denoiser's prediction in the layout of the noisy latents.")
        .def("prepare_latents_targets", {"self", "images", "timesteps", vn::opt("generator", py::none())},
             prepare_latents_targets,
             "(noisy latents, target): the images' VAE latents noised to `timesteps`, and what the denoiser is "
             "regressed on.")
        .def("encode_prompt", {"self", "captions"}, encode_prompt,
             "The pipeline's own encoding of the captions, on the module's device.")
        .def("loss", {"self", "model_pred", "target"},
             [](py::handle, py::handle model_pred, py::handle target) {
                 // The default reduction averages over the batch too, so the size of the loss does
                 // not grow with the number of images.
                 return vn::call(vf::torch_attr(G, VN_NAME("nn")).attr(VN_NAME("functional")).attr(VN_NAME("mse_loss")),
                                 model_pred, target);
             },
             "Mean squared error over all elements.")
        .def("training_step", {"self", "batch", "batch_idx"}, training_step)
        .def("on_train_epoch_end", {"self"},
             [](py::handle self) {
                 vf::report_losses(G, self, VN_NAME("train_losses"), vf::epoch_text(self), "train");
             })
        .def("validation_step", {"self", "batch", "batch_idx"}, validation_step)
        .def("on_validation_epoch_end", {"self"},
             [](py::handle self) {
                 // The trainer's sanity check is not reported and its losses are dropped.
                 if (vn::truthy(self.attr(VN_NAME("trainer")).attr(VN_NAME("sanity_checking")))) {
                     // Replaced by a new list, so the first real validation starts its mean from
                     // nothing.
                     vn::set(self, VN_NAME("val_losses"), py::list());
                     return;
                 }
                 vf::report_losses(G, self, VN_NAME("val_losses"), vf::epoch_text(self), "validation");
             })
        .def("configure_optimizers", {"self"}, configure_optimizers)
        .finish();

    vn::Class(mod, "DenoiserFinetuner", py::make_tuple(G[VN_NAME("VeltoFinetuner")]), kFinetunerDoc)
        .def_classmethod("get_hyperparameters", {"cls", vn::varkw("override_defaults")}, get_hyperparameters,
                         "The finetuner's nine hyperparameters; keyword arguments replace their defaults.")
        .def_classmethod("finetune", {"cls", "pipeline", "smash_config", "seed", "recoverer"}, finetune,
                         "Finetunes the pipeline's trainable parameters on the configuration's data and returns the "
                         "pipeline on the configured device type.")
        .finish();
}
