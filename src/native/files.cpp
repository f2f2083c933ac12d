// Writing files and folders whole or not at all: see files.hpp.
#include "veltix/native/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "veltix/native/helpers.hpp"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace veltix::native {

namespace {

constexpr int kMaxLinks = 40;          // the kernel's own bound on the links followed for one path
constexpr long kDefaultNameMax = 255;  // where a folder does not tell its limit
constexpr std::size_t kHostDigits = 8;
constexpr std::size_t kRandomDigits = 12;
constexpr const char* kSuffix = ".tmp";

// ---------------------------------------------------------------------------------------------
// Paths as the file system takes them (bytes), and errors as Python raises them

std::string encoded(py::handle os, py::handle path) { return py::bytes(os.attr("fsencode")(path)); }
py::object decoded(py::handle os, const std::string& path) { return os.attr("fsdecode")(py::bytes(path)); }

[[noreturn]] void raise_os_error(py::handle os, int error, py::handle filename) {
    // OSError(errno, text, filename) makes the subclass Python would raise (FileExistsError, ...).
    py::object raised = py::module_::import("builtins").attr("OSError")(error, os.attr("strerror")(error), filename);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    throw py::error_already_set();
}

py::object folder_of(py::handle os, py::handle path) {
    py::object folder = os.attr("path").attr("dirname")(path);
    return truthy(folder) ? folder : py::str(".");
}

// The file a chain of symbolic links finally names (the path itself where it is no link). Only the last
// component is followed: the folders on the way resolve as they do for any access.
py::object final_target(py::handle os, py::object path) {
    py::object os_path = os.attr("path");
    const py::object given = path;
    for (int links = 0; truthy(os_path.attr("islink")(path)); ++links) {
        if (links == kMaxLinks) raise_os_error(os, ELOOP, given);
        path = os_path.attr("join")(os_path.attr("dirname")(path), os.attr("readlink")(path));
    }
    return path;
}

void remove_tree_quietly(py::handle path) {
    try {
        py::module_::import("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
    } catch (py::error_already_set&) {
        // Best effort: what stays is a temporary of this process, which a later process removes.
    }
}

// ---------------------------------------------------------------------------------------------
// Temporary names: ".<name>.<host>-<pid>.<random>.tmp"

// Tells the machine and process-id namespace: a process id can only be judged where it was given out.
std::string host_tag() {
    std::string identity;
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) identity += host;
    identity += '\0';
    char ns[128];
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns);
    if (n > 0) identity.append(ns, static_cast<std::size_t>(n));
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : identity) {
        hash ^= c;
        hash *= 16777619u;
    }
    char out[kHostDigits + 1];
    std::snprintf(out, sizeof out, "%08x", static_cast<unsigned>(hash));
    return out;
}

long name_max(py::handle os, py::handle folder) {
    try {
        const long limit = py::cast<long>(os.attr("pathconf")(folder, "PC_NAME_MAX"));
        if (limit > 0) return limit;
    } catch (py::error_already_set&) {
        // The folder does not tell: the common limit.
    }
    return kDefaultNameMax;
}

// A fresh temporary path in `folder` for the entry `name`, within the folder's limit on a name: `name` is
// shortened (between characters) where needed.
py::object temporary_path(py::handle os, py::handle folder, py::handle name) {
    std::string base = encoded(os, name);
    const std::string random = py::str(os.attr("urandom")(kRandomDigits / 2).attr("hex")());
    const std::string tail = "." + host_tag() + "-" + std::to_string(::getpid()) + "." + random + kSuffix;
    const long room = name_max(os, folder) - 1 - static_cast<long>(tail.size());
    if (room < static_cast<long>(base.size())) {
        std::size_t keep = room > 0 ? static_cast<std::size_t>(room) : 0;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;  // a UTF-8 continuation
        base.resize(keep);
    }
    return os.attr("path").attr("join")(folder, decoded(os, "." + base + tail));
}

bool all_of(const std::string& text, const char* allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

struct Writer {
    std::string host;
    long long pid;
};

std::optional<Writer> parse_temporary(const std::string& name) {
    const std::string suffix = kSuffix;
    if (name.size() <= suffix.size() || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    std::string rest = name.substr(0, name.size() - suffix.size());
    std::size_t dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0 || rest.size() - dot - 1 != kRandomDigits ||
        !all_of(rest.substr(dot + 1), "0123456789abcdef"))
        return std::nullopt;
    rest.resize(dot);
    dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    const std::string who = rest.substr(dot + 1);
    if (who.size() <= kHostDigits + 1 || who[kHostDigits] != '-') return std::nullopt;
    const std::string host = who.substr(0, kHostDigits), pid = who.substr(kHostDigits + 1);
    if (!all_of(host, "0123456789abcdef") || !all_of(pid, "0123456789") || pid.size() > 10) return std::nullopt;
    const long long value = std::stoll(pid);
    if (value <= 0 || value > INT_MAX) return std::nullopt;
    return Writer{host, value};
}

// Folders this process has swept (by device and inode): one sweep per folder and process is enough, and a
// writer called once per sample must not list a large folder each time.
std::set<std::pair<dev_t, ino_t>>& swept_folders() {
    static std::set<std::pair<dev_t, ino_t>> folders;
    return folders;
}

// Removes the temporaries in `folder` whose writer ran on this machine and has gone (killed between writing
// and renaming). A process id that still names a process (the writer, or another that got its id) keeps
// its temporaries; so does any name this writer does not make. Errors leave things as they are.
void remove_stale_temporaries(py::handle os, py::handle folder) {
    const std::string path = encoded(os, folder);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !swept_folders().insert({info.st_dev, info.st_ino}).second) return;
    DIR* listing = ::opendir(path.c_str());
    if (listing == nullptr) return;  // a folder that cannot be listed keeps what it holds
    const std::string host = host_tag();
    const pid_t self = ::getpid();
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        const std::optional<Writer> writer = parse_temporary(entry->d_name);
        if (writer && writer->host == host && writer->pid != self &&
            ::kill(static_cast<pid_t>(writer->pid), 0) != 0 && errno == ESRCH)
            stale.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const std::string& name : stale) {
        const std::string entry = path + "/" + name;
        struct stat kind {};
        if (::lstat(entry.c_str(), &kind) != 0) continue;
        if (S_ISREG(kind.st_mode))
            ::unlink(entry.c_str());
        else if (S_ISDIR(kind.st_mode))
            remove_tree_quietly(decoded(os, entry));
    }
}

// ---------------------------------------------------------------------------------------------
// Flushing to disk

void sync_file(py::handle os, py::handle path) {
    const std::string file = encoded(os, path);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        raise_os_error(os, error, path);
    }
    ::close(fd);
}

// A folder's own entries to disk where the folder can be opened: one that cannot be read cannot be synced,
// and that does not undo what was written into it.
void sync_folder_quietly(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

thread_local int tree_error = 0;
thread_local std::string tree_error_path;

int sync_entry(const char* path, const struct stat* info, int type, struct FTW*) {
    if (type == FTW_DP) {
        sync_folder_quietly(path);
        return 0;
    }
    if (type != FTW_F || !S_ISREG(info->st_mode)) return 0;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fsync(fd) != 0) {
        tree_error = errno;
        tree_error_path = path;
        if (fd >= 0) ::close(fd);
        return 1;
    }
    ::close(fd);
    return 0;
}

// Every file and folder under `root` to disk (links are not followed).
void sync_tree(py::handle os, py::handle root) {
    const std::string path = encoded(os, root);
    tree_error = 0;
    if (::nftw(path.c_str(), sync_entry, 16, FTW_PHYS | FTW_DEPTH) != 0)
        raise_os_error(os, tree_error != 0 ? tree_error : errno, decoded(os, tree_error != 0 ? tree_error_path : path));
}

// `staging` takes the place of the folder `target` in one step: renamed onto it where nothing or an empty
// folder is there, exchanged with it otherwise. Returns where the old folder now is, to be removed.
std::optional<std::string> place_folder(py::handle os, py::handle staging, py::handle target) {
    const std::string from = encoded(os, staging), to = encoded(os, target);
    if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
    int error = errno;
    if (error != ENOTEMPTY && error != EEXIST) raise_os_error(os, error, target);
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) return from;
    error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) raise_os_error(os, error, target);
#endif
    // A file system without the exchange: the old folder steps aside for the time of one rename.
    const std::string aside =
        encoded(os, temporary_path(os, folder_of(os, target), os.attr("path").attr("basename")(target)));
    if (::rename(to.c_str(), aside.c_str()) != 0) raise_os_error(os, errno, target);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = errno;
        ::rename(aside.c_str(), to.c_str());
        raise_os_error(os, error, target);
    }
    return aside;
}

}  // namespace

void write_whole(py::handle path, const std::function<void(py::handle)>& fill) {
    py::object os = py::module_::import("os");
    py::object target = final_target(os, os.attr("fsdecode")(path));
    py::object folder = folder_of(os, target);
    remove_stale_temporaries(os, folder);
    py::object temporary = temporary_path(os, folder, os.attr("path").attr("basename")(target));
    try {
        fill(temporary);
        sync_file(os, temporary);
        os.attr("replace")(temporary, target);
    } catch (...) {
        try {
            os.attr("remove")(temporary);
        } catch (py::error_already_set&) {
            // Never made, or already gone: the error that matters is the one in flight.
        }
        throw;
    }
    sync_folder_quietly(encoded(os, folder));
}

void write_whole_folder(py::handle path, const std::function<void(py::handle)>& fill) {
    py::object os = py::module_::import("os");
    std::string given = encoded(os, os.attr("fsdecode")(path));
    while (given.size() > 1 && given.back() == '/') given.pop_back();  // "run/trial_2/" names "run/trial_2"
    py::object target = final_target(os, decoded(os, given));
    py::object folder = folder_of(os, target);
    remove_stale_temporaries(os, folder);
    struct stat info {};
    if (::lstat(encoded(os, target).c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) raise_os_error(os, EEXIST, target);

    py::object staging = temporary_path(os, folder, os.attr("path").attr("basename")(target));
    os.attr("mkdir")(staging);
    std::optional<std::string> old;
    try {
        fill(staging);
        sync_tree(os, staging);
        old = place_folder(os, staging, target);
    } catch (...) {
        remove_tree_quietly(staging);
        throw;
    }
    sync_folder_quietly(encoded(os, folder));
    if (old) remove_tree_quietly(decoded(os, *old));
}

bool is_temporary_name(py::handle name) {
    return parse_temporary(encoded(py::module_::import("os"), name)).has_value();
}

}  // namespace veltix::native
