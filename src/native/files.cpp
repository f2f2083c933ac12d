// Writing files and folders whole or not at all: see files.hpp.
#include "veltix/native/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "veltix/native/helpers.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace veltix::native {

namespace {

constexpr int kMaxLinks = 40;          // the kernel's own bound on the links followed for one path
constexpr long kDefaultNameMax = 255;  // where a folder does not tell its limit
constexpr std::size_t kHostDigits = 8;
constexpr std::size_t kRandomDigits = 12;
constexpr std::size_t kSequenceDigits = 18;  // well within an unsigned 64-bit number
constexpr const char* kSuffix = ".tmp";       // a file or folder being written, or one on its way out
constexpr const char* kAsideSuffix = ".old";  // holds an old folder set aside, whole, under its own name
constexpr const char* kTestHook = "VELTIX_FILES_TEST_HOOK";
constexpr const char* kBusy = "Another writer is replacing this folder";

// ---------------------------------------------------------------------------------------------
// The test hook (files.hpp): read once per process, so that a forked child reads its own environment.

struct TestHook {
    bool no_exchange = false;
    std::string kill_at;
    std::string stop_at;
};

const TestHook& test_hook() {
    static pid_t read_in = 0;
    static TestHook hook;
    if (read_in != ::getpid()) {
        read_in = ::getpid();
        hook = TestHook{};
        const char* value = std::getenv(kTestHook);
        std::string words = value != nullptr ? value : "";
        for (std::size_t start = 0; start < words.size();) {
            std::size_t end = words.find(',', start);
            if (end == std::string::npos) end = words.size();
            const std::string word = words.substr(start, end - start);
            if (word == "no-exchange") hook.no_exchange = true;
            if (word.rfind("kill-at=", 0) == 0) hook.kill_at = word.substr(std::strlen("kill-at="));
            if (word.rfind("stop-at=", 0) == 0) hook.stop_at = word.substr(std::strlen("stop-at="));
            start = end + 1;
        }
    }
    return hook;
}

// A named step of the folder writer: where the test hook asks, the process dies here as if killed, or stops
// (SIGSTOP) until it is continued, so that a test can run another writer at exactly this point.
void reached(const char* step) {
    if (test_hook().kill_at == step) ::kill(::getpid(), SIGKILL);
    if (test_hook().stop_at == step) ::kill(::getpid(), SIGSTOP);
}

// ---------------------------------------------------------------------------------------------
// Paths as the file system takes them (bytes), and errors as Python raises them

std::string encoded(py::handle os, py::handle path) { return py::bytes(os.attr("fsencode")(path)); }
py::object decoded(py::handle os, const std::string& path) { return os.attr("fsdecode")(py::bytes(path)); }

[[noreturn]] void raise_os_error(py::handle os, int error, py::handle filename, const char* text = nullptr) {
    // OSError(errno, text, filename) makes the subclass Python would raise (FileExistsError, ...).
    py::object message = text != nullptr ? py::str(text) : os.attr("strerror")(error);
    py::object raised = py::module_::import("builtins").attr("OSError")(error, message, filename);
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
// Temporary names: ".<name>.<host>-<pid>.<random>.tmp"; set-aside folders
// ".<name>.<host>-<pid>.<sequence>.<random>.old" (earlier versions: without the sequence)

// The first line of a small system file ("" where it cannot be read).
std::string first_line(const char* path) {
    std::string line;
    if (FILE* file = std::fopen(path, "re")) {
        char buffer[128];
        if (std::fgets(buffer, sizeof buffer, file) != nullptr) line = buffer;
        std::fclose(file);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Tells the machine, its boot and the process-id namespace: a process id can only be judged where it was
// given out. The namespace's inode alone is the same on every machine, and host names repeat; the kernel's
// boot id tells two machines apart (the machine id stands in where it cannot be read).
std::string host_tag() {
    std::string identity;
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) identity += host;
    identity += '\0';
    char ns[128];
    const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns);
    if (n > 0) identity.append(ns, static_cast<std::size_t>(n));
    identity += '\0';
    std::string machine = first_line("/proc/sys/kernel/random/boot_id");
    identity += machine.empty() ? first_line("/etc/machine-id") : machine;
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

// `name` (bytes) cut, between characters, to what a temporary name with a tail of `tail` bytes leaves of a
// folder's limit on a name.
std::string shortened(std::string name, long limit, std::size_t tail) {
    const long room = limit - 1 - static_cast<long>(tail);
    if (room < static_cast<long>(name.size())) {
        std::size_t keep = room > 0 ? static_cast<std::size_t>(room) : 0;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;  // a UTF-8 continuation
        name.resize(keep);
    }
    return name;
}

// A fresh temporary path in `folder` for the entry `name`, within the folder's limit on a name; a set-aside
// folder's name also carries its `sequence`.
py::object temporary_path(py::handle os, py::handle folder, py::handle name, const char* suffix = kSuffix,
                          unsigned long long sequence = 0) {
    const std::string random = py::str(os.attr("urandom")(kRandomDigits / 2).attr("hex")());
    const std::string tail = "." + host_tag() + "-" + std::to_string(::getpid()) +
                             (sequence != 0 ? "." + std::to_string(sequence) : "") + "." + random + suffix;
    const std::string base = shortened(encoded(os, name), name_max(os, folder), tail.size());
    return os.attr("path").attr("join")(folder, decoded(os, "." + base + tail));
}

bool all_of(const std::string& text, const char* allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

struct Writer {
    std::string base;  // the name the temporary was made for, perhaps shortened
    std::string host;
    long long pid;
    bool aside;                    // a folder holding an old folder set aside (else a temporary file or folder)
    unsigned long long sequence;  // of a set-aside folder: its place among those of one target (0: not recorded)
};

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::optional<Writer> parse_temporary(const std::string& name) {
    const bool aside = ends_with(name, kAsideSuffix);
    if (name.empty() || name[0] != '.' || !(aside || ends_with(name, kSuffix))) return std::nullopt;
    static_assert(sizeof ".tmp" == sizeof ".old", "both suffixes take the same room");
    std::string rest = name.substr(0, name.size() - std::strlen(kSuffix));
    std::size_t dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0 || rest.size() - dot - 1 != kRandomDigits ||
        !all_of(rest.substr(dot + 1), "0123456789abcdef"))
        return std::nullopt;
    rest.resize(dot);
    dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    unsigned long long sequence = 0;  // absent from the names of earlier versions
    if (aside && all_of(rest.substr(dot + 1), "0123456789") && rest.size() - dot - 1 <= kSequenceDigits) {
        sequence = std::stoull(rest.substr(dot + 1));
        rest.resize(dot);
        dot = rest.rfind('.');
        if (dot == std::string::npos || dot == 0) return std::nullopt;
    }
    const std::string who = rest.substr(dot + 1);
    if (who.size() <= kHostDigits + 1 || who[kHostDigits] != '-') return std::nullopt;
    const std::string host = who.substr(0, kHostDigits), pid = who.substr(kHostDigits + 1);
    if (!all_of(host, "0123456789abcdef") || !all_of(pid, "0123456789") || pid.size() > 10) return std::nullopt;
    const long long value = std::stoll(pid);
    if (value <= 0 || value > INT_MAX) return std::nullopt;
    return Writer{rest.substr(1, dot - 1), host, value, aside, sequence};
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

// ---------------------------------------------------------------------------------------------
// Old folders set aside, and the sweep

// The names in a folder (without "." and ".."); nullopt where it cannot be listed.
std::optional<std::vector<std::string>> names_in(const std::string& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(listing);
    return names;
}

// `from` renamed to `to` where nothing is at `to` (a rename would replace an empty folder there).
bool rename_if_free(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
#endif
    struct stat info {};
    return ::lstat(to.c_str(), &info) != 0 && errno == ENOENT && ::rename(from.c_str(), to.c_str()) == 0;
}

// The set-aside folder `holder` in `folder` (bytes), which holds the old `name`, goes: first renamed to a
// temporary of this process, so that a kill during the removal leaves a temporary to sweep, never a part of
// the old folder that a sweep would put back.
void discard_set_aside(py::handle os, py::handle folder, const std::string& holder, const std::string& name) {
    const py::object doomed = temporary_path(os, folder, decoded(os, name));
    if (::rename(holder.c_str(), encoded(os, doomed).c_str()) != 0) return;  // still whole: a later sweep settles it
    reached("discarding");
    remove_tree_quietly(doomed);
}

// How a writer's process stands, as this machine can judge it.
enum class Standing {
    foreign,  // of another machine, boot or process-id namespace: its process id cannot be judged here
    live,     // its process id names a process (the writer, another thread of this one, or one that got its id)
    gone,
};

Standing standing_of(const Writer& writer, const std::string& host) {
    if (writer.host != host) return Standing::foreign;
    if (writer.pid == ::getpid()) return Standing::live;
    return ::kill(static_cast<pid_t>(writer.pid), 0) != 0 && errno == ESRCH ? Standing::gone : Standing::live;
}

// What stands at a path.
enum class Entry { none, folder, other };

Entry entry_at(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? Entry::none : Entry::other;
    return S_ISDIR(info.st_mode) ? Entry::folder : Entry::other;
}

// The names in a set-aside folder; nullopt where it is no folder (a link is never followed) or cannot be read.
std::optional<std::vector<std::string>> inside_of(const std::string& holder) {
    if (entry_at(holder) != Entry::folder) return std::nullopt;
    return names_in(holder);
}

// What a set-aside folder holds: nothing yet, the old folder `name` alone, or anything else (or it cannot
// be read); `gone` where it went since it was listed.
enum class Holds { gone, nothing, old_folder, other };

Holds holds(const std::string& holder, const std::string& name) {
    const Entry entry = entry_at(holder);
    if (entry != Entry::folder) return entry == Entry::none ? Holds::gone : Holds::other;
    const std::optional<std::vector<std::string>> inside = names_in(holder);
    if (!inside) return errno == ENOENT ? Holds::gone : Holds::other;
    if (inside->size() > 1) return Holds::other;
    if (inside->empty()) return Holds::nothing;
    return inside->front() == name ? Holds::old_folder : Holds::other;
}

struct SetAside {
    std::string name;  // its entry in the folder
    Writer writer;
};

// The set-aside folders in `names` made for the entry `target` (bytes) of a folder whose limit on a name is
// `limit`, whatever their writer.
std::vector<SetAside> set_asides_of(const std::vector<std::string>& names, const std::string& target, long limit) {
    std::vector<SetAside> found;
    for (const std::string& name : names) {
        std::optional<Writer> writer = parse_temporary(name);
        if (writer && writer->aside && shortened(target, limit, name.size() - 1 - writer->base.size()) == writer->base)
            found.push_back({name, std::move(*writer)});
    }
    return found;
}

// When the folder `path` last changed, in nanoseconds (for a set-aside folder: when the old folder came in).
long long changed_at(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

// What `settle` saw of one target's set-aside folders.
struct Settled {
    bool listed = false;          // the folder could be listed
    bool in_use = false;          // a live writer is about to set the old folder aside, or between its renames
    unsigned long long last = 0;  // the highest sequence among them
    std::set<std::string> seen;   // their names
};

// Settles the set-aside folders of the entry `name` (bytes) in `folder` whose writers have gone, and tells
// what stands in the way of a writer of it.
//
// Each writer numbers its set-aside folder one past those of the target that it finds, and a writer stands
// back while another is at work on the target; of two set-aside folders, the higher number (where that ties,
// for names of earlier versions: the later change) holds the folder that was at the target last. Where
// nothing stands at the target and no live writer has a set-aside folder of it, the folder set aside last is
// put back; every other set-aside folder of a gone writer is removed once a folder stands at the target.
// An empty one (its writer died before setting anything aside) goes; odd ones are left alone.
Settled settle(py::handle os, py::handle folder, const std::string& name) {
    const std::string path = encoded(os, folder), target = path + "/" + name;
    // Looked at before the listing: a writer makes its set-aside folder before the target goes, so a listing
    // after a look that found nothing shows the set-aside folder of any live writer in its gap.
    const Entry before = entry_at(target);
    const std::optional<std::vector<std::string>> names = names_in(path);
    Settled settled;
    if (!names) return settled;
    settled.listed = true;
    const std::string host = host_tag();
    bool live = false, live_holding = false;
    std::vector<std::pair<SetAside, long long>> gone;  // holding the old folder, with their last change
    for (SetAside& aside : set_asides_of(*names, name, name_max(os, folder))) {
        settled.seen.insert(aside.name);
        settled.last = std::max(settled.last, aside.writer.sequence);
        const Standing standing = standing_of(aside.writer, host);
        if (standing == Standing::foreign) continue;
        const std::string holder = path + "/" + aside.name;
        const Holds held = holds(holder, name);
        if (held == Holds::gone) continue;
        if (standing == Standing::live) {
            live = true;
            if (held == Holds::old_folder)
                live_holding = true;  // done with the target if a folder stands there now (looked at below)
            else
                settled.in_use = true;  // about to set the old folder aside, as far as can be told
        } else if (held == Holds::nothing) {
            ::rmdir(holder.c_str());
        } else if (held == Holds::old_folder) {
            gone.emplace_back(std::move(aside), changed_at(holder));
        }
    }
    // A live writer holding the old folder whose new one is not in is between its renames.
    if (live_holding && entry_at(target) != Entry::folder) settled.in_use = true;
    if (gone.empty() || before == Entry::other) return settled;
    std::sort(gone.begin(), gone.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.writer.sequence, a.second, a.first.name) <
               std::tie(b.first.writer.sequence, b.second, b.first.name);
    });
    if (before == Entry::none) {
        if (live) return settled;  // never fill the gap of a live writer
        const std::string newest = path + "/" + gone.back().first.name;
        if (rename_if_free(newest + "/" + name, target)) {
            ::rmdir(newest.c_str());
            sync_folder_quietly(path);
            gone.pop_back();
        } else if (entry_at(target) != Entry::folder) {
            return settled;  // not put back, and nothing else came: they all stay whole
        }
    }
    for (const auto& [aside, changed] : gone) discard_set_aside(os, folder, path + "/" + aside.name, name);
    return settled;
}

// Folders this process has swept (by device and inode): one sweep per folder and process is enough, and a
// writer called once per sample must not list a large folder each time. A forked process starts afresh: what
// its parent swept may have been left since by a writer that died.
std::set<std::pair<dev_t, ino_t>>& swept_folders() {
    static pid_t owner = 0;
    static std::set<std::pair<dev_t, ino_t>> folders;
    if (owner != ::getpid()) {
        owner = ::getpid();
        folders.clear();
    }
    return folders;
}

// Settles what writers of this machine left in `folder` when they were killed (their process has gone):
// old folders set aside first (see `settle`), then temporaries, which are removed: a staging folder may be
// half filled and is never put in place. A process id that still names a process (the writer, or another
// that got its id) keeps its temporaries; so does any name this writer does not make. Errors leave things as
// they are. `again`: even where this process has swept the folder before.
void remove_stale_temporaries(py::handle os, py::handle folder, bool again = false) {
    const std::string path = encoded(os, folder);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || (!swept_folders().insert({info.st_dev, info.st_ino}).second && !again))
        return;
    const std::optional<std::vector<std::string>> names = names_in(path);
    if (!names) return;  // a folder that cannot be listed keeps what it holds
    const std::string host = host_tag();
    std::vector<std::string> stale;
    std::set<std::string> targets;  // of set-aside folders whose writers have gone
    for (const std::string& name : *names) {
        const std::optional<Writer> writer = parse_temporary(name);
        if (!writer || standing_of(*writer, host) != Standing::gone) continue;
        if (!writer->aside) {
            stale.push_back(name);
        } else if (const auto inside = inside_of(path + "/" + name); inside && inside->size() == 1) {
            targets.insert(inside->front());
        } else if (inside && inside->empty()) {
            ::rmdir((path + "/" + name).c_str());
        }
    }
    for (const std::string& target : targets) settle(os, folder, target);
    for (const std::string& name : stale) {
        const std::string entry = path + "/" + name;
        if (::lstat(entry.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode))
            ::unlink(entry.c_str());
        else if (S_ISDIR(info.st_mode))
            remove_tree_quietly(decoded(os, entry));
    }
}

// Where the old folder went when a new one took its place.
struct Replaced {
    std::string path;
    bool aside;  // in a set-aside folder (`path`), under its own name; else `path` is the old folder itself
};

[[noreturn]] void raise_busy(py::handle os, py::handle target) { raise_os_error(os, EBUSY, target, kBusy); }

// Whether a set-aside folder of `name` other than `own` and those `seen` before is in `folder` (bytes).
bool another_set_aside(py::handle os, py::handle folder, const std::string& name, const std::string& own,
                       const std::set<std::string>& seen) {
    const std::optional<std::vector<std::string>> names = names_in(encoded(os, folder));
    if (!names) return false;
    for (const SetAside& aside : set_asides_of(*names, name, name_max(os, folder)))
        if (aside.name != own && seen.count(aside.name) == 0) return true;
    return false;
}

// Without the exchange: the old folder `to` steps aside for the time of one rename, into a folder of its own
// whose name tells the sweep that it holds a whole folder, and `from` is renamed in. Should this process die
// before the new folder is in, the next sweep puts the old one back. One writer of a target at a time: one
// that finds another at work stands back with EBUSY before changing anything, and one whose gap another
// writer's folder filled gives way to it (its own old folder, no longer the latest, goes).
std::optional<Replaced> set_aside_and_place(py::handle os, py::handle staging, py::handle target) {
    const std::string from = encoded(os, staging), to = encoded(os, target);
    const py::object folder = folder_of(os, target), base = os.attr("path").attr("basename")(target);
    const std::string name = encoded(os, base);
    const Settled found = settle(os, folder, name);
    if (found.in_use) raise_busy(os, target);
    const std::string holder = encoded(os, temporary_path(os, folder, base, kAsideSuffix, found.last + 1));
    const std::string own = holder.substr(holder.rfind('/') + 1), kept = holder + "/" + name;
    if (::mkdir(holder.c_str(), 0777) != 0) raise_os_error(os, errno, target);
    reached("reserved");
    // Another writer that made its set-aside folder meanwhile may not have seen ours: both stand back rather
    // than both go on.
    if (found.listed && another_set_aside(os, folder, name, own, found.seen)) {
        ::rmdir(holder.c_str());
        raise_busy(os, target);
    }
    if (::rename(to.c_str(), kept.c_str()) != 0) {
        const int error = errno;
        ::rmdir(holder.c_str());
        if (error != ENOENT) raise_os_error(os, error, target);
        // The old folder went meanwhile (removed, not set aside: that writer would have been seen): the place
        // is free, unless a folder came since.
        if (rename_if_free(from, to)) return std::nullopt;
        if (entry_at(to) != Entry::none) raise_busy(os, target);
        raise_os_error(os, error, target);
    }
    reached("aside");
    if (::rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        if (error == ENOTEMPTY || error == EEXIST) {  // another writer's folder is in: ours gives way
            discard_set_aside(os, folder, holder, name);
            raise_busy(os, target);
        }
        if (::rename(kept.c_str(), to.c_str()) == 0) ::rmdir(holder.c_str());  // else the sweep puts it back
        raise_os_error(os, error, target);
    }
    reached("placed");
    return Replaced{holder, true};
}

// `staging` takes the place of the folder `target` in one step: renamed onto it where nothing or an empty
// folder is there, exchanged with it otherwise. Returns where the old folder now is, to be removed.
std::optional<Replaced> place_folder(py::handle os, py::handle staging, py::handle target) {
    const std::string from = encoded(os, staging), to = encoded(os, target);
    if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
    int error = errno;
    if (error != ENOTEMPTY && error != EEXIST) raise_os_error(os, error, target);
#ifdef SYS_renameat2
    if (!test_hook().no_exchange) {  // the hook stands for a file system that reports EINVAL here
        if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
            reached("exchanged");
            return Replaced{from, false};
        }
        error = errno;
        if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) raise_os_error(os, error, target);
    }
#endif
    return set_aside_and_place(os, staging, target);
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
    std::optional<Replaced> old;
    try {
        fill(staging);
        sync_tree(os, staging);
        reached("filled");
        old = place_folder(os, staging, target);
    } catch (...) {
        remove_tree_quietly(staging);
        throw;
    }
    sync_folder_quietly(encoded(os, folder));
    if (old && old->aside)
        discard_set_aside(os, folder, old->path, encoded(os, os.attr("path").attr("basename")(target)));
    else if (old)
        remove_tree_quietly(decoded(os, old->path));
}

void settle_folder(py::handle folder) {
    py::object os = py::module_::import("os");
    remove_stale_temporaries(os, os.attr("fsdecode")(folder), true);
}

bool is_temporary_name(py::handle name) {
    return parse_temporary(encoded(py::module_::import("os"), name)).has_value();
}

}  // namespace veltix::native
