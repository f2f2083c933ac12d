// Ring attention over the GPUs of one machine: `RingDistributer`, the algorithm "ring_attn", and the
// wrappers it installs. Every rank runs the same pipeline call on the same full-size inputs; the
// transformer's wrappers cut the token sequence into one piece per rank, run attention inside
// `RingDistributedContext` (every query still sees the keys and values of all ranks) and gather the
// full output again with one all-gather per transformer call. The pipeline's call entry is wrapped so
// that every rank starts a run from rank 0's random seed.
//
// The wrappers keep what they captured (world size, rank, mesh, configuration, replaced callables) in the
// `__dict__` of small state objects, which are the replacements installed on the caller's objects. They
// are permanent for the user: no helper attribute, no disable. They are installed to live with the layer
// they wrap, so disabling a cache driver under them takes them out of the call path together with the
// driver; and `undo_ring_attention` takes them off again when an apply (or the smash around it) fails. On a
// resampled FLUX transformer the forward wrapper goes under the resampler's (see "Under a resampler").
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltix/algorithm_class.hpp"
#include "veltix/native/native.hpp"

namespace py = pybind11;
namespace vn = veltix::native;
namespace va = veltix::algorithm;

namespace {

vn::Globals G;

constexpr const char* kDoc =
    "Distributed attention on multiple GPUs computation by using the torch native ring attention implementation.\n\n"
    "Each GPU holds only its own slice of the attention sequence of a FLUX or Wan transformer; the key/value slices "
    "pass from GPU to GPU, so every query still attends to every key and value.";
constexpr const char* kConvertDesc = "Allowing intermediate computations in the attention mechanism to be upcast to 32-bit.";
constexpr const char* kRotateDesc = "The method to use for rotating the computations.";
constexpr const char* kTooFewGpus = "RingDistributer requires at least 2 GPUs";
constexpr const char* kUnsupported = "Unsupported transformer type: ";
constexpr const char* kAlreadyWrapped =
    "This transformer already runs ring attention: its wrappers are installed once per model.";
constexpr const char* kPipelineWrapped =
    "This pipeline already runs ring attention: its call entry is wrapped once per model.";
constexpr const char* kResamplerCovered =
    "Ring attention goes under the resampler's wrapper on this transformer's `forward`, so that it cuts the "
    "latent the resampler hands on; but another wrapper has been put over the resampler's since. Apply ring "
    "attention right after resampling, as the host's order of algorithms does.";
constexpr const char* kEmptyGather = "sync_tensor cannot gather a tensor without elements.";
constexpr const char* kScalarGather = "sync_tensor cannot gather a tensor without dimensions.";
constexpr const char* kNoGroup =
    "Ring attention needs an initialised default process group: start one process per GPU and call "
    "`torch.distributed.init_process_group` before applying it.";
constexpr const char* kGatherDeprecation =
    "`torch\\.distributed\\._functional_collectives\\.all_gather_tensor` is deprecated";

py::object torch_() { return G[VN_NAME("torch")]; }

// ---------------------------------------------------------------------------------------------
// Validation of the captured values and of the pieces

void check_world(long long world_size, std::optional<long long> rank) {
    if (world_size < 1)
        vn::raise(PyExc_ValueError, "world_size must be at least 1, got " + std::to_string(world_size) + ".");
    if (rank && (*rank < 0 || *rank >= world_size))
        vn::raise(PyExc_ValueError, "rank must lie between 0 and world_size - 1 = " + std::to_string(world_size - 1) +
                                        ", got " + std::to_string(*rank) + ".");
}

struct World {
    long long size;
    long long rank;
};

// The world size and rank a wrapper captured, as it finds them in its state at this call.
World captured(py::handle state) {
    World w{vn::get_int(state, VN_NAME("world_size")), vn::get_int(state, VN_NAME("rank"))};
    check_world(w.size, w.rank);
    return w;
}

py::object default_group() { return vn::call(G[VN_NAME("_get_default_group")]); }

// Pieces cut by a world size that is not the group's are gathered into too few tokens, or fail after the
// collective on every rank: refused before anything is cut or exchanged, alike on every rank.
void check_group_size(py::handle group, long long world_size) {
    const long long size = vn::expect_int(vn::call_method(group, VN_NAME("size")), "size");
    if (size != world_size)
        vn::raise(PyExc_ValueError, "Ring attention was set up for " + std::to_string(world_size) +
                                        " ranks, but the default process group has " + std::to_string(size) + ".");
}

// The default process group the transformer wrappers gather over, looked up at every call: its size must be
// the captured world size and this process's rank in it the captured rank (the position of its piece).
py::object checked_group(const World& w) {
    py::object group = default_group();
    check_group_size(group, w.size);
    const long long rank = vn::expect_int(vn::call_method(group, VN_NAME("rank")), "rank");
    if (rank != w.rank)
        vn::raise(PyExc_ValueError, "Ring attention was set up for rank " + std::to_string(w.rank) +
                                        ", but this process is rank " + std::to_string(rank) +
                                        " of the default process group.");
    return group;
}

// Every rank must get an equal piece, or the gather cannot put the pieces back together; refused here,
// before any collective starts.
void check_even(py::handle tensor, const World& w, long long dim, const char* what) {
    const long long length = vn::expect_int(vn::call_method(tensor, VN_NAME("size"), py::int_(dim)), "size");
    if (length % w.size != 0)
        vn::raise(PyExc_ValueError, std::string("Ring attention cuts `") + what + "` into " + std::to_string(w.size) +
                                        " equal pieces along dim " + std::to_string(dim) + ", but its length there is " +
                                        std::to_string(length) + ".");
}

// This rank's piece (a view) of `world_size` pieces along `dim`.
py::object piece(py::handle tensor, const World& w, long long dim) {
    py::object pieces = vn::call_method_kw(tensor, VN_NAME("chunk"), {py::int_(w.size)}, {{VN_NAME("dim"), py::int_(dim)}});
    return vn::getitem(pieces, w.rank);
}

// Wan's rotary embedding: a (cos, sin) pair of (1, S, 1, D) tensors, whose sequence axis is 1, or a single
// tensor with the sequence on dim -2.
bool is_pair(py::handle rotary) { return py::isinstance<py::tuple>(rotary) || py::isinstance<py::list>(rotary); }

void check_rotary(py::handle rotary, const World& w) {
    if (!is_pair(rotary)) return check_even(rotary, w, -2, "rotary_emb");
    for (py::handle part : rotary) check_even(part, w, 1, "rotary_emb");
}

// Wan 2.2's per-token time embedding (B, S, 6, D) follows the tokens like the hidden states; the per-sample
// form (B, 6, D) reaches every block whole.
bool per_token(py::handle temb) {
    return vn::hasattr(temb, VN_NAME("ndim")) && vn::expect_int(temb.attr(VN_NAME("ndim")), "ndim") == 4;
}

py::object rotary_piece(py::handle rotary, const World& w) {
    if (!is_pair(rotary)) return piece(rotary, w, -2);
    py::list parts;
    for (py::handle part : rotary) parts.append(piece(part, w, 1));
    if (py::isinstance<py::list>(rotary)) return parts;
    return vn::as_tuple(parts);
}

py::object gather(py::handle tensor, long long dim, py::handle group) {
    return vn::call_kw(G[VN_NAME("sync_tensor")], {tensor}, {{VN_NAME("dim"), py::int_(dim)}, {VN_NAME("group"), group}});
}

// The state of the active wrapper of `state_class` that `owner.<name>` runs (possibly under other layers),
// or an empty object. A second FLUX wrapper would find the first as its `inner_forward` and call itself; a
// second Wan wrapper would cut the cut sequence again; a second pipeline wrapper would exchange seeds twice.
py::object ring_state(py::handle owner, py::handle name, py::handle state_class) {
    py::object own = py::getattr(owner, "__dict__", py::none());
    if (!py::isinstance<py::dict>(own)) return py::object();
    py::object value = vn::dict_get(own, name);
    while (value && vn::isinstance(value, G[VN_NAME("Patch")])) {
        py::object replacement = value.attr(VN_NAME("replacement"));
        py::object func = py::getattr(replacement, "__func__", replacement);
        if (vn::truthy(value.attr(VN_NAME("active"))) && vn::isinstance(func, state_class)) return func;
        value = value.attr(VN_NAME("prior"));
    }
    return py::object();
}

// The ring wrappers on a transformer, as (state, owner): its own forward's (FLUX) or its blocks' (Wan).
std::vector<std::pair<py::object, py::object>> transformer_states(py::handle transformer) {
    std::vector<std::pair<py::object, py::object>> states;
    py::object owner = py::reinterpret_borrow<py::object>(transformer);
    if (py::object flux = ring_state(owner, VN_NAME("forward"), G[VN_NAME("_FluxForward")])) states.emplace_back(flux, owner);
    if (!vn::hasattr(owner, VN_NAME("blocks"))) return states;
    for (py::handle block : vn::new_list(owner.attr(VN_NAME("blocks"))))
        if (py::object wan = ring_state(block, VN_NAME("forward"), G[VN_NAME("_WanBlockForward")]))
            states.emplace_back(wan, py::reinterpret_borrow<py::object>(block));
    return states;
}

void refuse_rewrap(py::handle transformer) {
    if (!transformer_states(transformer).empty()) vn::raise(PyExc_ValueError, kAlreadyWrapped);
}

// `owner.<name> = value`, remembering on `state` what the owner had of its own, so that `forget_attribute`
// can put back exactly that (or nothing, where it had none).
void set_remembered(py::handle state, py::handle owner, py::handle name, py::handle value) {
    py::object own = vn::dict_get(owner.attr(VN_NAME("__dict__")), name);
    py::list record;
    record.append(name);
    record.append(py::bool_(static_cast<bool>(own)));
    record.append(own ? own : py::none());
    record.append(value);
    vn::set(state, VN_NAME("_set_attribute"), record);
    vn::set(owner, name, value);
}

// Undoes `set_remembered` unless someone has set the attribute again since.
void forget_attribute(py::handle state, py::handle owner) {
    py::object record = vn::dict_get(state.attr(VN_NAME("__dict__")), VN_NAME("_set_attribute"));
    if (!record) return;
    py::tuple r = vn::unpack(record, 4);
    py::object current = vn::dict_get(owner.attr(VN_NAME("__dict__")), r[0]);
    if (current && current.is(r[3])) {
        if (vn::truthy(r[1]))
            vn::set(owner, r[0], r[2]);
        else
            vn::delattr(owner, r[0]);
    }
    vn::delattr(state, VN_NAME("_set_attribute"));
}

// ---------------------------------------------------------------------------------------------
// Under a resampler
//
// A resampler rewrites the transformer's whole input before it runs: it hands on its own latent (the first
// latent of a stage's size at step 0) and the position ids of the stage's token grid, all read by keyword.
// Ring attention cuts what the transformer receives, so on a resampled FLUX transformer its wrapper goes
// under the resampler's: the resampler's wrapper comes off `forward` for a moment, ring attention wraps
// what is left (a cache driver's wrapper or the transformer's own forward), and the resampler's wrapper
// goes back on top, now running ring attention's patch as the denoiser call it wraps (`backbone_call`).
// Disabling the resampler leaves ring attention in place; disabling a cache driver under both takes ring
// attention out with it, and the patch the resampler runs then passes straight through. Wan needs none of
// this: its wrappers sit on the blocks, inside the transformer.

// A resampler (the helper whose wrapper is `_wrapped_backbone_call`) as ring attention meets it on the
// transformer's `forward`: it keeps the denoiser call it wraps in `backbone_call`.
bool is_resampler(py::handle helper) {
    return vn::hasattr(helper, VN_NAME("pipeline_adapter")) && vn::hasattr(helper, VN_NAME("backbone_call"));
}

struct FoundResampler {
    py::object helper;   // empty when no resampler wraps the transformer's forward
    bool on_top = false;  // its patch is the transformer's own `forward`, with no layer over it
};

// The resampler whose wrapper is in the call path of the transformer's `forward`, followed from its own
// value through patches and the `__wrapped__` of other wrappers (accelerate's hooks carry one).
FoundResampler find_resampler(py::handle transformer) {
    py::object node = vn::dict_get(transformer.attr(VN_NAME("__dict__")), VN_NAME("forward"));
    for (int depth = 0; node && !node.is_none() && depth < 1000; ++depth) {
        if (!vn::isinstance(node, G[VN_NAME("Patch")])) {
            node = py::getattr(node, "__wrapped__", py::none());
            continue;
        }
        if (vn::truthy(node.attr(VN_NAME("active")))) {
            py::object helper = vn::patch_helper(node);
            if (is_resampler(helper)) return {helper, depth == 0};
        }
        node = node.attr(VN_NAME("prior"));
    }
    return {};
}

// A resampler's wrapper taken off the transformer's `forward`, to be put back as it was.
struct Lifted {
    py::object helper, replacement, metadata;
    bool with_prior = false;
};

Lifted lift(py::handle transformer, py::handle helper) {
    py::object patch = vn::dict_get(transformer.attr(VN_NAME("__dict__")), VN_NAME("forward"));
    Lifted lifted{py::reinterpret_borrow<py::object>(helper), patch.attr(VN_NAME("replacement")),
                  vn::copy_dict(patch.attr(VN_NAME("__dict__"))), vn::truthy(patch.attr(VN_NAME("with_prior")))};
    vn::restore(helper, transformer, VN_NAME("forward"));
    return lifted;
}

void put_back(py::handle transformer, const Lifted& lifted) {
    py::object patch = vn::install(lifted.helper, transformer, VN_NAME("forward"), lifted.replacement, py::handle(),
                                   lifted.with_prior);
    for (auto item : py::reinterpret_borrow<py::dict>(lifted.metadata)) vn::set(patch, item.first, item.second);
}

// The patch a wrapper placed on its owner (its first), or an empty object once it is restored.
py::object own_patch(py::handle state) {
    py::object patches = vn::dict_get(state.attr(VN_NAME("__dict__")), VN_NAME("_patches"));
    if (!patches || vn::length(patches) == 0) return py::object();
    return vn::getitem(patches, 0LL);
}

// Takes one wrapper off its owner: its patch comes off and the attribute it set goes back. A FLUX wrapper
// under a resampler comes out from under it, and the resampler runs what it ran before ring attention.
void take_off(py::handle state, py::handle owner) {
    py::object own = state.attr(VN_NAME("__dict__"));
    py::object record = vn::dict_get(own, VN_NAME("_resampler"));
    py::object resampler = record ? vn::strong(record) : py::object();
    if (resampler && resampler.is_none()) resampler = py::object();
    std::optional<Lifted> lifted;
    if (resampler) {
        FoundResampler found = find_resampler(owner);
        if (found.helper && found.helper.is(resampler) && found.on_top) lifted = lift(owner, resampler);
    }
    py::object patch = own_patch(state);
    forget_attribute(state, owner);
    vn::restore_all(state);
    if (resampler) {
        if (patch && py::object(resampler.attr(VN_NAME("backbone_call"))).is(patch))
            vn::set(resampler, VN_NAME("backbone_call"), vn::dict_get(own, VN_NAME("_resampler_backbone_call")));
        vn::delattr(state, VN_NAME("_resampler"));
        vn::delattr(state, VN_NAME("_resampler_backbone_call"));
    }
    if (lifted) put_back(owner, *lifted);
}

py::object ring_context(py::handle state) {
    return vn::call(G[VN_NAME("RingDistributedContext")], state.attr(VN_NAME("mesh")),
                    state.attr(VN_NAME("smash_config")));
}

// ---------------------------------------------------------------------------------------------
// sync_tensor

py::object sync_tensor(py::handle tensor, long long dim, py::handle group) {
    // Refused before the collective: every rank would take part in it and then fail alike.
    if (vn::expect_int(vn::call_method(tensor, VN_NAME("dim")), "dim") == 0) vn::raise(PyExc_ValueError, kScalarGather);
    if (vn::expect_int(vn::call_method(tensor, VN_NAME("numel")), "numel") == 0)
        vn::raise(PyExc_ValueError, kEmptyGather);
    py::int_ front(0), axis(dim);
    py::object moved = vn::call_method(vn::call_method(tensor, VN_NAME("transpose"), front, axis), VN_NAME("contiguous"));

    py::object process_group;
    if (group.is_none())
        process_group = default_group();
    else if (vn::isinstance(group, G[VN_NAME("ProcessGroup")]))
        process_group = py::reinterpret_borrow<py::object>(group);
    else
        process_group = vn::call_method(group, VN_NAME("get_group"));

    py::list shape = vn::new_list(moved.attr(VN_NAME("shape")));
    py::object flat = vn::call_method(moved, VN_NAME("reshape"), py::int_(-1));
    py::object local = vn::call_method(flat, VN_NAME("numel"));
    // What is gathered is the flattened piece: a tensor subclass may flatten to nothing.
    if (vn::expect_int(local, "numel") == 0) vn::raise(PyExc_ValueError, kEmptyGather);

    // The functional all-gather warns that it is deprecated on every call; its replacement is not in every
    // torch this runs with.
    py::object warnings = G[VN_NAME("warnings")];
    py::object gathered = vn::with(vn::call_method(warnings, VN_NAME("catch_warnings")), [&](py::object) {
        vn::call_method_kw(warnings, VN_NAME("filterwarnings"), {py::str("ignore")},
                           {{VN_NAME("message"), py::str(kGatherDeprecation)},
                            {VN_NAME("category"), G[VN_NAME("FutureWarning")]}});
        return vn::call(G[VN_NAME("all_gather_tensor")], flat, front, process_group);
    });
    if (vn::isinstance(gathered, G[VN_NAME("AsyncCollectiveTensor")]))
        gathered = vn::call_method(gathered, VN_NAME("wait"));

    // The counts are what the caller's objects answer: Python's floor division and product on Python ints,
    // exact at any size (C++'s LLONG_MIN / -1 traps).
    py::object total = vn::call_method(gathered, VN_NAME("numel"));
    vn::expect_int(total, "numel");
    vn::expect_int(shape[0], "shape");
    shape[0] = py::object(shape[0]) * vn::floordiv(total, local);
    py::object whole = vn::call_method(gathered, VN_NAME("reshape"), vn::as_tuple(shape));
    return vn::call_method(whole, VN_NAME("transpose"), front, axis);
}

// ---------------------------------------------------------------------------------------------
// FLUX: slice the inputs, run the previous forward inside the ring context, gather the sample

py::object flux_forward(py::handle state, py::handle self, py::handle hidden_states, py::handle encoder_hidden_states,
                        py::handle img_ids, py::handle txt_ids, vn::Varargs args, vn::Kwargs kwargs) {
    const World w = captured(state);
    py::object group = checked_group(w);
    check_even(hidden_states, w, 1, "hidden_states");
    if (!encoder_hidden_states.is_none()) check_even(encoder_hidden_states, w, 1, "encoder_hidden_states");
    if (!img_ids.is_none()) check_even(img_ids, w, 0, "img_ids");
    if (!txt_ids.is_none()) check_even(txt_ids, w, 0, "txt_ids");

    const auto cut = [&](py::handle tensor, long long dim) -> py::object {
        if (tensor.is_none()) return py::none();
        return piece(tensor, w, dim);
    };
    py::tuple positional = vn::concat(py::make_tuple(cut(hidden_states, 1), cut(encoder_hidden_states, 1)), args.tuple());
    py::dict keywords;
    keywords[VN_NAME("img_ids")] = cut(img_ids, 0);
    keywords[VN_NAME("txt_ids")] = cut(txt_ids, 0);
    if (!kwargs.empty()) vn::call_method(keywords, VN_NAME("update"), kwargs.dict());

    py::object output = vn::with(ring_context(state), [&](py::object) {
        return vn::call_with(self.attr(VN_NAME("inner_forward")), positional, keywords);
    });
    // A plain tuple whatever the inner forward returned (a tuple or the model library's output object,
    // which indexes and slices like the tuple of its fields); only the sample is gathered.
    py::object sample = gather(vn::getitem(output, 0LL), -2, group);
    py::object rest = vn::getitem(output, py::slice(py::int_(1), py::none(), py::none()));
    return vn::concat(py::make_tuple(sample), rest);
}

void wrap_flux(py::handle model, vn::Int world_size, py::handle smash_config, vn::Int rank, py::handle mesh,
               py::handle step_driver) {
    check_world(world_size, rank.value);
    refuse_rewrap(model);
    FoundResampler resampler = find_resampler(model);
    if (resampler.helper && !resampler.on_top) vn::raise(PyExc_ValueError, kResamplerCovered);

    std::optional<Lifted> lifted;
    if (resampler.helper) lifted = lift(model, resampler.helper);
    py::object state = vn::call(G[VN_NAME("_FluxForward")]);
    try {
        py::object previous = model.attr(VN_NAME("forward"));
        // The previous forward runs on the slices: bound to the step driver when there is one, else to the
        // transformer, unless it is bound already (the transformer's own forward, a driver's wrapped call).
        py::object inner = previous;
        if (!vn::hasattr(previous, VN_NAME("__self__")))
            inner = vn::call(G[VN_NAME("MethodType")], previous, step_driver.is_none() ? model : step_driver);

        vn::set(state, VN_NAME("world_size"), world_size.obj);
        vn::set(state, VN_NAME("rank"), rank.obj);
        vn::set(state, VN_NAME("mesh"), mesh);
        vn::set(state, VN_NAME("smash_config"), smash_config);
        py::object patch = vn::install(state, model, VN_NAME("forward"), vn::call(G[VN_NAME("MethodType")], state, model),
                                       previous, /*with_prior=*/true);
        set_remembered(state, model, VN_NAME("inner_forward"), inner);
        if (lifted) {
            // What the resampler ran before, for `undo_ring_attention`; the resampler is held weakly.
            py::object helper = lifted->helper;
            vn::set(state, VN_NAME("_resampler_backbone_call"), helper.attr(VN_NAME("backbone_call")));
            vn::set(state, VN_NAME("_resampler"), vn::weak_ref(helper));
            vn::set(helper, VN_NAME("backbone_call"), patch);
            put_back(model, *lifted);
        }
    } catch (...) {
        take_off(state, model);
        if (lifted && !find_resampler(model).helper) put_back(model, *lifted);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Wan: the first block cuts the hidden states, every block its rotary embedding, the last block gathers

py::object wan_block_forward(py::handle state, py::handle, py::handle hidden_states, py::handle encoder_hidden_states,
                             py::handle temb, py::handle rotary_emb, py::handle block_ref, py::handle original_forward,
                             std::optional<long long> layer_id, std::optional<long long> num_layers) {
    const World w = captured(state);
    py::object block = block_ref.is_none() ? py::object(state.attr(VN_NAME("_block_ref")))
                                           : py::reinterpret_borrow<py::object>(block_ref);
    py::object original = original_forward.is_none() ? py::object(state.attr(VN_NAME("_original_forward")))
                                                     : py::reinterpret_borrow<py::object>(original_forward);
    const long long layer = layer_id ? *layer_id : vn::get_int(state, VN_NAME("_layer_id"));
    const long long layers = num_layers ? *num_layers : vn::get_int(state, VN_NAME("_num_layers"));

    py::object group = checked_group(w);
    const bool temb_per_token = per_token(temb);
    if (layer == 0) check_even(hidden_states, w, -2, "hidden_states");
    check_rotary(rotary_emb, w);
    if (temb_per_token) check_even(temb, w, 1, "temb");
    py::object hidden = layer == 0 ? piece(hidden_states, w, -2) : py::reinterpret_borrow<py::object>(hidden_states);
    py::object rotary = rotary_piece(rotary_emb, w);
    py::object time = temb_per_token ? piece(temb, w, 1) : py::reinterpret_borrow<py::object>(temb);

    // A compiled forward set on the block after installation takes over from its next call.
    py::object run = vn::hasattr(block, VN_NAME("compiled_forward")) ? py::object(block.attr(VN_NAME("compiled_forward")))
                                                                    : original;
    hidden = vn::with(ring_context(state), [&](py::object) {
        return vn::call(run, hidden, encoder_hidden_states, time, rotary);
    });
    if (layer == vn::sat_sub(layers, 1)) hidden = gather(hidden, -2, group);
    return hidden;
}

void wrap_wan(py::handle model, vn::Int world_size, py::handle smash_config, vn::Int rank, py::handle mesh) {
    check_world(world_size, rank.value);
    refuse_rewrap(model);
    py::list blocks = vn::new_list(model.attr(VN_NAME("blocks")));
    const long long n = static_cast<long long>(blocks.size());
    // A block that cannot be wrapped leaves every block as it was.
    std::vector<std::pair<py::object, py::object>> wrapped;
    try {
        for (long long i = 0; i < n; ++i) {
            py::object block = blocks[static_cast<size_t>(i)];
            py::object previous = block.attr(VN_NAME("forward"));
            py::object state = vn::call(G[VN_NAME("_WanBlockForward")]);
            wrapped.emplace_back(state, block);
            vn::set(state, VN_NAME("world_size"), world_size.obj);
            vn::set(state, VN_NAME("rank"), rank.obj);
            vn::set(state, VN_NAME("mesh"), mesh);
            vn::set(state, VN_NAME("smash_config"), smash_config);
            vn::set(state, VN_NAME("_block_ref"), block);
            vn::set(state, VN_NAME("_original_forward"), previous);
            vn::set(state, VN_NAME("_layer_id"), i);
            vn::set(state, VN_NAME("_num_layers"), n);
            set_remembered(state, block, VN_NAME("original_forward"), previous);
            vn::install(state, block, VN_NAME("forward"), vn::call(G[VN_NAME("MethodType")], state, block), previous,
                        /*with_prior=*/true);
        }
    } catch (...) {
        for (auto it = wrapped.rbegin(); it != wrapped.rend(); ++it) take_off(it->first, it->second);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// The pipeline's call entry: every rank starts a run from rank 0's seed

py::object seed_synced_call(py::handle state, vn::Varargs args, vn::Kwargs call_kwargs) {
    py::dict kwargs = call_kwargs.dict();
    py::object torch = torch_();
    py::object rank;
    if (vn::contains(kwargs, VN_NAME("rank")))
        rank = vn::call_method(kwargs, VN_NAME("pop"), VN_NAME("rank"));
    else
        rank = vn::call(torch.attr(VN_NAME("distributed")).attr(VN_NAME("get_rank")));

    // A caller's generator (even None) decides the noise itself: no seed is drawn, nothing is exchanged.
    if (!vn::contains(kwargs, VN_NAME("generator"))) {
        const long long world_size = vn::get_int(state, VN_NAME("world_size"));
        check_group_size(default_group(), world_size);
        py::object int64 = torch.attr(VN_NAME("int64"));
        py::object limits = vn::call(torch.attr(VN_NAME("iinfo")), int64);
        py::str device("cuda:" + vn::str_of(rank));
        py::list size;
        size.append(py::int_(1));
        py::object seed_t = vn::call_kw(torch.attr(VN_NAME("randint")), {py::int_(0), limits.attr(VN_NAME("max")), size},
                                        {{VN_NAME("dtype"), int64}, {VN_NAME("device"), device}});
        seed_t = vn::call_kw(G[VN_NAME("sync_tensor")], {seed_t}, {{VN_NAME("dim"), py::int_(0)}, {VN_NAME("group"), py::none()}});
        py::object first = vn::getitem(
            vn::call_method_kw(seed_t, VN_NAME("chunk"), {py::int_(world_size)}, {{VN_NAME("dim"), py::int_(0)}}), 0LL);
        // Rank 0's draw moved by 2**63, as a Python int.
        py::object seed = vn::call_method(first, VN_NAME("item")) - limits.attr(VN_NAME("min"));
        py::object generator = vn::call_kw(torch.attr(VN_NAME("Generator")), {}, {{VN_NAME("device"), device}});
        kwargs[VN_NAME("generator")] = vn::call_method(generator, VN_NAME("manual_seed"), seed);
    }
    return vn::call_with(state.attr(VN_NAME("pipe_call")), args.tuple(), kwargs);
}

void wrap_pipeline(py::handle model, long long world_size) {
    check_world(world_size, std::nullopt);
    py::object pipe_call = model.attr(VN_NAME("__call__"));
    py::object state = vn::call(G[VN_NAME("_SeedSyncedCall")]);
    vn::set(state, VN_NAME("pipe_call"), pipe_call);
    vn::set(state, VN_NAME("world_size"), world_size);
    vn::install(state, model, VN_NAME("__call__"), state, pipe_call, /*with_prior=*/true);
}

// ---------------------------------------------------------------------------------------------
// The algorithm

long long device_count() {
    return vn::expect_int(vn::call(torch_().attr(VN_NAME("cuda")).attr(VN_NAME("device_count"))), "device_count");
}

py::list hyperparameters(py::handle) {
    py::list out;
    out.append(va::boolean(G, "convert_to_f32", true, kConvertDesc));
    out.append(va::categorical(G, "rotate_method", va::str_list({"ALL_TO_ALL", "ALL_GATHER"}), py::str("ALL_TO_ALL"),
                               kRotateDesc));
    return out;
}

bool model_check(py::handle, py::handle model) {
    if (device_count() < 2) vn::raise(PyExc_ValueError, kTooFewGpus);
    if (!vn::hasattr(model, VN_NAME("transformer"))) return false;
    py::object transformer = model.attr(VN_NAME("transformer"));
    return vn::isinstance(transformer, G[VN_NAME("FluxTransformer2DModel")]) ||
           vn::isinstance(transformer, G[VN_NAME("WanTransformer3DModel")]);
}

// The three process-wide context-parallel options an apply sets, in this order.
constexpr const char* kOptionNames[] = {"convert_to_f32", "enable_load_balance", "rotate_method"};

py::list read_options(py::handle options) {
    py::list values;
    for (const char* name : kOptionNames) values.append(options.attr(name));
    return values;
}

void write_options(py::handle options, py::handle values) {
    for (std::size_t i = 0; i < std::size(kOptionNames); ++i)
        vn::set(options, py::str(kOptionNames[i]), vn::getitem(values, static_cast<long long>(i)));
}

// Ring attention runs over the default process group with one rank per GPU (rank k on "cuda:k"): refused
// before anything changes when there is no such group.
void check_process_group(py::handle distributed, long long gpus) {
    if (!vn::truthy(vn::call(distributed.attr(VN_NAME("is_available")))) ||
        !vn::truthy(vn::call(distributed.attr(VN_NAME("is_initialized")))))
        vn::raise(PyExc_RuntimeError, kNoGroup);
    const long long size = vn::expect_int(vn::call(distributed.attr(VN_NAME("get_world_size"))), "world_size");
    if (size != gpus)
        vn::raise(PyExc_RuntimeError, "Ring attention runs one process per GPU, but the default process group has " +
                                          std::to_string(size) + " ranks for " + std::to_string(gpus) + " GPUs.");
}

// Takes ring attention off a pipeline: the transformer's (or its blocks') wrappers and the pipeline's call
// wrapper come off, the attributes they set go, and the context-parallel options an apply set go back to what
// they were before it, unless something has changed them since. Does nothing where ring attention is not
// installed. Run it before disabling a cache driver that ring attention wraps: disabling the driver takes
// ring attention's wrappers out of the call path, where this no longer finds them.
void undo_ring_attention(py::handle model) {
    py::object transformer = py::getattr(model, "transformer", py::none());
    if (!transformer.is_none())
        for (const auto& [state, owner] : transformer_states(transformer)) take_off(state, owner);
    py::object call = ring_state(model, VN_NAME("__call__"), G[VN_NAME("_SeedSyncedCall")]);
    if (!call) return;
    py::object own = call.attr(VN_NAME("__dict__"));
    py::object before = vn::dict_get(own, VN_NAME("_cp_options_before"));
    py::object set = vn::dict_get(own, VN_NAME("_cp_options_set"));
    py::object attention = G[VN_NAME("ring_attention")];
    if (before && set && !attention.is_none()) {
        py::object options = attention.attr(VN_NAME("_cp_options"));
        if (vn::compare(read_options(options), set, Py_EQ)) write_options(options, before);
    }
    vn::restore_all(call);
}

py::object apply(py::handle, py::handle model, py::handle smash_config) {
    // Everything is read and checked before the first change; a failure after it undoes what was changed.
    py::object attention = G[VN_NAME("ring_attention")];
    py::object options = attention.attr(VN_NAME("_cp_options"));
    py::object transformer = model.attr(VN_NAME("transformer"));
    const bool flux = vn::isinstance(transformer, G[VN_NAME("FluxTransformer2DModel")]);
    if (!flux && !vn::isinstance(transformer, G[VN_NAME("WanTransformer3DModel")]))
        vn::raise(PyExc_ValueError, kUnsupported + vn::str_of(py::type::handle_of(transformer)));
    refuse_rewrap(transformer);
    if (ring_state(model, VN_NAME("__call__"), G[VN_NAME("_SeedSyncedCall")])) vn::raise(PyExc_ValueError, kPipelineWrapped);

    py::list wanted;
    wanted.append(vn::getitem(smash_config, py::str("convert_to_f32")));
    wanted.append(py::bool_(false));  // whatever the configuration says
    wanted.append(py::getattr(attention.attr(VN_NAME("_RotateMethod")), vn::getitem(smash_config, py::str("rotate_method"))));
    py::object config = smash_config.attr(VN_NAME("_base_config"));
    py::object driver = flux ? py::getattr(model, "step_driver", py::none()) : py::none();

    const long long n = device_count();
    py::object distributed = torch_().attr(VN_NAME("distributed"));
    check_process_group(distributed, n);
    py::object mesh = vn::call_kw(distributed.attr(VN_NAME("init_device_mesh")), {py::str("cuda"), py::make_tuple(n)},
                                  {{VN_NAME("mesh_dim_names"), py::make_tuple(py::str("ring_dim"))}});
    py::object rank = vn::call(distributed.attr(VN_NAME("get_rank")));

    py::list before = read_options(options);
    try {
        write_options(options, wanted);
        vn::call(G[VN_NAME("wrap_pipeline_call")], model, py::int_(n));
        // What the options were, for `undo_ring_attention`.
        if (py::object call = ring_state(model, VN_NAME("__call__"), G[VN_NAME("_SeedSyncedCall")])) {
            vn::set(call, VN_NAME("_cp_options_before"), before);
            vn::set(call, VN_NAME("_cp_options_set"), wanted);
        }
        if (flux)
            vn::call_kw(G[VN_NAME("wrap_flux2d_transformer_forward")], {transformer, py::int_(n), config, rank, mesh},
                        {{VN_NAME("step_driver"), driver}});
        else
            vn::call(G[VN_NAME("wrap_wan3d_transformer_forward")], transformer, py::int_(n), config, rank, mesh);
    } catch (...) {
        undo_ring_attention(model);
        write_options(options, before);
        throw;
    }
    return py::reinterpret_borrow<py::object>(model);
}

py::dict import_packages(py::handle) {
    vn::call(G[VN_NAME("import_module")], py::str("torch.distributed.tensor.experimental._attention"));
    return py::dict();
}

// The class's declared annotations: the attribute types the host relies on (`references` has none).
py::dict annotations() {
    py::object builtins = py::module_::import("builtins");
    py::object str = builtins.attr("str"), boolean = builtins.attr("bool");
    py::object list_of_str = builtins.attr("list")[str];
    py::dict out;
    out["algorithm_name"] = str;
    out["tokenizer_required"] = boolean;
    out["processor_required"] = boolean;
    out["runs_on"] = list_of_str;
    out["dataset_required"] = boolean;
    out["compatible_algorithms"] = builtins.attr("dict")[py::make_tuple(str, list_of_str)];
    return out;
}

}  // namespace

PYBIND11_MODULE(ring, m) {
    vn::Module mod(m, G);
    py::object base = mod.import("veltix.algorithms.distributing", "VeltoDistributer");
    mod.import("veltix.algorithms.distributing.context", "RingDistributedContext");
    mod.import("velto.config.hyperparameters", "Boolean");
    mod.import("ConfigSpace", "CategoricalHyperparameter");
    mod.import("diffusers", "FluxTransformer2DModel");
    mod.import("diffusers", "WanTransformer3DModel");
    mod.import_module("torch", "torch");
    mod.import("torch.distributed", "ProcessGroup");
    mod.import("torch.distributed.distributed_c10d", "_get_default_group");
    mod.import("torch.distributed._functional_collectives", "all_gather_tensor");
    mod.import("torch.distributed._functional_collectives", "AsyncCollectiveTensor");
    mod.import("types", "MethodType");
    mod.import("veltix._native", "Patch");
    mod.import("importlib", "import_module");
    mod.import("builtins", "FutureWarning");
    mod.import_module("warnings", "warnings");

    // torch's experimental context-parallel attention, None where the installed torch lacks it.
    mod.attr("ring_attention", py::none());
    try {
        mod.import_module("torch.distributed.tensor.experimental._attention", "ring_attention");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }

    vn::Class(mod, "_FluxForward", py::tuple(),
              "The FLUX transformer's forward wrapper; holds what it captured when it was installed.")
        .def("__call__",
             {"_state", "self", "hidden_states", vn::opt("encoder_hidden_states", py::none()),
              vn::opt("img_ids", py::none()), vn::opt("txt_ids", py::none()), vn::varargs(), vn::varkw()},
             flux_forward)
        .def_helper_state()
        .finish();
    vn::Class(mod, "_WanBlockForward", py::tuple(),
              "A Wan block's forward wrapper; holds what it captured when it was installed.")
        .def("__call__",
             {"_state", "self", "hidden_states", "encoder_hidden_states", "temb", "rotary_emb",
              vn::opt("_block_ref", py::none()), vn::opt("_original_forward", py::none()),
              vn::opt("_layer_id", py::none()), vn::opt("_num_layers", py::none())},
             wan_block_forward)
        .def_helper_state()
        .finish();
    vn::Class(mod, "_SeedSyncedCall", py::tuple(),
              "The pipeline's call entry with rank 0's seed; holds the replaced entry and the world size.")
        .def("__call__", {"_state", vn::varargs(), vn::varkw()}, seed_synced_call)
        .def_helper_state()
        .finish();

    mod.def("sync_tensor", {"tensor", "dim", "group"}, sync_tensor,
            "All-gather `tensor` over `group` (the default process group when None; a process group, or an object "
            "with `get_group()` such as a device mesh) and concatenate the pieces along `dim` in rank order.");
    mod.def("undo_ring_attention", {"model"}, undo_ring_attention,
            "Take ring attention off the pipeline `model`: its wrappers and the attributes they set, and the "
            "context-parallel options as they were before it was applied. Does nothing where it is not installed; run "
            "it before disabling a cache driver that ring attention wraps.");
    mod.def("wrap_pipeline_call", {"model", "world_size"}, wrap_pipeline,
            "Wrap `model.__call__` so that every rank of a call without a generator uses rank 0's random seed.");
    mod.def("wrap_flux2d_transformer_forward",
            {"model", "world_size", "smash_config", "rank", "mesh", vn::opt("step_driver", py::none())}, wrap_flux,
            "Make the FLUX transformer `model` run on this rank's slice of the sequence with ring attention and "
            "return the gathered sample. A resampler's wrapper on its forward stays on top: ring attention cuts "
            "what the resampler hands on.");
    mod.def("wrap_wan3d_transformer_forward", {"model", "world_size", "smash_config", "rank", "mesh"}, wrap_wan,
            "Make the blocks of the Wan transformer `model` run on this rank's slice of the sequence with ring "
            "attention; the last block gathers the output.");

    va::algorithm_class(mod, base, "RingDistributer", kDoc,
                        {.algorithm_name = "ring_attn",
                         .references = {{"Implementation",
                                         "https://docs.pytorch.org/tutorials/prototype/context_parallel.html"},
                                        {"Paper", "https://arxiv.org/abs/2310.01889"}},
                         .runs_on = {"cuda"},
                         .compatible = {{"compiler", {"torch_compile"}},
                                        {"cacher", {"auto", "taylor_auto"}},
                                        {"quantizer", {"fp8"}},
                                        {"factorizer", {"qkv_diffusers"}},
                                        {"pruner", {"prompt_trim"}},
                                        {"resampler", {"bottleneck", "progressive_resolution"}}}})
        .attr("__annotations__", annotations())
        .def("get_hyperparameters", {"self"}, hyperparameters)
        .def("model_check_fn", {"self", "model"}, model_check)
        .def("import_algorithm_packages", {"self"}, import_packages)
        .def("_apply", {"self", "model", "smash_config"}, apply)
        .finish();
}
