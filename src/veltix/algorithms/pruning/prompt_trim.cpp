// Padding pruning, the algorithm "prompt_trim": every call of a diffusers pipeline that pads its prompts
// to `max_sequence_length` gets the shortest length of the form `min_sequence_length` * 2**k that holds
// the call's longest prompt, never more than the length the call would otherwise use.
#include "veltix/algorithm_class.hpp"
#include "veltix/helper_stack.hpp"
#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;

namespace {

vn::Globals G;

constexpr const char* kPrunerDoc =
    "Prune the padding of prompt embeddings.\n\n"
    "Every pipeline call embeds its prompts with the shortest sequence length of the form `min_sequence_length` "
    "times a power of two that holds the call's longest prompt, capped at the pipeline's own maximum.";
constexpr const char* kHelperDoc =
    "Wraps a pipeline's `__call__` so that each call passes the `max_sequence_length` its prompts need.";
constexpr const char* kMinDesc = "Minimum sequence length used to embed a prompt.";
constexpr const char* kNoTokenizer =
    "prompt_trim counts the tokens of each prompt with the tokenizer of the pipeline's text encoder, but no "
    "tokenizer is attached to the configuration.";
constexpr const char* kNotATokenizerHead =
    "prompt_trim counts the tokens of each prompt with the tokenizer attached to the configuration, but the "
    "attached object (a ";
constexpr const char* kNotATokenizerTail = ") has no `encode`.";
constexpr const char* kAttachTokenizer =
    " Attach the tokenizer whose length `max_sequence_length` sets before smashing, e.g. "
    "smash_config.add_tokenizer(pipe.tokenizer_2) for a FLUX pipeline (its T5 tokenizer).";
constexpr const char* kMinTokensPositive = "min_tokens must be a positive integer, got ";

// The length a call starts from; the doubling needs a positive one.
long long checked_min_tokens(py::handle value) {
    const long long min_tokens = vn::expect_int(value, "min_tokens");
    if (min_tokens < 1) vn::raise(PyExc_ValueError, kMinTokensPositive + vn::repr_of(value) + ".");
    return min_tokens;
}

// Strings and lists, subclasses included.
bool is_str(py::handle value) { return py::isinstance<py::str>(value); }
bool is_list(py::handle value) { return py::isinstance<py::list>(value); }

py::list extract_prompts(py::handle, py::handle args, py::handle kwargs) {
    py::list prompts;
    // Positional: strings and lists of strings until the first other value.
    for (py::handle arg : args) {
        if (is_str(arg)) {
            prompts.append(arg);
        } else if (is_list(arg)) {
            if (vn::length(arg) >= 1 && is_str(vn::getitem(arg, 0LL))) {
                for (py::handle item : arg) prompts.append(item);
            }
        } else {
            break;
        }
    }
    // Keywords: texts under "prompt*" and "negative_prompt*"; embeddings and the like contribute nothing.
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
        if (!is_str(item.first)) continue;
        const std::string key = vn::str_of(item.first);
        if (key.rfind("prompt", 0) != 0 && key.rfind("negative_prompt", 0) != 0) continue;
        if (is_str(item.second)) {
            prompts.append(item.second);
        } else if (is_list(item.second)) {
            for (py::handle prompt : item.second) prompts.append(prompt);
        }
    }
    return prompts;
}

void wrap_pipe(py::handle self, py::handle pipe) {
    // Enabled already, or disabled while another layer (an upscaler's, a hook's) sat over ours: our
    // wrapper is still in the call path and goes on with the entry and maximum it saved, whatever that
    // layer's signature shows. Never a second layer of our own.
    if (!vn::reinstall(self, pipe, VN_NAME("__call__")).is_none()) return;
    py::object pipe_call = pipe.attr(VN_NAME("__call__"));
    self.attr(VN_NAME("pipe_call")) = pipe_call;
    py::object parameters = vn::call(G[VN_NAME("signature")], pipe_call).attr(VN_NAME("parameters"));
    py::object maximum = vn::getitem(parameters, VN_NAME("max_sequence_length")).attr(VN_NAME("default"));
    // A parameter without a default leaves calls that do not pass it uncapped, like a default of None.
    if (maximum.is(G[VN_NAME("Parameter")].attr(VN_NAME("empty")))) maximum = py::none();
    self.attr(VN_NAME("_default_max_sequence_length")) = maximum;
    vn::install(self, pipe, VN_NAME("__call__"), vn::bound(self, VN_NAME("_wrapped_call")),
                self.attr(VN_NAME("pipe_call")));
}

py::object wrapped_call(py::handle self, vn::Varargs args, vn::Kwargs call_kwargs) {
    py::dict kwargs = call_kwargs.dict();
    py::object min_tokens = self.attr(VN_NAME("min_tokens"));
    long long length = checked_min_tokens(min_tokens);
    py::object cap = vn::contains(kwargs, VN_NAME("max_sequence_length"))
                         ? vn::getitem(kwargs, VN_NAME("max_sequence_length"))
                         : py::object(self.attr(VN_NAME("_default_max_sequence_length")));
    py::object prompts = vn::call_method(self, VN_NAME("_extract_prompts"), args.tuple(), kwargs);
    py::object pipe_call = self.attr(VN_NAME("pipe_call"));
    // Without prompt text (only embeddings) or without a cap there is nothing to size: the call goes on
    // as the caller made it.
    if (vn::length(prompts) == 0 || cap.is_none()) return vn::call_with(pipe_call, args.tuple(), kwargs);

    py::object tokenizer = self.attr(VN_NAME("tokenizer"));
    long long longest = 0;
    for (py::handle prompt : prompts) {
        const long long tokens = vn::length(vn::call_method(tokenizer, VN_NAME("encode"), prompt));
        if (tokens > longest) longest = tokens;
    }
    py::object chosen = min_tokens;
    if (longest > length) {
        while (longest > length) length = vn::sat_mul(length, 2);
        chosen = py::int_(length);
    }
    if (vn::compare(chosen, cap, Py_GE)) chosen = cap;
    kwargs[VN_NAME("max_sequence_length")] = chosen;
    return vn::call_with(pipe_call, args.tuple(), kwargs);
}

py::list hyperparameters(py::handle) {
    py::list sequence;
    for (long long n : {32LL, 64LL, 128LL, 256LL}) sequence.append(py::int_(n));
    py::list out;
    out.append(va::ordinal(G, "min_sequence_length", sequence, py::int_(64), kMinDesc));
    return out;
}

bool model_check(py::handle, py::handle model) {
    if (!vn::truthy(vn::call(G[VN_NAME("is_diffusers_model")], model))) return false;
    py::object parameters = vn::call(G[VN_NAME("signature")], model.attr(VN_NAME("__call__"))).attr(VN_NAME("parameters"));
    return vn::contains(parameters, VN_NAME("max_sequence_length"));
}

// Every call counts its prompts' tokens: without a tokenizer each run would fail, so the apply refuses.
void refuse_missing_tokenizer(py::handle tokenizer) {
    if (tokenizer.is_none()) vn::raise(PyExc_ValueError, std::string(kNoTokenizer) + kAttachTokenizer);
    if (!vn::hasattr(tokenizer, VN_NAME("encode")))
        vn::raise(PyExc_ValueError, kNotATokenizerHead + vn::str_of(py::type::handle_of(tokenizer).attr("__name__")) +
                                        kNotATokenizerTail + kAttachTokenizer);
}

py::object apply(py::handle, py::handle model, py::handle smash_config) {
    py::object min_sequence_length = vn::getitem(smash_config, py::str("min_sequence_length"));
    py::object tokenizer = smash_config.attr(VN_NAME("tokenizer"));
    refuse_missing_tokenizer(tokenizer);
    va::refuse_stacking(model, "prompt_trim_helper", {{model, "__call__", "call entry"}});
    py::object helper = vn::call(G[VN_NAME("PromptTrimHelper")], model, min_sequence_length, tokenizer);
    return va::attach_enabled(model, VN_NAME("prompt_trim_helper"), helper);
}

}  // namespace

PYBIND11_MODULE(prompt_trim, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("velto.algorithms.pruning", "VeltoPruner");
    mod.import("velto.engine.model_checks", "is_diffusers_model");
    py::object save_functions = mod.import("velto.engine.save", "SAVE_FUNCTIONS");
    mod.import("ConfigSpace", "OrdinalHyperparameter");
    mod.import("inspect", "signature");
    mod.import("inspect", "Parameter");

    vn::Class(mod, "PromptTrimHelper", py::tuple(), kHelperDoc)
        .def("__init__", {"self", "pipe", "min_tokens", "tokenizer"},
             [](py::handle self, py::handle pipe, vn::Int min_tokens, py::handle tokenizer) {
                 checked_min_tokens(min_tokens.obj);
                 vn::set(self, VN_NAME("pipe"), pipe);
                 vn::set(self, VN_NAME("min_tokens"), min_tokens.obj);
                 vn::set(self, VN_NAME("tokenizer"), tokenizer);
             })
        .def("enable", {"self"},
             [](py::handle self) { vn::call_method(self, VN_NAME("wrap_pipe"), self.attr(VN_NAME("pipe"))); },
             "Wrap the pipeline's `__call__`; a helper already enabled stays as it is.")
        .def("disable", {"self"}, [](py::handle self) { vn::restore_all(self); },
             "Put back the pipeline's `__call__` as it was before `enable()`.")
        .def("wrap_pipe", {"self", "pipe"}, wrap_pipe,
             "Save `pipe.__call__` as `pipe_call` and install the trimming call entry in its place.")
        .def("_extract_prompts", {"self", "args", "kwargs"}, extract_prompts,
             "The prompt texts of one call, from its positional and keyword arguments.")
        .def("_wrapped_call", {"self", vn::varargs(), vn::varkw()}, wrapped_call)
        .def_anchor("pipe", "The pipeline (held weakly: it holds the helper; the helper's wrapper goes with it).")
        .def_weak_callable("pipe_call", "The pipeline's call entry as it was when the helper wrapped it.")
        .def_helper_state()
        .finish();

    va::algorithm_class(mod, base, "PaddingPruner", kPrunerDoc,
                        {.algorithm_name = "prompt_trim",
                         .tokenizer_required = true,
                         .runs_on = {"cpu", "cuda", "accelerate"},
                         .compatible = {{"factorizer", {"qkv_diffusers"}},
                                        {"distiller", {"hyper"}},
                                        {"cacher", {"adaptive", "auto", "deepcache", "fora", "fastercache", "pab", "periodic"}},
                                        {"compiler", {"torch_compile", "stable_fast"}},
                                        {"quantizer", {"hqq_diffusers", "diffusers_int8", "diffusers_higgs", "torchao", "fp8"}},
                                        {"kernel", {"flash_attn3"}},
                                        {"resampler", {"bottleneck", "progressive_resolution"}}}})
        .attr("save_fn", save_functions.attr("reapply"))
        .def("get_hyperparameters", {"self"}, hyperparameters)
        .def("model_check_fn", {"self", "model"}, model_check)
        .def("import_algorithm_packages", {"self"}, [](py::handle) { return py::dict(); })
        .def("_apply", {"self", "model", "smash_config"}, apply)
        .finish();
}
