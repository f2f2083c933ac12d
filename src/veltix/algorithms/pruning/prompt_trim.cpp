// Padding pruning, the algorithm "prompt_trim": every call of a diffusers pipeline that pads its prompts
// to `max_sequence_length` gets the shortest length of the form `min_sequence_length` * 2**k that holds
// the call's longest prompt, never more than the length the call would otherwise use.
//
// Calls made as `pipe(...)`. Python looks `__call__` up on the class, so such a call does not pass through
// the wrapper on the instance. It is trimmed where it reaches the pipeline's own methods, which the helper
// also watches on the instance: `check_inputs` sees every prompt text of the call and its cap (so a negative
// prompt that is encoded apart still counts), and `encode_prompt` is given the length. A pipeline whose
// `check_inputs` takes no `max_sequence_length` is sized from the prompts each `encode_prompt` call gets;
// one whose `encode_prompt` takes none cannot be trimmed that way, and the apply warns so.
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
constexpr const char* kBypassedHead =
    "prompt_trim trims calls made through the pipeline's `__call__` attribute (the smashed model, "
    "pipe.__call__(...)) and, for a call made as pipe(...), at the pipeline's own `encode_prompt`, but ";
constexpr const char* kBypassedTail =
    " has no `encode_prompt` that takes `max_sequence_length`, so pipe(...) embeds its prompts at the full "
    "length. Call the smashed model, or pipe.__call__(...).";
// The pipeline's own methods that a call made as `pipe(...)` reaches.
constexpr const char* kCheckInputs = "check_inputs";
constexpr const char* kEncodePrompt = "encode_prompt";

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

// The class's own method `name` of `pipe` when its signature has a `max_sequence_length` parameter, else
// empty: only such a method can be given the length.
py::object sized_method(py::handle pipe, const char* name) {
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(pipe));
    if (!vn::hasattr(cls, py::str(name))) return py::object();
    py::object method = py::getattr(cls, name);
    py::object signature;
    try {
        signature = vn::call(G[VN_NAME("signature")], method);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError) && !error.matches(PyExc_ValueError)) throw;
        return py::object();
    }
    if (!vn::contains(signature.attr(VN_NAME("parameters")), VN_NAME("max_sequence_length"))) return py::object();
    return method;
}

// The length of one call: `min_tokens` doubled until it holds the longest of `prompts`, capped at `cap`;
// empty when there is nothing to size (no prompt text, or no cap).
py::object trimmed_length(py::handle self, py::handle min_tokens, py::handle prompts, py::handle cap) {
    long long length = checked_min_tokens(min_tokens);
    if (vn::length(prompts) == 0 || cap.is_none()) return py::object();
    py::object tokenizer = self.attr(VN_NAME("tokenizer"));
    long long longest = 0;
    for (py::handle prompt : prompts) {
        const long long tokens = vn::length(vn::call_method(tokenizer, VN_NAME("encode"), prompt));
        if (tokens > longest) longest = tokens;
    }
    py::object chosen = py::reinterpret_borrow<py::object>(min_tokens);
    if (longest > length) {
        while (longest > length) length = vn::sat_mul(length, 2);
        chosen = py::int_(length);
    }
    if (vn::compare(chosen, cap, Py_GE)) chosen = py::reinterpret_borrow<py::object>(cap);
    return chosen;
}

// A call of a watched method with `max_sequence_length` set to the length `length_of(arguments)` gives
// (empty: the call goes on as made). The arguments are bound by name to the class's method, so a length or
// prompt given by position is seen too; arguments that do not bind go on unchanged (the method reports them).
template <class F>
py::object sized_call(py::handle self, const char* name, vn::Varargs args, vn::Kwargs kwargs, F&& length_of) {
    py::object pipe = self.attr(VN_NAME("pipe"));
    py::object original = vn::original(self, pipe, py::str(name));
    if (vn::truthy(vn::get(self, VN_ATTR("_in_pipe_call")))) return vn::call_with(original, {}, args, kwargs);
    py::object method = sized_method(pipe, name);
    py::object bound;
    if (method) {
        try {
            bound = vn::call_with(vn::call(G[VN_NAME("signature")], method).attr(VN_NAME("bind")),
                                  vn::concat(py::make_tuple(pipe), args.tuple()), kwargs.dict());
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_TypeError)) throw;
        }
    }
    if (!bound) return vn::call_with(original, {}, args, kwargs);
    py::object arguments = bound.attr(VN_NAME("arguments"));
    py::object cap = vn::dict_get(arguments, VN_NAME("max_sequence_length"));
    if (!cap) {
        py::object declared = vn::getitem(vn::call(G[VN_NAME("signature")], method).attr(VN_NAME("parameters")),
                                          VN_NAME("max_sequence_length")).attr(VN_NAME("default"));
        cap = declared.is(G[VN_NAME("Parameter")].attr(VN_NAME("empty"))) ? py::object(py::none()) : declared;
    }
    py::object prompts = vn::call_method(self, VN_NAME("_extract_prompts"), py::tuple(), vn::copy_dict(arguments));
    py::object length = length_of(prompts, cap);
    if (!length) return vn::call_with(original, {}, args, kwargs);
    vn::setitem(arguments, VN_NAME("max_sequence_length"), length);
    py::tuple positional = vn::as_tuple(bound.attr(VN_NAME("args")));
    py::object rest = positional[py::slice(1, vn::length(positional), 1)];  // without the pipeline itself
    return vn::call_with(original, rest, bound.attr(VN_NAME("kwargs")));
}

// `check_inputs` of a call made as `pipe(...)`: it sees every prompt of the call, so the call's length is
// taken here and kept, with those prompts, for the `encode_prompt` calls that follow.
py::object wrapped_check_inputs(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    return sized_call(self, kCheckInputs, args, kwargs, [&](py::handle prompts, py::handle cap) {
        py::object length = trimmed_length(self, self.attr(VN_NAME("min_tokens")), prompts, cap);
        vn::set(self, VN_ATTR("_run_length"),
                py::make_tuple(prompts, length ? length : py::object(py::none())));
        return length;
    });
}

// `encode_prompt` of a call made as `pipe(...)`: the call's length when its prompts are among those its
// `check_inputs` saw (within its own cap), else the length of its own prompts.
py::object wrapped_encode_prompt(py::handle self, vn::Varargs args, vn::Kwargs kwargs) {
    return sized_call(self, kEncodePrompt, args, kwargs, [&](py::handle prompts, py::handle cap) {
        py::object run = vn::get(self, VN_ATTR("_run_length"));
        if (!run.is_none()) {
            py::tuple seen = vn::unpack(run, 2);
            bool among = true;
            for (py::handle prompt : prompts) among = among && vn::contains(seen[0], prompt);
            if (among) {
                if (seen[1].is_none()) return py::object();
                // Within the run, the cap is the run's own and holds the length; a direct call's may be lower.
                py::object length = seen[1];
                return !cap.is_none() && vn::compare(length, cap, Py_GE) ? py::reinterpret_borrow<py::object>(cap)
                                                                        : length;
            }
        }
        return trimmed_length(self, self.attr(VN_NAME("min_tokens")), prompts, cap);
    });
}

// Watches `name` on the pipeline instance when the class's method takes `max_sequence_length`.
void watch(py::handle self, py::handle pipe, const char* name, const char* replacement) {
    if (!sized_method(pipe, name)) return;
    if (!vn::reinstall(self, pipe, py::str(name)).is_none()) return;
    vn::install(self, pipe, py::str(name), vn::bound(self, py::str(replacement)), pipe.attr(name));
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
    checked_min_tokens(min_tokens);
    py::object cap = vn::contains(kwargs, VN_NAME("max_sequence_length"))
                         ? vn::getitem(kwargs, VN_NAME("max_sequence_length"))
                         : py::object(self.attr(VN_NAME("_default_max_sequence_length")));
    py::object prompts = vn::call_method(self, VN_NAME("_extract_prompts"), args.tuple(), kwargs);
    py::object pipe_call = self.attr(VN_NAME("pipe_call"));
    // Without prompt text (only embeddings) or without a cap there is nothing to size: the call goes on
    // as the caller made it.
    py::object chosen = trimmed_length(self, min_tokens, prompts, cap);
    if (chosen) kwargs[VN_NAME("max_sequence_length")] = chosen;
    return va::call_flagged(self, VN_ATTR("_in_pipe_call"), pipe_call, args.tuple(), kwargs);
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
    va::refuse_stacking(model, "prompt_trim_helper",
                        {{model, "__call__", "call entry"},
                         {model, kCheckInputs, "input check"},
                         {model, kEncodePrompt, "prompt encoding"}});
    py::object helper = vn::call(G[VN_NAME("PromptTrimHelper")], model, min_sequence_length, tokenizer);
    va::attach_enabled(model, VN_NAME("prompt_trim_helper"), helper);
    if (!sized_method(model, kEncodePrompt))
        vn::warn_outside(PyExc_UserWarning,
                         kBypassedHead + vn::str_of(py::type::handle_of(model).attr("__name__")) + kBypassedTail,
                         {"veltix", "velto"});
    return py::reinterpret_borrow<py::object>(model);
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
                 vn::set_bool(self, VN_ATTR("_in_pipe_call"), false);
                 vn::set(self, VN_ATTR("_run_length"), py::none());
             })
        .def("enable", {"self"},
             [](py::handle self) {
                 py::object pipe = self.attr(VN_NAME("pipe"));
                 vn::call_method(self, VN_NAME("wrap_pipe"), pipe);
                 watch(self, pipe, kCheckInputs, "_wrapped_check_inputs");
                 watch(self, pipe, kEncodePrompt, "_wrapped_encode_prompt");
             },
             "Wrap the pipeline's `__call__`, and watch its own `check_inputs` and `encode_prompt` where they take "
             "`max_sequence_length` (for calls made as `pipe(...)`); a helper already enabled stays as it is.")
        .def("disable", {"self"}, [](py::handle self) { vn::restore_all(self); },
             "Put back the pipeline's `__call__` and the watched methods as they were before `enable()`.")
        .def("wrap_pipe", {"self", "pipe"}, wrap_pipe,
             "Save `pipe.__call__` as `pipe_call` and install the trimming call entry in its place.")
        .def("_extract_prompts", {"self", "args", "kwargs"}, extract_prompts,
             "The prompt texts of one call, from its positional and keyword arguments.")
        .def("_wrapped_call", {"self", vn::varargs(), vn::varkw()}, wrapped_call)
        .def("_wrapped_check_inputs", {"self", vn::varargs(), vn::varkw()}, wrapped_check_inputs,
             "The pipeline's `check_inputs` for a call made as `pipe(...)`, with the call's length.")
        .def("_wrapped_encode_prompt", {"self", vn::varargs(), vn::varkw()}, wrapped_encode_prompt,
             "The pipeline's `encode_prompt` for a call made as `pipe(...)`, with the call's length.")
        .def_anchor("pipe", "The pipeline (held weakly: it holds the helper; the helper's wrappers go with it).")
        .def_weak_callable("pipe_call", "The pipeline's call entry as it was when the helper wrapped it.")
        .def_helper_state()
        .def_run_state({{"_in_pipe_call", py::bool_(false)}})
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
