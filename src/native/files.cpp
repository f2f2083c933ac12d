// Writing files whole or not at all: see files.hpp.
#include "veltix/native/files.hpp"

#include <string>

#include "veltix/native/helpers.hpp"

namespace veltix::native {

namespace {

void fsync_path(py::handle os, py::handle path) {
    py::object fd = os.attr("open")(path, os.attr("O_RDONLY"));
    try {
        os.attr("fsync")(fd);
    } catch (...) {
        os.attr("close")(fd);
        throw;
    }
    os.attr("close")(fd);
}

}  // namespace

void write_whole(py::handle path, const std::function<void(py::handle)>& fill) {
    py::object os = py::module_::import("os");
    py::object os_path = os.attr("path");
    py::object folder = os_path.attr("dirname")(path);
    if (!truthy(folder)) folder = py::str(".");
    const std::string name = "." + str_of(os_path.attr("basename")(path)) + "." +
                             str_of(os.attr("urandom")(6).attr("hex")()) + ".tmp";
    py::object temporary = os_path.attr("join")(folder, py::str(name));
    try {
        fill(temporary);
        fsync_path(os, temporary);
        os.attr("replace")(temporary, path);
    } catch (...) {
        try {
            os.attr("remove")(temporary);
        } catch (py::error_already_set&) {
            // Never made, or already gone: the error that matters is the one in flight.
        }
        throw;
    }
    fsync_path(os, folder);
}

}  // namespace veltix::native
