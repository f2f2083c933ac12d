"""The toolkit's whole-or-nothing file writer (`vn::write_whole`), reached through the search agent, which
hands it a Python fill: links, long names, folders that cannot be listed, and temporaries left by a writer
that was killed (at each step of a folder write, on file systems with and without the folder exchange)."""

import ctypes
import errno
import os
import shutil
import signal
import tempfile
import uuid

import pytest

from veltix.tuning_agent.agent_search_tools import _save_config_atomically
from veltix.tuning_agent.agent_search_tools import _write_atomically as write_whole

NOBODY = 65534
TEST_HOOK = "VELTIX_FILES_TEST_HOOK"


def writing(text, seen=None):
    """A fill that writes `text` into the temporary file, noting the temporary's path in `seen`."""

    def fill(temporary):
        if seen is not None:
            seen.append(temporary)
        with open(temporary, "w") as file:
            file.write(text)

    return fill


def read(path):
    with open(path) as file:
        return file.read()


@pytest.mark.parametrize("layout", ["relative", "absolute, another folder", "chain of two", "dangling"])
def test_a_link_is_written_through_and_stays(tmp_path, layout):
    other = tmp_path / "elsewhere"
    other.mkdir()
    final = {"relative": tmp_path / "data.json", "absolute, another folder": other / "data.json",
             "chain of two": other / "data.json", "dangling": other / "new.json"}[layout]
    if layout != "dangling":
        final.write_text("old")
    link = tmp_path / "link.json"
    if layout == "chain of two":
        os.symlink(final, tmp_path / "middle.json")
        os.symlink("middle.json", link)
    else:
        os.symlink(os.path.relpath(final, tmp_path) if layout == "relative" else final, link)
    before = {p: os.readlink(p) for p in tmp_path.iterdir() if p.is_symlink()}

    seen = []
    write_whole(str(link), writing("new", seen))
    assert read(final) == "new" and final.is_file() and not final.is_symlink()
    assert {p: os.readlink(p) for p in tmp_path.iterdir() if p.is_symlink()} == before
    # the temporary sat beside the file it replaced (a rename cannot cross file systems)
    assert os.path.dirname(seen[0]) == str(final.parent)
    assert sorted(os.listdir(other)) == (["data.json"] if final.parent == other and layout != "dangling"
                                         else ["new.json"] if layout == "dangling" else [])


class Saves:
    """Stands for a configuration: `save_to_json` writes a file and a subfolder (with `die_half_way`, the
    process is killed between the two)."""

    def __init__(self, text, die_half_way=False):
        self.text = text
        self.die_half_way = die_half_way

    def save_to_json(self, folder):
        os.mkdir(os.path.join(folder, "tokenizer"))
        for name in ("smash_config.json", "tokenizer/vocab.json"):
            with open(os.path.join(folder, name), "w") as file:
                file.write(self.text)
            if self.die_half_way:
                os.kill(os.getpid(), signal.SIGKILL)


def saved_text(folder):
    """What a saved configuration folder holds, checked whole."""
    assert sorted(os.listdir(folder)) == ["smash_config.json", "tokenizer"]
    assert os.listdir(os.path.join(folder, "tokenizer")) == ["vocab.json"]
    text = read(os.path.join(folder, "smash_config.json"))
    assert read(os.path.join(folder, "tokenizer", "vocab.json")) == text
    return text


def test_the_folder_writer_on_links_files_and_missing_parents(tmp_path):
    # missing parents are made; the folder itself appears whole
    _save_config_atomically(Saves("1"), str(tmp_path / "run" / "best_config") + "/")
    assert read(tmp_path / "run" / "best_config" / "tokenizer" / "vocab.json") == "1"
    # a link to a folder elsewhere: that folder is replaced, the link stays
    os.symlink(tmp_path / "run" / "best_config", tmp_path / "linked")
    _save_config_atomically(Saves("2"), str(tmp_path / "linked"))
    assert os.path.islink(tmp_path / "linked") and read(tmp_path / "run" / "best_config" / "smash_config.json") == "2"
    assert sorted(os.listdir(tmp_path)) == ["linked", "run"] and os.listdir(tmp_path / "run") == ["best_config"]
    # a file where the folder should be is refused and kept
    (tmp_path / "file").write_text("mine")
    with pytest.raises(FileExistsError):
        _save_config_atomically(Saves("3"), str(tmp_path / "file"))
    assert read(tmp_path / "file") == "mine" and sorted(os.listdir(tmp_path)) == ["file", "linked", "run"]


def test_a_link_loop_is_refused_and_nothing_written(tmp_path):
    os.symlink("b", tmp_path / "a")
    os.symlink("a", tmp_path / "b")
    with pytest.raises(OSError) as raised:
        write_whole(str(tmp_path / "a"), writing("x"))
    assert raised.value.errno == errno.ELOOP
    assert sorted(os.listdir(tmp_path)) == ["a", "b"]


@pytest.mark.parametrize("name", ["n" * 250, "n" * 255, "é" * 127, "é" * 100 + "n" * 55])
def test_long_names_within_the_limit_are_written(tmp_path, name):
    seen = []
    write_whole(str(tmp_path / name), writing("ok", seen))
    assert read(tmp_path / name) == "ok" and os.listdir(tmp_path) == [name]
    temporary = os.fsencode(os.path.basename(seen[0]))
    assert len(temporary) <= os.pathconf(tmp_path, "PC_NAME_MAX")
    os.fsdecode(temporary).encode("utf-8")  # cut between characters, never inside one


def run_as_nobody(task):
    """Runs `task()` in a forked child without root's rights over files; returns what it raised (or
    None). A test that cannot drop the rights skips."""
    if os.geteuid() != 0:
        task()
        return None
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report, never return into pytest
        status = b""
        try:
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            task()
        except BaseException as error:  # noqa: BLE001 - handed to the parent as text
            status = f"{type(error).__name__}: {error}".encode()
        os.write(write_end, status or b"ok")
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        status = pipe.read().decode()
    os.waitpid(pid, 0)
    if status.startswith("Skipped"):
        pytest.skip("permissions are not enforced for this user")
    return None if status == "ok" else status


@pytest.fixture
def folder_of_nobody(tmp_path):
    """A folder for the unprivileged user: under root, one it owns in a place it can reach."""
    if os.geteuid() == 0:
        folder = tempfile.mkdtemp(prefix="veltix-files-")
        os.chown(folder, NOBODY, NOBODY)
    else:
        folder = str(tmp_path / "own")
        os.mkdir(folder)
    try:
        yield folder
    finally:
        os.chmod(folder, 0o700)
        shutil.rmtree(folder)


def test_a_folder_that_cannot_be_listed_still_takes_the_file(folder_of_nobody):
    folder = folder_of_nobody

    def task():
        with open(os.path.join(folder, "study.pkl"), "w") as file:
            file.write("old")
        os.chmod(folder, 0o300)  # write and search, no read
        try:
            os.listdir(folder)
        except PermissionError:
            pass
        else:
            pytest.skip("permissions are not enforced")
        write_whole(os.path.join(folder, "study.pkl"), writing("new"))
        # a folder that cannot be written at all: the file is not replaced, and that is reported
        os.chmod(folder, 0o500)
        try:
            write_whole(os.path.join(folder, "study.pkl"), writing("newer"))
        except PermissionError:
            pass
        else:
            raise AssertionError("a write into a read-only folder went through")
        os.chmod(folder, 0o700)
        assert read(os.path.join(folder, "study.pkl")) == "new"
        assert os.listdir(folder) == ["study.pkl"]

    assert run_as_nobody(task) is None


def killed_writer(folder, name="data.bin", wait_for=None, setup=None):
    """A forked writer that dies (or, with `wait_for`, blocks on that pipe) after writing its temporary,
    before the rename; returns its process id and the temporary it left. `setup` runs first in the child."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        if setup is not None:
            setup()

        def fill(temporary):
            with open(temporary, "w") as file:
                file.write("partial")
            os.write(write_end, os.fsencode(temporary))
            os.close(write_end)  # the parent reads to the end
            if wait_for is not None:
                os.read(wait_for, 1)
                return
            os._exit(9)

        try:
            write_whole(os.path.join(folder, name), fill)
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        temporary = os.fsdecode(pipe.read())
    return pid, temporary


def test_the_next_write_removes_temporaries_of_killed_writers_only(tmp_path):
    pid, stale = killed_writer(str(tmp_path))
    os.waitpid(pid, 0)  # gone: its process id names no process now
    stale_name = os.path.basename(stale)
    _, pid_part, random_part, _ = stale_name.rsplit(".", 3)
    tag, _ = pid_part.split("-")

    # a staging folder of a killed folder writer: the same name form
    staged = tmp_path / stale_name.replace("data.bin", "trial_2")
    (staged / "tokenizer").mkdir(parents=True)
    (staged / "tokenizer" / "vocab.json").write_text("{}")
    kept = [
        f".data.bin.{random_part}.tmp",  # an older writer's name: no process id to judge by
        f".data.bin.{'0' * 8 if tag != '0' * 8 else '1' * 8}-{pid}.{random_part}.tmp",  # another machine
        f".data.bin.{tag}-{os.getpid()}.{random_part}.tmp",  # this very process
        f".data.bin.{tag}-{os.getppid()}.{random_part}.tmp",  # a live process
        "data.bin.tmp", "notes.tmp", ".hidden", f"data.bin.{tag}-{pid}.{random_part}.tmp",
    ]
    for name in kept:
        (tmp_path / name).write_text("keep")

    write_whole(str(tmp_path / "data.bin"), writing("whole"))
    assert sorted(os.listdir(tmp_path)) == sorted(kept + ["data.bin"])
    assert read(tmp_path / "data.bin") == "whole"


def test_a_forked_process_sweeps_a_folder_its_parent_swept(tmp_path):
    write_whole(str(tmp_path / "data.bin"), writing("parent"))  # this process has swept the folder
    pid, _ = killed_writer(str(tmp_path))
    os.waitpid(pid, 0)
    sweep(tmp_path)  # a forked child's first write there
    assert sorted(os.listdir(tmp_path)) == ["data.bin", "study.pkl"]


def test_a_temporary_still_being_written_is_left_alone(tmp_path):
    release_read, release_write = os.pipe()
    pid, temporary = killed_writer(str(tmp_path), wait_for=release_read)
    try:
        write_whole(str(tmp_path / "other.bin"), writing("mine"))
        assert os.path.exists(temporary)
    finally:
        os.write(release_write, b"x")
        os.waitpid(pid, 0)
    assert sorted(os.listdir(tmp_path)) == ["data.bin", "other.bin"]
    assert read(tmp_path / "data.bin") == "partial"


# Where a folder writer dies, whether the folder exchange is there, and whether the folder is pruned (removed,
# as the search agent removes a trial that left the front) before the next write; then what the folder holds.
KILL_POINTS = [
    ("fill", False, False, "old"),
    ("filled", False, False, "old"),
    ("reserved", False, False, "old"),
    ("aside", False, False, "old"),  # nothing at the target until the next write puts the old folder back
    ("placed", False, False, "new"),
    ("discarding", False, False, "new"),
    ("discarding", False, True, None),  # a removal cut short is never put back
    ("exchanged", True, False, "new"),
]


@pytest.mark.parametrize("step, exchange, pruned, holds", KILL_POINTS)
def test_a_folder_writer_killed_at_any_step_leaves_the_old_folder_or_the_new(tmp_path, step, exchange, pruned, holds):
    run = tmp_path / "run"
    (run / "trial_1").mkdir(parents=True)
    Saves("old").save_to_json(run / "trial_1")  # by hand: this process sweeps `run` at its first write there
    pid = os.fork()
    if pid == 0:  # the child: killed inside the save, never returns into pytest
        try:
            hook = [] if exchange else ["no-exchange"]
            os.environ[TEST_HOOK] = ",".join(hook + ([] if step == "fill" else [f"kill-at={step}"]))
            _save_config_atomically(Saves("new", die_half_way=step == "fill"), str(run / "trial_1") + "/")
        finally:
            os._exit(0)
    _, status = os.waitpid(pid, 0)
    if exchange and os.WIFEXITED(status):
        pytest.skip("no folder exchange on this file system")
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    left = os.listdir(run)
    assert ("trial_1" in left) == (step != "aside") and len(left) > 1  # it died with something to sweep
    if pruned:
        shutil.rmtree(run / "trial_1")

    # the next ordinary write into the folder (this process) settles what the killed one left
    write_whole(str(run / "study.pkl"), writing("study"))
    assert sorted(os.listdir(run)) == ["study.pkl"] + ([] if holds is None else ["trial_1"])
    if holds is not None:
        assert saved_text(run / "trial_1") == holds
        _save_config_atomically(Saves("next"), str(run / "trial_1"))
        assert saved_text(run / "trial_1") == "next" and sorted(os.listdir(run)) == ["study.pkl", "trial_1"]


def test_set_aside_folders_of_live_writers_stay_and_odd_ones_are_left(tmp_path):
    """Only a dead writer's set-aside folder is settled, and only when it holds one folder."""
    pid, stale = killed_writer(str(tmp_path))
    os.waitpid(pid, 0)
    _, pid_part, random_part, _ = os.path.basename(stale).rsplit(".", 3)
    tag = pid_part.split("-")[0]
    live = tmp_path / f".trial_1.{tag}-{os.getppid()}.{random_part}.old"
    (live / "trial_1").mkdir(parents=True)  # a live writer between its two renames: trial_1 is missing
    odd = tmp_path / f".trial_2.{pid_part}.{random_part}.old"
    for name in ("trial_2", "extra"):  # not what a writer leaves: two entries
        (odd / name).mkdir(parents=True)
    write_whole(str(tmp_path / "study.pkl"), writing("study"))
    assert sorted(os.listdir(tmp_path)) == sorted([live.name, odd.name, "study.pkl"])


MS_BIND, MS_REC, MS_PRIVATE, CLONE_NEWNS = 4096, 1 << 14, 1 << 18, 0x20000


def test_a_writer_of_another_boot_keeps_its_temporaries(tmp_path):
    """Two machines under one host name sharing a folder: the boot id tells them apart. The writer runs with
    another boot id bound over the kernel's (a mount namespace of its own) and dies; its temporary stays."""
    fake = tmp_path / "boot_id"
    fake.write_text(f"{uuid.uuid4()}\n")
    shared = tmp_path / "shared"
    shared.mkdir()

    def another_boot():
        libc = ctypes.CDLL(None, use_errno=True)
        if (libc.unshare(CLONE_NEWNS) != 0 or libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) != 0
                or libc.mount(bytes(fake), b"/proc/sys/kernel/random/boot_id", None, MS_BIND, None) != 0):
            os._exit(0)  # reports no temporary: the test skips

    pid, temporary = killed_writer(str(shared), setup=another_boot)
    os.waitpid(pid, 0)
    if not temporary:
        pytest.skip("no mount namespace to bind another boot id in")
    write_whole(str(shared / "other.bin"), writing("mine"))
    assert sorted(os.listdir(shared)) == sorted([os.path.basename(temporary), "other.bin"])


# Writers of one folder at once, where the file system has no folder exchange. A forked writer stops at a step
# of its write (the test hook), another runs meanwhile, then the first goes on or is killed.

class Child:
    """A forked process running `task()` with the test hook set to `hook`; it reports what the task returns
    ("ok" for None) or the error it raised."""

    def __init__(self, task, *hook):
        read_end, write_end = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:  # never returns into pytest
            status = "ok"
            try:
                os.environ[TEST_HOOK] = ",".join(hook)
                status = task() or status
            except BaseException as error:  # noqa: BLE001 - handed to the parent as text
                status = f"{type(error).__name__}: {error}"
            finally:
                os.write(write_end, status.encode())
                os._exit(0)
        os.close(write_end)
        self.report, self.is_stopped = read_end, False

    def stopped(self):
        _, status = os.waitpid(self.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status), "the writer ran through the step it should have stopped at"
        self.is_stopped = True
        return self

    def killed(self):
        """Kills a stopped child where it stands, or reaps one that its hook killed."""
        if self.is_stopped:
            os.kill(self.pid, signal.SIGKILL)
        _, status = os.waitpid(self.pid, 0)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
        os.close(self.report)

    def outcome(self):
        """Lets a stopped child go on; returns its report once it has ended."""
        if self.is_stopped:
            os.kill(self.pid, signal.SIGCONT)
        with os.fdopen(self.report, "rb") as pipe:
            status = pipe.read().decode()
        os.waitpid(self.pid, 0)
        return status


def saving(target, text):
    return lambda: _save_config_atomically(Saves(text), str(target))


def busy(target):
    return f"OSError: [Errno {errno.EBUSY}] Another writer is replacing this folder: '{target}'"


def sweep(folder):
    """The first write of a fresh process into `folder`, which settles what killed writers left there."""
    assert Child(lambda: write_whole(str(folder / "study.pkl"), writing("study"))).outcome() == "ok"


def set_aside_holding(folder):
    """The set-aside folders in `folder`, by the text of the configuration each holds."""
    return {saved_text(folder / name / "trial_1"): name for name in os.listdir(folder) if name.endswith(".old")}


def listed_in_order(folder, first, then):
    """Renames the entries `first` and `then` of `folder` (new random parts, in turns) until a listing shows
    `first` before `then`: the order in which the sweep meets them."""
    for turn in range(200):
        names = os.listdir(folder)
        if names.index(first) < names.index(then):
            return
        old = first if turn % 2 == 0 else then
        new = old[:-len("0123456789ab.old")] + os.urandom(6).hex() + ".old"
        os.rename(folder / old, folder / new)
        first, then = (new, then) if old == first else (first, new)
    raise AssertionError("the listing order did not change")


@pytest.mark.parametrize("second, listed_first", [("killed", "v1"), ("killed", "v2"), ("stopped", None)])
def test_two_set_aside_folders_of_one_target_the_newer_comes_back(tmp_path, second, listed_first):
    """The first writer stops with its new folder in (v2; v1 set aside), a second sets v2 aside and stops or
    dies before its own is in, then the first is killed: v1 must never come back over v2."""
    run = tmp_path / "run"
    (run / "trial_1").mkdir(parents=True)
    Saves("v1").save_to_json(run / "trial_1")
    first = Child(saving(run / "trial_1", "v2"), "no-exchange", "stop-at=placed").stopped()
    late = Child(saving(run / "trial_1", "v3"), "no-exchange", ("stop-at=aside" if second == "stopped"
                                                                  else "kill-at=aside"))
    late.stopped() if second == "stopped" else late.killed()
    first.killed()
    held = set_aside_holding(run)
    assert sorted(held) == ["v1", "v2"] and "trial_1" not in os.listdir(run)
    if listed_first is not None:
        listed_in_order(run, held[listed_first], held[{"v1": "v2", "v2": "v1"}[listed_first]])

    sweep(run)
    if second == "stopped":  # its writer lives: nothing fills the gap it is about to fill
        assert "trial_1" not in os.listdir(run)
        assert late.outcome() == "ok"
    assert saved_text(run / "trial_1") == ("v3" if second == "stopped" else "v2")
    sweep(run)
    assert sorted(os.listdir(run)) == ["study.pkl", "trial_1"]


# Where the first writer of a target stops while a second writes it whole; how each write ends, and whose
# folder is then in place.
CROSSINGS = [
    ("reserved", "busy", "ok", "first"),  # the first is about to set the old folder aside: the second stands back
    ("aside", "ok", "busy", "second"),  # the second's folder fills the first's gap: the first's has no place
]


@pytest.mark.parametrize("step, second_ends, first_ends, holds", CROSSINGS)
def test_two_writers_of_one_target_one_stands_back_with_a_clear_error(tmp_path, step, second_ends, first_ends, holds):
    target = tmp_path / "trial_1"
    target.mkdir()
    Saves("old").save_to_json(target)
    first = Child(saving(target, "first"), "no-exchange", f"stop-at={step}").stopped()
    second = Child(saving(target, "second"), "no-exchange")
    assert second.outcome() == {"ok": "ok", "busy": busy(target)}[second_ends]
    assert first.outcome() == {"ok": "ok", "busy": busy(target)}[first_ends]
    assert saved_text(target) == holds and os.listdir(tmp_path) == ["trial_1"]  # nothing of either left


def test_many_writers_of_one_target_without_the_exchange(tmp_path):
    """Four processes write one folder twenty-five times each: every write places its folder or stands back
    with the clear error, and what is left is one whole folder that a write placed."""
    target = tmp_path / "trial_1"
    start_read, start_write = os.pipe()

    def writes(process):
        def task():
            os.read(start_read, 1)  # all start together
            placed = []
            for n in range(25):
                try:
                    _save_config_atomically(Saves(f"{process}.{n}"), str(target))
                    placed.append(f"{process}.{n}")
                except OSError as error:
                    if f"{type(error).__name__}: {error}" != busy(target):
                        raise
            return " ".join(["placed:"] + placed)

        return task

    _save_config_atomically(Saves("first"), str(target))
    children = [Child(writes(process), "no-exchange") for process in range(4)]
    os.write(start_write, b"x" * len(children))
    placed = {"first"}
    for child in children:
        report = child.outcome().split()
        assert report[0] == "placed:", " ".join(report)
        placed.update(report[1:])
    assert saved_text(target) in placed and os.listdir(tmp_path) == ["trial_1"]
