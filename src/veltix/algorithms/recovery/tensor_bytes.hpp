// A tensor's contents read exactly, as integers, for every kind of tensor torch has: what the put-back after a
// failed recovery compares and fingerprints buffers by.
//
// Viewing a tensor's storage as integers is sound only for a dense one (torch crashes on the integer view of a
// quantized tensor). So a quantized tensor is read through its integer representation and its quantisation
// parameters, a sparse one through its indices and values, a nested one through its components, an MKL-DNN one
// through a dense copy, and a subclass that runs its own kernels through the tensors it wraps
// (`__tensor_flatten__`). A plain subclass is read as the tensor it is, without its `__torch_function__`.
// Conjugate and negative views are read as the values they show. What has no bytes to read (a meta tensor, a
// subclass that wraps none) reads as nothing, and so does anything on which torch or a subclass raises.
#pragma once

#include <algorithm>

#include "veltix/native/native.hpp"

namespace veltix::recovery {
namespace py = pybind11;
namespace vn = veltix::native;

class TensorBytes {
public:
    TensorBytes(py::handle torch, py::handle tensor) : torch_(py::reinterpret_borrow<py::object>(torch)) {
        try {
            py::object plain_functions = vn::call(torch_.attr(VN_NAME("_C")).attr(VN_NAME("DisableTorchFunctionSubclass")));
            readable_ = vn::with(vn::call(torch_.attr(VN_NAME("no_grad"))), [&](py::object) {
                return vn::with(plain_functions, [&](py::object) { return read(tensor, 0); });
            });
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            readable_ = false;
        }
        if (!readable_) {
            description_ = py::list();
            parts_ = py::list();
        }
    }

    bool readable() const { return readable_; }

    // The description (dtype, layout, shape, quantisation parameters) and, per part, a hash of its integers and
    // their count; empty when the tensor cannot be read. The hash mixes each element with its position (an
    // injective mix, so one changed element always shows) and sums with wrapping int64 arithmetic, in chunks that
    // bound the temporaries.
    py::object fingerprint() const {
        if (!readable_) return py::object();
        py::list sums;
        py::object int64 = torch_.attr(VN_NAME("int64"));
        constexpr long long kChunk = 1LL << 21;
        vn::with(vn::call(torch_.attr(VN_NAME("no_grad"))), [&](py::object) {
            for (py::handle part : parts_) {
                const long long count = vn::length(part);
                py::object total = py::int_(0);
                for (long long start = 0; start < count; start += kChunk) {
                    const long long stop = std::min(count, start + kChunk);
                    py::object values = vn::call_method_kw(vn::getitem(part, py::slice(start, stop, 1)), VN_NAME("to"),
                                                           {}, {{VN_NAME("dtype"), int64}});
                    py::object positions = vn::call_kw(torch_.attr(VN_NAME("arange")), {py::int_(start), py::int_(stop)},
                                                       {{VN_NAME("dtype"), int64},
                                                        {VN_NAME("device"), values.attr(VN_NAME("device"))}});
                    py::object mixed =
                        values * py::int_(0x5851F42D4C957F2DLL) + positions * py::int_(0x14057B7EF767814FLL);
                    mixed = mixed ^ ((mixed >> py::int_(31)) & py::int_((1LL << 33) - 1));
                    mixed = mixed * py::int_(0x2545F4914F6CDD1DLL);
                    mixed = mixed ^ ((mixed >> py::int_(29)) & py::int_((1LL << 35) - 1));
                    total = total + vn::call_method(vn::call_method(mixed, VN_NAME("sum")), VN_NAME("item"));
                }
                sums.append(py::make_tuple(total, py::int_(count)));
            }
        });
        return py::make_tuple(py::tuple(description_), py::tuple(sums));
    }

    // Whether both tensors were read and hold the same bytes: 0.0 and -0.0, or two NaNs of other payloads, differ.
    bool same_as(const TensorBytes& other) const {
        if (!readable_ || !other.readable_ || !vn::compare(description_, other.description_, Py_EQ)) return false;
        if (py::len(parts_) != py::len(other.parts_)) return false;
        py::object equal = torch_.attr(VN_NAME("equal"));
        for (size_t i = 0; i < py::len(parts_); ++i) {
            py::object mine = parts_[i];
            py::object theirs = vn::call_method(other.parts_[i], VN_NAME("to"), mine.attr(VN_NAME("device")));
            if (!vn::truthy(vn::call(equal, mine, theirs))) return false;
        }
        return true;
    }

private:
    static constexpr int kMaxDepth = 8;  // subclasses wrapping subclasses

    bool is(py::handle value, const char* name) const { return value.is(torch_.attr(py::str(name))); }

    bool read(py::handle tensor, int depth) {
        if (depth > kMaxDepth) return false;
        py::handle type = py::type::handle_of(tensor);
        py::object disabled = torch_.attr(VN_NAME("_C")).attr(VN_NAME("_disabled_torch_dispatch_impl"));
        if (!py::getattr(type, "__torch_dispatch__", py::none()).is(disabled)) {
            // Its storage is not its contents: the tensors it wraps are.
            if (!vn::hasattr(type, VN_NAME("__tensor_flatten__"))) return false;
            description_.append(type);
            py::tuple flat = vn::unpack(vn::call_method(tensor, VN_NAME("__tensor_flatten__")), 2);
            for (py::handle name : flat[0]) {
                py::object inner = py::getattr(tensor, name);
                if (inner.is_none())
                    description_.append(py::none());
                else if (!read(inner, depth + 1))
                    return false;
            }
            return true;
        }
        py::object t = py::reinterpret_borrow<py::object>(tensor);
        if (vn::truthy(t.attr(VN_NAME("is_meta")))) return false;
        py::object layout = t.attr(VN_NAME("layout"));
        description_.append(t.attr(VN_NAME("dtype")));
        description_.append(layout);
        if (is(layout, "strided") && vn::truthy(t.attr(VN_NAME("is_nested")))) {
            py::object components = vn::call_method(t, VN_NAME("unbind"));
            description_.append(py::int_(vn::length(components)));
            for (py::handle component : components)
                if (!read(component, depth + 1)) return false;
            return true;
        }
        description_.append(vn::as_tuple(t.attr(VN_NAME("shape"))));
        if (is(layout, "strided")) {
            if (vn::truthy(t.attr(VN_NAME("is_quantized")))) {
                py::object scheme = vn::call_method(t, VN_NAME("qscheme"));
                description_.append(scheme);
                if (is(scheme, "per_tensor_affine") || is(scheme, "per_tensor_symmetric")) {
                    description_.append(vn::call_method(t, VN_NAME("q_scale")));
                    description_.append(vn::call_method(t, VN_NAME("q_zero_point")));
                } else {
                    description_.append(vn::call_method(t, VN_NAME("q_per_channel_axis")));
                    if (!read(vn::call_method(t, VN_NAME("q_per_channel_scales")), depth + 1) ||
                        !read(vn::call_method(t, VN_NAME("q_per_channel_zero_points")), depth + 1))
                        return false;
                }
                t = vn::call_method(t, VN_NAME("int_repr"));
            }
            add_integers(t);
            return true;
        }
        if (is(layout, "sparse_coo")) {
            description_.append(vn::call_method(t, VN_NAME("is_coalesced")));
            return read(vn::call_method(t, VN_NAME("_indices")), depth + 1) &&
                   read(vn::call_method(t, VN_NAME("_values")), depth + 1);
        }
        const bool by_rows = is(layout, "sparse_csr") || is(layout, "sparse_bsr");
        if (by_rows || is(layout, "sparse_csc") || is(layout, "sparse_bsc")) {
            return read(vn::call_method(t, by_rows ? VN_NAME("crow_indices") : VN_NAME("ccol_indices")), depth + 1) &&
                   read(vn::call_method(t, by_rows ? VN_NAME("col_indices") : VN_NAME("row_indices")), depth + 1) &&
                   read(vn::call_method(t, VN_NAME("values")), depth + 1);
        }
        if (is(layout, "_mkldnn")) return read(vn::call_method(t, VN_NAME("to_dense")), depth + 1);
        return false;
    }

    // A dense tensor's elements as one contiguous row of integers of their size (a complex128 element gives two).
    void add_integers(py::object t) {
        t = vn::call_method(vn::call_method(t, VN_NAME("resolve_conj")), VN_NAME("resolve_neg"));
        t = vn::call_method(vn::call_method(t, VN_NAME("reshape"), py::int_(-1)), VN_NAME("contiguous"));
        const long long size = vn::expect_int(vn::call_method(t, VN_NAME("element_size")), "element size");
        const char* kind = size == 1 ? "uint8" : size == 2 ? "int16" : size == 4 ? "int32" : "int64";
        parts_.append(vn::call_method(t, VN_NAME("view"), torch_.attr(py::str(kind))));
    }

    py::object torch_;
    py::list description_, parts_;
    bool readable_ = false;
};

}  // namespace veltix::recovery
