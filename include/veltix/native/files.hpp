// Writing files and folders whole or not at all.
#pragma once

#include <functional>

#include <pybind11/pybind11.h>

namespace veltix::native {
namespace py = pybind11;

// Writes the file `path` through a temporary file in its folder: `fill(temporary)` (the temporary path, a
// str) creates and writes it, with the permissions any new file gets; it is then flushed to disk and renamed
// over `path` in one step. On failure the temporary file goes and the error passes on: `path` keeps what it
// held before, and a reader never finds a truncated file. Once the rename is done the write counts as done:
// the folder is synced where that can be done (a folder that cannot be read cannot be synced).
//
// A `path` that is a symbolic link (or a chain of them) is written through, as `open` would: the file it
// finally names is replaced, in that file's folder, and the links stay.
//
// Temporaries are named `.<name>.<host>-<pid>.<random>.tmp`, `<name>` shortened where the whole would pass
// the folder's limit on a name; `<host>` tells this machine and process-id namespace, `<pid>` the writing
// process. The first write of a process into a folder removes the temporaries there that a writer of this
// machine left when it was killed: those whose process has gone. Nothing else is touched.
void write_whole(py::handle path, const std::function<void(py::handle)>& fill);

// Writes the folder `path` whole, in the same way: `fill(temporary)` fills a new folder beside it (files and
// folders at any depth), everything in it is flushed to disk, and it then takes `path`'s place in one step.
// A folder already at `path` is exchanged for the new one and then removed, so a reader finds the old folder
// or the new one, never a mix of the two; a file at `path` is refused with FileExistsError. On failure the
// temporary folder goes and `path` is left as it was. Links, names and stale temporaries as above.
void write_whole_folder(py::handle path, const std::function<void(py::handle)>& fill);

// Whether `name` (a file name, str) has the form of the writers' temporaries, whatever process made it.
bool is_temporary_name(py::handle name);

}  // namespace veltix::native
