// Writing files whole or not at all.
#pragma once

#include <functional>

#include <pybind11/pybind11.h>

namespace veltix::native {
namespace py = pybind11;

// Writes the file `path` through a temporary file in its folder: `fill(temporary)` (the temporary path, a
// str) creates and writes it, with the permissions any new file gets; it is then flushed to disk and renamed
// over `path` in one step, and the folder is synced. On failure the temporary file goes and the error passes
// on: `path` keeps what it held before, and a reader never finds a truncated file.
void write_whole(py::handle path, const std::function<void(py::handle)>& fill);

}  // namespace veltix::native
