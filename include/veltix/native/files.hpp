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
// the folder's limit on a name; `<host>` tells this machine (its host name and current boot id, or machine
// id where the boot id cannot be read) and process-id namespace, `<pid>` the writing process. The first write
// of a process into a folder sweeps what a writer of this machine left there when it was killed (its process
// has gone): temporaries are removed, old folders set aside are settled (see `write_whole_folder`). Nothing
// else is touched. What comes from another process-id namespace (a container that has since exited) or from
// before the machine last started is never swept: its process ids cannot be judged here, and leaving it is
// the safe side.
void write_whole(py::handle path, const std::function<void(py::handle)>& fill);

// Writes the folder `path` whole, in the same way: `fill(temporary)` fills a new folder beside it (files and
// folders at any depth), everything in it is flushed to disk, and it then takes `path`'s place in one step.
// A folder already at `path` is exchanged for the new one and then removed, so a reader finds the old folder
// or the new one, never a mix of the two; a file at `path` is refused with FileExistsError. On failure the
// temporary folder goes and `path` is left as it was. Links, names and stale temporaries as above.
//
// Where the file system cannot exchange two folders (NFS, CIFS, many FUSE file systems), the old folder
// first moves, under its own name, into a set-aside folder `.<name>.<host>-<pid>.<sequence>.<random>.old`,
// and the new one is renamed in; a reader between the two renames finds nothing at `path`, never a mix.
// `<sequence>` is one past that of every set-aside folder of `path` the writer finds, so that of two, the
// higher holds the folder that stood at `path` later. One writer of `path` at a time goes this way: a writer
// that finds another of this machine at work on `path` (about to set the old folder aside, or between its two
// renames), or one whose gap another writer's folder filled meanwhile, raises OSError(EBUSY, "Another writer
// is replacing this folder", path); its temporary and set-aside folders go (in the second case the old
// folder too, since a newer one stands at `path`), and `path` holds what the other writer left there.
// A writer killed between its renames leaves no folder at `path`. The next sweep puts back the folder set
// aside last, unless a live writer of this machine has a set-aside folder of `path`; the other set-aside
// folders of killed writers are removed once a folder stands at `path` again, by a sweep or by the next
// writer that sets `path` aside (first renamed to a temporary, so that a removal cut short is never put
// back). So after any kill, and the next write into that folder, `path` holds the folder that stood there
// last or a new one, whole; a temporary folder, which may be half filled, is never put in place. What
// writers of another machine left is neither settled nor waited for. A machine that stops between the two
// renames (a power cut) leaves the old folder whole in its set-aside folder, which is not swept after the
// restart (see above): moving `<set-aside folder>/<name>` back to `path` restores it.
//
// For tests, the environment variable VELTIX_FILES_TEST_HOOK (read once per process; never set in use) holds
// comma-separated words: `no-exchange` makes the exchange report EINVAL, as on those file systems;
// `kill-at=STEP` makes the process kill itself (SIGKILL) at a step of this writer, and `stop-at=STEP` stop
// itself (SIGSTOP) there until it is continued: `filled` (the new folder filled and flushed), `exchanged`
// (folders exchanged, the old not yet removed), `reserved` (the set-aside folder made, still empty), `aside`
// (the old folder set aside, the new not yet in), `placed` (the new folder in, the set-aside folder not yet
// renamed for removal), `discarding` (a set-aside folder renamed for removal, not yet removed).
void write_whole_folder(py::handle path, const std::function<void(py::handle)>& fill);

// Settles now what writers of this machine left in `folder` when they were killed, as the first write of a
// process into a folder does (see `write_whole`), even where this process has written there before: for a
// folder that nobody writes into again.
void settle_folder(py::handle folder);

// Whether `name` (a file name, str) has the form of the writers' temporaries or set-aside folders, whatever
// process made it.
bool is_temporary_name(py::handle name);

}  // namespace veltix::native
