// Step distillation of a text-to-image pipeline from a teacher's recorded runs. `DistillerTL` replays a
// recorded run through the student pipeline: every denoiser call gets the teacher's recorded input latent,
// the student denoiser runs at the sampled steps (its loss back-propagated inside the call), and the call
// answers with the teacher's recorded output, so the trajectory stays the teacher's. `DenoiserDistiller`
// declares the distiller's hyperparameters and runs one distillation.
#include <string>

#include "diffusers/latent_location.hpp"
#include "finetuner_support.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace vf = veltix::finetuning;
namespace vr = veltix::recovery;
namespace vt = veltix::training;

namespace {

// Holds the Python objects the functions below look up by name; the module initialiser at the end
// fills it. A name read through `G` must be imported or defined there first. The lookup happens
// when a function runs, so `finetune` can reach `DistillerTL` although that class is registered
// after `DenoiserDistiller`.
vn::Globals G;

constexpr const char* kNoDenoiser = "Could not find the denoiser in the pipeline.";
constexpr const char* kNeedsDataModule = "DiffusionDistillation data module is required for distillation, but got ";
constexpr const char* kAdamW8bitOnCpu = "AdamW8bit is not supported on CPU, continuing with AdamW from torch.";
constexpr const char* kInvalidOptimizer = "Invalid optimizer: ";
constexpr const char* kUnusedArguments = "Unused optimizer arguments: ";
constexpr const char* kNoAccumulation = "The parameter `gradient_accumulation_steps` must be at least 1.";
constexpr const char* kWarmupWithDecay = "Warmup steps and lr_decay cannot both be set for now.";
constexpr const char* kBeforeDistillation = "before distillation";
constexpr const char* kModuleDoc =
    "Distils a student pipeline's denoiser from a teacher's recorded runs with PyTorch Lightning: each batch "
    "replays one recorded run through the student pipeline, feeding every denoiser call the teacher's input "
    "latent and answering it with the teacher's output, and trains the student's prediction at the sampled "
    "steps towards the teacher's output.";
constexpr const char* kReplayDoc =
    "The state of one replayed run: the recorded latents, the steps to train, and the student's predictions "
    "and losses at the computed steps.";
constexpr const char* kDistillerDoc = "Distiller for text-to-image models.";

// Matched by position to the shared hyperparameters. The first two have a meaning of their own
// here: the batch size counts denoising steps taken from one recorded run, and the accumulation
// counts captions, because a batch holds a single run.
const vf::Texts kTexts = {
    "Number of steps from each diffusion process to use for distillation.",
    "Number of captions processed to estimate each gradient step.",
    "Number of epochs for distillation.",
    "Learning rate for distillation.",
    "Whether to use CPU offloading for distillation.",
    "Which optimizer to use for distillation.",
};

bool offloading(py::handle module) { return vn::truthy(module.attr(VN_NAME("use_cpu_offloading"))); }

void move_secondary(py::handle module, py::handle device) {
    vn::call(G[VN_NAME("move_secondary_components")], module.attr(VN_NAME("pipeline")), device);
}

// "return_dict" passed as a true value: the denoiser answers with its structured output.
bool structured(vn::Kwargs keywords) {
    py::handle value = keywords.get(VN_NAME("return_dict"));
    return value && vn::truthy(value);
}

// ---------------------------------------------------------------------------------------------
// One replayed run

void replay_init(py::handle self, py::handle module, py::handle latent_inputs, py::handle latent_targets,
                 py::handle active_steps) {
    vn::set(self, VN_NAME("module"), module);
    vn::set(self, VN_NAME("latent_inputs"), latent_inputs);
    vn::set(self, VN_NAME("latent_targets"), latent_targets);
    vn::set(self, VN_NAME("active_steps"), active_steps);
    // None and a list mean different things. None marks a validation replay, which computes each
    // step without gradients; a list marks training, whatever its length.
    vn::set_bool(self, VN_NAME("is_training"), !active_steps.is_none());
    // Must be read before `replay` installs `distillation_forward` on the denoiser. Read later, it
    // would be the replacement itself, and `compute_step` would recurse without end.
    vn::set(self, VN_NAME("original_forward"), module.attr(VN_NAME("denoiser")).attr(VN_NAME("forward")));
    vn::set(self, VN_NAME("latent_outputs"), py::list());
    vn::set(self, VN_NAME("diffusion_step_losses"), py::list());
}

// (args, kwargs) with the recorded latent in place of the call's own.
py::tuple with_recorded_latent(py::handle module, py::handle latent, const py::tuple& args, const py::dict& kwargs) {
    // When `bound_location` recognises a `functools.partial` over `_replace_latent`, the swap is
    // done natively. Another callable is called as it is and has to return an (args, kwargs) pair.
    py::object replace = module.attr(VN_NAME("latent_replacement_fn"));
    vt::Location at;
    if (vt::bound_location(replace, G[VN_NAME("partial")], G[VN_NAME("_replace_latent")], at))
        return vt::replace_latent(at, latent, args, kwargs);
    return vn::unpack(vn::call(replace, latent, args, kwargs), 2);
}

// The student's prediction and loss at a computed step; in training the loss is back-propagated here,
// divided by the trained steps times the accumulated captions.
py::tuple compute_step(py::handle self, py::handle module, py::handle recorded_input, py::handle target,
                       const py::tuple& args, vn::Kwargs keywords, bool training) {
    py::tuple call = with_recorded_latent(module, recorded_input, args, keywords.dict());
    py::object output = vn::call_with(self.attr(VN_NAME("original_forward")), call[0], call[1]);
    // A diffusers output object is read by its key `sample`, a plain tuple by position.
    py::object prediction = structured(keywords) ? vn::getitem(output, py::str("sample")) : vn::getitem(output, 0LL);
    py::object loss = vn::call_method(module, VN_NAME("loss"), prediction, target);
    if (training) {
        // Makes the summed gradients a mean. With 2 active steps and an accumulation of 4, each
        // loss is divided by 8, and a full group adds up 2 * 4 = 8 such terms.
        py::object divisor = py::int_(vn::length(self.attr(VN_NAME("active_steps")))) *
                             py::object(module.attr(VN_NAME("gradient_accumulation_steps")));
        // Runs while the pipeline is still inside its denoising loop. The backward pass frees this
        // step's graph buffers before the next step builds its own, so the number of active steps
        // does not multiply the graph memory. The gradients stay in the parameters until
        // `training_step` applies them.
        vn::call_method(module, VN_NAME("manual_backward"), loss / divisor);
    }
    return py::make_tuple(prediction, loss);
}

py::object distillation_forward(py::handle self, vn::Varargs varargs, vn::Kwargs keywords) {
    py::object module = self.attr(VN_NAME("module"));
    const bool training = vn::truthy(self.attr(VN_NAME("is_training")));
    // Validation replays move nothing. In training the secondary components go to the CPU before
    // the student runs, which leaves the device memory to the denoiser's forward and backward
    // passes.
    const bool offload = training && offloading(module);
    if (offload) move_secondary(module, py::str("cpu"));
    // The step is found by counting calls, not from the timestep the pipeline passes. The pipeline
    // therefore has to call its denoiser once per recorded latent, in the recorded order.
    py::object step = module.attr(VN_NAME("num_previous_steps"));
    py::object inputs = self.attr(VN_NAME("latent_inputs"));
    py::object recorded_input = vn::getitem(inputs, step);
    py::object target = vn::getitem(self.attr(VN_NAME("latent_targets")), step);

    py::object active = self.attr(VN_NAME("active_steps"));
    // A step outside the list skips the student altogether and costs no more than the lookup of
    // its recorded output.
    if (active.is_none() || vn::contains(active, step)) {
        // The pipeline calls its denoiser without gradients: training switches them on for the step.
        py::object grad_mode = vn::call(G[VN_NAME("torch")].attr(VN_NAME("set_grad_enabled")), py::bool_(training));
        py::tuple computed = vn::with(grad_mode, [&](py::object) {
            return compute_step(self, module, recorded_input, target, varargs.tuple(), keywords, training);
        });
        // Entries are in call order and inactive steps leave none, so entry k belongs to the k-th
        // computed step, not to step k. With active steps 7 and 2, entry 0 is the loss of step 2.
        vn::call_method(self.attr(VN_NAME("diffusion_step_losses")), VN_NAME("append"), computed[1]);
        vn::call_method(self.attr(VN_NAME("latent_outputs")), VN_NAME("append"), computed[0]);
    }
    // The answer takes the form the caller asked for. Without a true `return_dict` it is a
    // one-element tuple with the recorded tensor at index 0.
    py::object result = structured(keywords) ? vn::call_method(module, VN_NAME("_get_denoiser_output_object"), target)
                                             : py::object(py::make_tuple(target));
    // Advanced on every call, computed or not, to keep the counter in line with the recording.
    // With 20 recorded inputs, the call at step 19 sets it to 20, which meets the test below.
    py::object next_step = step + py::int_(1);
    vn::set(module, VN_NAME("num_previous_steps"), next_step);
    // After the last recorded call the pipeline decodes: its components must be back on the device.
    if (offload && vn::compare(next_step, py::int_(vn::length(inputs)), Py_GE))
        move_secondary(module, module.attr(VN_NAME("device")));
    return result;
}

// ---------------------------------------------------------------------------------------------
// DistillerTL

void module_init(py::handle self, py::handle pipeline, vn::Int batch_size, vn::Int gradient_accumulation_steps,
                 std::string optimizer_name, double learning_rate, double lr_decay, vn::Int warmup_steps,
                 double weight_decay, vn::Int lora_r, std::string recoverer, py::handle use_cpu_offloading,
                 py::handle pipeline_kwargs) {
    // Every training step takes the batch index modulo this value.
    if (gradient_accumulation_steps.value < 1) vn::raise(PyExc_ValueError, kNoAccumulation);
    // Has to come first: a torch module refuses child modules, such as the denoiser set further
    // down, until its own initialiser has run.
    G[VN_NAME("LightningModule")].attr(VN_NAME("__init__"))(self);
    vn::set(self, VN_NAME("pipeline"), pipeline);
    vn::set(self, VN_NAME("latent_replacement_fn"), vn::call(G[VN_NAME("get_latent_replacement_fn")], pipeline));
    py::dict hyperparameters;
    // These keys become attributes of the module in the loop below, and the other methods read
    // them under the same names, so a key and its readers must be renamed together.
    hyperparameters["batch_size"] = batch_size.obj;
    hyperparameters["gradient_accumulation_steps"] = gradient_accumulation_steps.obj;
    hyperparameters["optimizer_name"] = py::str(optimizer_name);
    hyperparameters["learning_rate"] = py::float_(learning_rate);
    hyperparameters["lr_decay"] = py::float_(lr_decay);
    hyperparameters["warmup_steps"] = warmup_steps.obj;
    hyperparameters["weight_decay"] = py::float_(weight_decay);
    hyperparameters["lora_r"] = lora_r.obj;
    hyperparameters["recoverer"] = py::str(recoverer);
    hyperparameters["use_cpu_offloading"] = use_cpu_offloading;
    hyperparameters["pipeline_kwargs"] = pipeline_kwargs;
    for (auto item : hyperparameters) vn::set(self, item.first, item.second);
    // Lightning finds no Python `__init__` frame to read the arguments from: they are given as a dict.
    py::list ignore;
    ignore.append("pipeline");
    vn::call_method_kw(self, VN_NAME("save_hyperparameters"), {hyperparameters}, {{VN_NAME("ignore"), ignore}});
    py::object denoiser = vn::unpack(vn::call(G[VN_NAME("get_denoiser_attr")], pipeline), 2)[0];
    // Assigning a torch module as an attribute registers it as a child. That puts the denoiser's
    // weights into `parameters()` and lets the trainer move them with the module.
    vn::set(self, VN_NAME("denoiser"), denoiser);
    vn::set(self, VN_NAME("num_previous_steps"), 0LL);
    if (denoiser.is_none()) vn::raise(PyExc_ValueError, kNoDenoiser);
    vn::set(self, VN_NAME("val_losses"), py::list());
    vn::set(self, VN_NAME("train_losses"), py::list());
    // Manual mode: Lightning no longer runs the backward pass, the optimizer or the schedulers on
    // its own. `compute_step` does the first, `training_step` the other two. Automatic mode could
    // not back-propagate inside the pipeline call.
    vn::set_bool(self, VN_NAME("automatic_optimization"), false);
}

py::object replay(py::handle self, std::string caption, py::handle latent_inputs, py::handle latent_targets,
                  vn::Int seed, py::handle active_steps) {
    // `distillation_forward` picks the recorded latents by this counter. Without the reset, a
    // second replay would start where the last one stopped, past the end of its recording.
    vn::set(self, VN_NAME("num_previous_steps"), 0LL);
    py::object state = vn::call(G[VN_NAME("_ReplayState")], self, latent_inputs, latent_targets, active_steps);
    // Torch modules dispatch a call to their `forward` attribute, so replacing it on the denoiser
    // catches the pipeline's calls without changing the pipeline. The original is handed over for
    // `restore_all`, which both the normal and the error path run; otherwise later calls would
    // still land in this finished replay.
    vn::install(state, self.attr(VN_NAME("denoiser")), VN_NAME("forward"),
                vn::bound(state, VN_NAME("distillation_forward")), state.attr(VN_NAME("original_forward")));
    try {
        py::dict kwargs;
        // The sample's own seed gives the pipeline the same random draws each time this run is
        // replayed.
        kwargs["generator"] = vf::seeded_generator(G, seed.obj);
        vf::add_keywords(kwargs, self.attr(VN_NAME("pipeline_kwargs")), "__call__");
        vn::call_with(self.attr(VN_NAME("pipeline")).attr(VN_NAME("__call__")), py::make_tuple(caption), kwargs);
        py::object stack = G[VN_NAME("torch")].attr(VN_NAME("stack"));
        // `torch.stack` raises on an empty list, so at least one step must have been computed. The
        // stacking is inside the try block so that such an error restores the denoiser too.
        py::tuple result = py::make_tuple(vn::call(stack, state.attr(VN_NAME("latent_outputs"))),
                                          vn::call(stack, state.attr(VN_NAME("diffusion_step_losses"))));
        vn::restore_all(state);
        return result;
    } catch (...) {
        vn::restore_all(state);
        throw;
    }
}

// (caption, latent inputs, latent targets, seed) of the batch's one sample.
py::tuple one_sample(py::handle batch) {
    // The loader has to deliver batches of one run: four parts, with one caption in the first.
    // Larger groups are formed through gradient accumulation. Another number of captions raises an
    // AssertionError without a message.
    py::tuple parts = vn::unpack(batch, 4);
    if (vn::length(parts[0]) != 1) vn::raise_bare(PyExc_AssertionError);
    return py::make_tuple(vn::getitem(parts[0], 0LL), vn::getitem(parts[1], 0LL), vn::getitem(parts[2], 0LL),
                          vn::getitem(parts[3], 0LL));
}

void progress_bar_off(py::handle self) {
    vn::call_method_kw(self.attr(VN_NAME("pipeline")), VN_NAME("set_progress_bar_config"), {},
                       {{VN_NAME("disable"), Py_True}});
}

py::object mean_of(py::handle losses) { return vn::call_method(losses, VN_NAME("mean")); }

// Steps the schedulers configured for the given interval, "step" or "epoch". The strings must
// match those that `configure_optimizers` writes, or a scheduler is silently left out.
void step_schedulers(py::handle self, const char* interval) {
    for (py::handle config : self.attr(VN_NAME("trainer")).attr(VN_NAME("lr_scheduler_configs")))
        if (vn::compare(config.attr(VN_NAME("interval")), py::str(interval), Py_EQ))
            vn::call_method(config.attr(VN_NAME("scheduler")), VN_NAME("step"));
}

// Replays one recorded run and trains on a sample of its steps. The gradients are already in the
// parameters when `forward` returns, so what remains is to clip and apply them at the end of each
// accumulation group. With an accumulation of 4 and 10 batches, gradients are cleared at indices
// 0, 4 and 8 and applied at 3, 7 and 9.
py::object training_step(py::handle self, py::handle batch, long long batch_idx) {
    py::object optimizer = vn::call_method(self, VN_NAME("optimizers"));
    // Checked: the attribute may have been set to 0 after construction (ZeroDivisionError, as in Python).
    const long long accumulation = vn::get_int(self, VN_NAME("gradient_accumulation_steps"));
    if (vn::mod(batch_idx, accumulation) == 0) vn::call_method(optimizer, VN_NAME("zero_grad"));
    py::tuple sample = one_sample(batch);
    progress_bar_off(self);
    // The pipeline encodes the caption before its first denoiser call, so the secondary components
    // must be on the device when the replay starts. `distillation_forward` sends them away
    // afterwards.
    if (offloading(self)) move_secondary(self, self.attr(VN_NAME("device")));

    const long long steps = vn::expect_int(vn::getitem(py::object(sample[1]).attr(VN_NAME("shape")), 0LL), "recorded steps");
    const long long batch_size = vn::get_int(self, VN_NAME("batch_size"));
    py::object indices = vn::call(G[VN_NAME("range")], py::int_(steps));
    // `random.sample` draws distinct steps and raises when asked for more than exist, hence the
    // minimum: of 20 recorded steps, a batch size of 4 trains 4 and one of 50 trains all 20. A
    // size of 0 or less takes every step without a draw. The order drawn does not matter, as the
    // list is used for membership tests and its length.
    py::object active = batch_size > 0 ? vn::call(G[VN_NAME("random")].attr(VN_NAME("sample")), indices,
                                                  py::int_(std::min(batch_size, steps)))
                                       : py::object(vn::new_list(indices));
    py::object caption = sample[0], inputs = sample[1], targets = sample[2], seed = sample[3];
    py::tuple replayed = vn::unpack(
        vn::call_method_kw(self, VN_NAME("forward"), {caption, inputs, targets, seed}, {{VN_NAME("active_steps"), active}}),
        2);
    // For the record alone: this is the plain mean over the active steps, without the division by
    // the accumulation that the back-propagated losses had.
    py::object loss = mean_of(replayed[1]);

    const bool last = vn::truthy(self.attr(VN_NAME("trainer")).attr(VN_NAME("is_last_batch")));
    // The last batch of an epoch closes its group even when it is short, so no gradients are
    // carried over into the next epoch, whose first batch clears them. The saturating addition
    // keeps the largest index from overflowing.
    if (vn::mod(vn::sat_add(batch_idx, 1), accumulation) == 0 || last) {
        // Clips the whole group's accumulated gradient, so it has to stand after the last backward
        // pass and before the optimizer step.
        vn::call_method_kw(self, VN_NAME("clip_gradients"), {optimizer},
                           {{VN_NAME("gradient_clip_val"), py::float_(1.0)},
                            {VN_NAME("gradient_clip_algorithm"), py::str("norm")}});
        vn::call_method(optimizer, VN_NAME("step"));
        step_schedulers(self, "step");
    }
    // After the optimizer step, so the epoch's last update still uses the old learning rate.
    if (last) step_schedulers(self, "epoch");
    return vf::record_loss(self, "train_loss", VN_NAME("train_losses"), loss);
}

py::object validation_step(py::handle self, py::handle batch, py::handle) {
    py::tuple sample = one_sample(batch);
    progress_bar_off(self);
    py::object caption = sample[0], inputs = sample[1], targets = sample[2], seed = sample[3];
    // Without active steps the replay computes each recorded step with gradients off, so the
    // validation loss does not depend on a random choice of steps.
    py::tuple replayed = vn::unpack(vn::call_method(self, VN_NAME("forward"), caption, inputs, targets, seed), 2);
    return vf::record_loss(self, "validation_loss", VN_NAME("val_losses"), mean_of(replayed[1]));
}

// The device may be a plain string or a torch device object, which is compared by its `type`.
bool on_cpu(py::handle device) {
    if (py::isinstance<py::str>(device)) return vn::compare(device, py::str("cpu"), Py_EQ);
    return vn::compare(device.attr(VN_NAME("type")), py::str("cpu"), Py_EQ);
}

// Resolves the optimizer name to a class. `AdamW8bit` falls back to torch's `AdamW` with a warning
// on the CPU or when the bitsandbytes class is None; other names are looked up in `torch.optim`.
py::object optimizer_class(py::handle self, const std::string& name) {
    py::object optim = G[VN_NAME("torch")].attr(VN_NAME("optim"));
    if (name == "AdamW8bit") {
        if (on_cpu(self.attr(VN_NAME("device")))) {
            vf::warn(G, kAdamW8bitOnCpu);
            return optim.attr(VN_NAME("AdamW"));
        }
        py::object eight_bit = G[VN_NAME("AdamW8bit")];
        if (eight_bit.is_none()) {
            vf::warn(G, vf::kNoBitsandbytes);
            return optim.attr(VN_NAME("AdamW"));
        }
        return eight_bit;
    }
    py::object found = optim.attr(py::str(name));
    // `torch.optim` holds more than optimizers: `lr_scheduler`, for example, is a module. The type
    // test comes first because `issubclass` raises a TypeError on anything but a class.
    if (!py::isinstance<py::type>(found) ||
        !vn::truthy(vn::call(G[VN_NAME("issubclass")], found, optim.attr(VN_NAME("Optimizer")))))
        vn::raise(PyExc_ValueError, kInvalidOptimizer + name);
    return found;
}

py::object configure_optimizers(py::handle self) {
    py::dict kwargs;
    // Torch's usual Adam epsilon of 1e-8 rounds to zero in float16, whose smallest positive value
    // is about 6e-8, and then no longer guards the division. 1e-7 stays above zero.
    if (vf::half_precision(self.attr(VN_NAME("trainer")).attr(VN_NAME("precision")))) kwargs["eps"] = 1e-7;
    kwargs["lr"] = self.attr(VN_NAME("learning_rate"));
    kwargs["weight_decay"] = self.attr(VN_NAME("weight_decay"));
    py::object cls = optimizer_class(self, vn::expect_str(self.attr(VN_NAME("optimizer_name")), "optimizer_name"));
    py::object parameters = vn::call(G[VN_NAME("get_trainable_parameters")], self.attr(VN_NAME("pipeline")));
    // The first part goes to the optimizer, the second is merely named in a warning. This lets
    // optimizers with different signatures share one set of arguments: `torch.optim.SGD`, for one,
    // has no `eps`.
    py::tuple split = vn::unpack(vn::call(G[VN_NAME("filter_kwargs")], cls, kwargs), 2);
    if (vn::length(split[1]) > 0) vf::warn(G, kUnusedArguments + vn::repr_of(vn::new_list(split[1])));
    py::object optimizer = vn::call_with(cls, py::make_tuple(parameters), split[0]);

    const long long warmup = vn::get_int(self, VN_NAME("warmup_steps"));
    const bool decays = vn::compare(self.attr(VN_NAME("lr_decay")), py::float_(1.0), Py_LT);
    // A positive warmup needs `lr_decay` at 1.0. The default decay of 0.5 counts as set, so
    // raising the warmup alone ends here.
    if (warmup > 0 && decays) vn::raise(PyExc_ValueError, kWarmupWithDecay);
    py::list optimizers, schedulers;
    optimizers.append(optimizer);
    // With no warmup and a decay of 1.0 the scheduler list stays empty and the learning rate is
    // constant.
    if (warmup > 0 || decays) {
        py::dict config;
        if (warmup > 0) {
            config["scheduler"] = vn::call_kw(G[VN_NAME("get_scheduler")], {},
                                              {{VN_NAME("name"), py::str("constant_with_warmup")},
                                               {VN_NAME("optimizer"), optimizer},
                                               {VN_NAME("num_warmup_steps"), self.attr(VN_NAME("warmup_steps"))}});
            config["interval"] = "step";
        } else {
            config["scheduler"] = vn::call_kw(G[VN_NAME("torch")].attr(VN_NAME("optim")).attr(VN_NAME("lr_scheduler")).attr(VN_NAME("ExponentialLR")),
                                              {optimizer}, {{VN_NAME("gamma"), self.attr(VN_NAME("lr_decay"))}});
            // Multiplies the rate once per epoch. From 1e-4 with a decay of 0.5, the second epoch
            // runs at 5e-5 and the third at 2.5e-5.
            config["interval"] = "epoch";
        }
        schedulers.append(config);
    }
    return py::make_tuple(optimizers, schedulers);
}

// ---------------------------------------------------------------------------------------------
// DenoiserDistiller

py::list get_hyperparameters(py::handle, vn::Kwargs overrides) {
    // The two extra defaults must be in the dict before the split, so that overrides for
    // `lr_decay` and `warmup_steps` are treated like those of the shared hyperparameters.
    py::dict defaults = vf::base_defaults(G);
    defaults["lr_decay"] = 0.5;
    defaults["warmup_steps"] = 0;
    py::tuple halves = vf::split(G, defaults, overrides);
    py::list out = vf::common_hyperparameters(G, halves[0], halves[1], kTexts);
    out.append(vf::uniform(G, "UniformFloatHyperparameter", "lr_decay", py::float_(0.0), py::float_(1.0), halves[1],
                           "Learning rate decay, applied at each epoch."));
    out.append(vf::uniform(G, "UniformIntegerHyperparameter", "warmup_steps", py::int_(0), py::int_(16384), halves[1],
                           "Number of warmup steps for the learning rate scheduler."));
    return out;
}

py::object finetune(py::handle, py::handle pipeline, py::handle smash_config, vn::Int seed, std::string recoverer) {
    auto view = [&](const char* key) { return vn::getitem(smash_config, py::str(key)); };
    py::object data = smash_config.attr(VN_NAME("data"));
    // Checked before anything is created or moved, so a wrong data module leaves the pipeline and
    // the cache folder as they were.
    if (!vn::isinstance(data, G[VN_NAME("DiffusionDistillationDataModule")]))
        vn::raise(PyExc_ValueError, kNeedsDataModule + vn::str_of(data) + ".");
    py::object dtype = vf::training_dtype(G, pipeline);
    // Noted before training, which may move the pipeline; the last line of this function brings it
    // back here.
    py::object device = vn::call(G[VN_NAME("get_device")], pipeline);
    py::object lora_r;
    try {
        // A configuration without this key counts as rank 0. Errors other than a KeyError are
        // passed on.
        lora_r = view("lora_r");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        lora_r = py::int_(0);
    }
    // The generator gives the fit seed first, then the training loader's order.
    py::object generator = vf::seeded_generator(G, seed.obj);
    py::object fit_seed = vf::draw_seed(G, generator);
    py::object train_loader =
        vn::call_method_kw(smash_config, VN_NAME("train_dataloader"), {}, {{VN_NAME("generator"), generator}});
    py::object val_loader = vn::call_method(smash_config, VN_NAME("val_dataloader"));

    // Becomes the module's `batch_size`, the number of steps sampled per run. It does not reach
    // the loaders.
    py::object batch_size = view("training_batch_size");
    py::object accumulation = view("gradient_accumulation_steps");
    py::object optimizer = view("optimizer");
    py::object learning_rate = view("learning_rate");
    py::object lr_decay = view("lr_decay");
    py::object warmup_steps = view("warmup_steps");
    py::object weight_decay = view("weight_decay");
    py::object use_cpu_offloading = view("use_cpu_offloading");
    py::object module = vn::call_kw(G[VN_NAME("DistillerTL")],
                                    {pipeline, batch_size, accumulation, optimizer, learning_rate, lr_decay,
                                     warmup_steps, weight_decay, lora_r, py::str(recoverer), use_cpu_offloading},
                                    {{VN_NAME("pipeline_kwargs"), data.attr(VN_NAME("pipeline_kwargs"))}});

    // Each distillation writes a fresh recovery folder.
    py::object folder = vn::call(G[VN_NAME("Path")], smash_config.attr(VN_NAME("cache_dir"))) / py::str("recovery");
    // Without `exist_ok`, an existing folder raises a FileExistsError, so the cache directory must
    // not hold a recovery folder yet.
    vn::call_kw(folder.attr(VN_NAME("mkdir")), {}, {{VN_NAME("parents"), Py_True}});
    // Lightning fills in the braces. `validation_loss` must match the name that `validation_step`
    // records, or the metric is not found.
    py::list callbacks = vf::callbacks(G, folder, py::str("model-{epoch:02d}-{validation_loss:.4f}"));
    py::tuple cadence = vf::validation_cadence(view("validate_every_n_epoch"));
    py::object accelerator = vn::call(G[VN_NAME("get_device_type")], pipeline);
    if (vn::compare(accelerator, py::str("accelerator"), Py_EQ)) accelerator = py::str("auto");
    // Created before the trainer, whose precision handling can change the dtypes of the weights,
    // and restored after the fit.
    vr::TensorDtypes dtypes(vf::module_type(G), pipeline);
    vf::QuietLightning quiet(G);
    py::dict settings;
    settings["callbacks"] = callbacks;
    settings["max_epochs"] = view("num_epochs");
    // Lightning would otherwise validate in torch's inference mode, and tensors created there
    // cannot be used in a later backward pass. Validation comes before training here.
    settings["inference_mode"] = py::bool_(false);
    vf::add_precision(G, settings, dtype);
    settings["log_every_n_steps"] = accumulation;
    settings["check_val_every_n_epoch"] = cadence[0];
    settings["val_check_interval"] = cadence[1];
    settings["logger"] = py::bool_(false);
    settings["enable_model_summary"] = py::bool_(false);
    settings["num_sanity_val_steps"] = py::int_(0);
    settings["accelerator"] = accelerator;
    // The settings hold no gradient clipping or accumulation: Lightning rejects both under manual
    // optimization, and `training_step` does the two itself.
    py::object trainer = vn::call_with(G[VN_NAME("Trainer")], py::tuple(), settings);
    vf::validate_and_fit(trainer, module, train_loader, val_loader,
                         [&] {
                             // Seeds Python's `random` as well, which is what `training_step`
                             // samples its active steps from.
                             vn::call_kw(G[VN_NAME("seed_everything")], {fit_seed}, {{VN_NAME("verbose"), Py_False}});
                         });
    quiet.restore();
    dtypes.restore();
    return vn::call_method(pipeline, VN_NAME("to"), device);
}

}  // namespace

// Imports come before the classes, because the base classes are read from `G` while a class is
// being defined.
PYBIND11_MODULE(denoiser_distiller, m) {
    vn::Module mod(m, G);
    vf::import_common(mod);
    vf::define_precision_plugin(mod, G);
    mod.import_module("random", "random");
    mod.import("builtins", "range");
    mod.import("builtins", "issubclass");
    mod.import("functools", "partial");
    mod.import("diffusers.optimization", "get_scheduler");
    mod.import("diffusers.utils", "BaseOutput");
    mod.import("velto.engine.utils", "get_device");
    mod.import("velto.engine.utils", "get_device_type");
    mod.import("veltix.algorithms.recovery.utils", "filter_kwargs");
    mod.import("veltix.algorithms.recovery.finetuners.diffusers.utils", "get_denoiser_output_class");
    mod.import("veltix.algorithms.recovery.finetuners.diffusers.latent_hooks", "get_latent_replacement_fn");
    mod.import("veltix.algorithms.recovery.finetuners.diffusers.latent_hooks", "_replace_latent");
    mod.import("veltix.data.distill_dataset", "DiffusionDistillationDataModule");

    vn::Class(mod, "DenoiserDistiller", py::make_tuple(G[VN_NAME("VeltoFinetuner")]), kDistillerDoc)
        .def_classmethod("get_hyperparameters", {"cls", vn::varkw("override_defaults")}, get_hyperparameters,
                         "The distiller's eleven hyperparameters; keyword arguments replace their defaults.")
        .def_classmethod("finetune", {"cls", "pipeline", "smash_config", "seed", "recoverer"}, finetune,
                         "Distils the pipeline's trainable parameters from the attached distillation data and "
                         "returns the pipeline on the device it was on.")
        .finish();

    vn::Class(mod, "_ReplayState", py::tuple(), kReplayDoc)
        .def("__init__", {"self", "module", "latent_inputs", "latent_targets", "active_steps"}, replay_init)
        .def("distillation_forward", {"self", vn::varargs(), vn::varkw()}, distillation_forward,
             "The denoiser's `forward` during a replayed run: the recorded input in, the recorded output back.")
        .def_helper_state()
        .finish();

    vn::Class(mod, "DistillerTL", py::make_tuple(G[VN_NAME("LightningModule")]), kModuleDoc)
        .def("__init__",
             {"self", "pipeline", "batch_size", "gradient_accumulation_steps", "optimizer_name", "learning_rate",
              "lr_decay", "warmup_steps", "weight_decay", "lora_r", "recoverer", vn::opt("use_cpu_offloading", false),
              vn::opt("pipeline_kwargs", py::dict())},
             module_init)
        .def("forward", {"self", "caption", "latent_inputs", "latent_targets", "seed", vn::opt("active_steps", py::none())},
             replay,
             "Replays one recorded run through the pipeline; returns the predictions and the losses of the computed "
             "steps, each stacked in call order. With `active_steps` only those steps run the denoiser, and "
             "their losses are back-propagated.")
        .def("training_step", {"self", "batch", "batch_idx"}, training_step)
        .def("validation_step", {"self", "batch", "batch_idx"}, validation_step)
        .def("on_train_epoch_end", {"self"},
             [](py::handle self) {
                 vf::report_losses(G, self, VN_NAME("train_losses"), vf::epoch_text(self), "train");
             })
        .def("on_validation_epoch_end", {"self"},
             [](py::handle self) {
                 py::object trainer = self.attr(VN_NAME("trainer"));
                 // The trainer built in `finetune` runs no sanity batches, so this serves a module
                 // used with another trainer. Dropping the losses keeps them out of the first real
                 // validation mean.
                 if (vn::truthy(trainer.attr(VN_NAME("sanity_checking")))) {
                     vn::set(self, VN_NAME("val_losses"), py::list());
                     return;
                 }
                 // No optimizer step yet: the pass measures the student before distillation.
                 const bool untrained = vn::compare(trainer.attr(VN_NAME("global_step")), py::int_(0), Py_EQ);
                 vf::report_losses(G, self, VN_NAME("val_losses"), untrained ? kBeforeDistillation : vf::epoch_text(self),
                                   "validation");
             })
        .def("on_after_backward", {"self"},
             [](py::handle self) {
                 // Lightning calls this after a manual backward pass too. It undoes the move to
                 // the CPU made at the start of the denoiser call, so the pipeline finds its
                 // components on the device again; the next call sends them away once more.
                 if (offloading(self)) move_secondary(self, self.attr(VN_NAME("device")));
             })
        .def("loss", {"self", "model_pred", "target"},
             [](py::handle, py::handle model_pred, py::handle target) {
                 return vn::call(G[VN_NAME("torch")].attr(VN_NAME("nn")).attr(VN_NAME("functional")).attr(VN_NAME("mse_loss")),
                                 model_pred, target);
             },
             "Mean squared error over all elements.")
        .def("configure_optimizers", {"self"}, configure_optimizers)
        .def("_get_denoiser_output_object", {"self", "output_tensor"},
             [](py::handle self, py::handle output_tensor) {
                 // The class is looked up at the first structured answer and kept on the module,
                 // as this method can run once per denoising step.
                 if (!vn::hasattr(self, VN_NAME("_denoiser_output_class")))
                     vn::set(self, VN_NAME("_denoiser_output_class"),
                             vn::call(G[VN_NAME("get_denoiser_output_class")], self.attr(VN_NAME("denoiser"))));
                 return vn::call_kw(self.attr(VN_NAME("_denoiser_output_class")), {},
                                    {{VN_NAME("sample"), output_tensor}});
             })
        .def("on_train_start", {"self"},
             [](py::handle self) {
                 // Logged once a trainer is attached: the module's parameters are the denoiser's.
                 long long count = 0;
                 // Frozen weights are left out, so with adapters the figure is the size of the
                 // adapters. The sum saturates instead of overflowing.
                 for (py::handle parameter : vn::call_method(self, VN_NAME("parameters")))
                     if (vn::truthy(parameter.attr(VN_NAME("requires_grad"))))
                         count = vn::sat_add(count, vn::expect_int(vn::call_method(parameter, VN_NAME("numel")), "numel"));
                 vn::call_method(self, VN_NAME("log"), py::str("num_trainable_params"), py::float_(static_cast<double>(count)));
             })
        .finish();
}
