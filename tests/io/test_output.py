"""Output folders: what a run may replace, what it must never touch, and how it recovers."""

import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from zu_tav import datasets
from zu_tav.io.output import MANIFEST, OutputFolder, OutputFolderError, recover
from zu_tav.reporting.write import Report

CODES = ",".join(datasets.CODES)
TABLE = ["--units", "speaker", "--conversation", "conversation", "--codes", CODES]


def zu_tav(*args, cwd=None, timeout=300):
    return subprocess.run([sys.executable, "-m", "zu_tav", *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def small_csv(tmp_path_factory):
    path = tmp_path_factory.mktemp("data") / "small.csv"
    datasets.synthetic_corpus(n_teams=4).to_csv(path, index=False)
    return path


def hashed_manifest(folder, listed):
    """A manifest as a run writes it, its sizes and hashes computed here by hashlib."""
    hashes = {name: {"size": (folder / name).stat().st_size,
                     "sha256": hashlib.sha256((folder / name).read_bytes()).hexdigest()}
              for name in listed}
    (folder / MANIFEST).write_text(json.dumps({"generator": "zu-tav", "files": list(listed),
                                               "hashes": hashes}))


def earlier_run(folder, files=("points.csv",), manifest=True):
    """A folder as a completed run leaves it: its files, a zu-tav report, and the manifest."""
    folder.mkdir(parents=True)
    for name in files:
        (folder / name).write_text("x\n1\n")
    (folder / "report.html").write_text(Report("earlier").html())
    if manifest:
        hashed_manifest(folder, sorted([*files, "report.html"]))


# ---------------------------------------------------------------- what --force may replace


@pytest.mark.parametrize("added, manifest, named", [
    ("thesis.docx", False, "thesis.docx"),       # beside a report that carries the tag
    ("NOTES.txt", True, "NOTES.txt"),
    ("figs/edited.png", True, "figs/edited.png"),
    ("empty/", True, "empty/"),
])
def test_force_refuses_a_folder_holding_anything_zu_tav_did_not_write(tmp_path, added, manifest,
                                                                       named):
    target = tmp_path / "out"
    earlier_run(target, manifest=manifest)
    path = target / added
    path.parent.mkdir(parents=True, exist_ok=True)
    if added.endswith("/"):
        path.mkdir(exist_ok=True)
    else:
        path.write_text("mine")
    before = sorted(p.relative_to(target).as_posix() for p in target.rglob("*"))
    with pytest.raises(OutputFolderError, match=f"holds '{named}', which zu-tav did not write"):
        OutputFolder(target, force=True)
    assert sorted(p.relative_to(target).as_posix() for p in target.rglob("*")) == before


def test_force_replaces_an_earlier_output_and_writes_its_manifest(tmp_path):
    target = tmp_path / "out"
    (target / "sub").mkdir(parents=True)
    files = ("points.csv", "sub/nodes.csv")  # everything listed, a subfolder too
    for name in files:
        (target / name).write_text("old")
    (target / "report.html").write_text(Report("earlier").html())
    hashed_manifest(target, [*files, "report.html"])
    with OutputFolder(target, force=True) as folder:
        (folder / "nodes.csv").write_text("new")
        (folder / "pictures").mkdir()
        (folder / "pictures" / "a.png").write_bytes(b"png")
    assert sorted(os.listdir(target)) == [MANIFEST, "nodes.csv", "pictures"]
    record = json.loads((target / MANIFEST).read_text())
    assert record["files"] == ["nodes.csv", "pictures/a.png"]
    assert record["hashes"] == {
        "nodes.csv": {"size": 3, "sha256": hashlib.sha256(b"new").hexdigest()},
        "pictures/a.png": {"size": 3, "sha256": hashlib.sha256(b"png").hexdigest()}}
    assert os.listdir(tmp_path) == ["out"]
    OutputFolder(target, force=True)  # its own output is replaceable again


@pytest.mark.parametrize("edit, named", [
    (lambda t: (t / "points.csv").write_text("y\n2\n"), "'points.csv' was changed"),  # same size
    (lambda t: (t / "report.html").write_text("mine"), "'report.html' was changed"),
    (lambda t: (t / "points.csv").unlink() or os.symlink(t.parent / "thesis", t / "points.csv"),
     "holds the link 'points.csv'"),
    (lambda t: (t / MANIFEST).write_text(json.dumps(
        {"generator": "zu-tav", "files": ["points.csv", "report.html"]})),  # names only
     "no manifest of zu-tav with its files' hashes"),
])
def test_force_refuses_an_output_whose_files_were_edited(tmp_path, edit, named):
    target = tmp_path / "out"
    earlier_run(target)
    (tmp_path / "thesis").write_text("mine")
    edit(target)
    before = {p.name: p.read_bytes() for p in target.iterdir() if not p.is_symlink()}
    with pytest.raises(OutputFolderError, match=re.escape(named)):
        OutputFolder(target, force=True)
    assert {p.name: p.read_bytes() for p in target.iterdir() if not p.is_symlink()} == before
    assert (tmp_path / "thesis").read_text() == "mine"


@pytest.mark.parametrize("mounted", ["sub", "sub/deeper", "."])
def test_force_refuses_an_output_that_holds_or_is_a_mount_point(tmp_path, monkeypatch, mounted):
    from zu_tav.io import ownership

    target = tmp_path / "out"
    (target / "sub" / "deeper").mkdir(parents=True)
    (target / "sub" / "deeper" / "nodes.csv").write_text("x\n")
    (target / "report.html").write_text(Report("earlier").html())
    hashed_manifest(target, ["report.html", "sub/deeper/nodes.csv"])
    point = os.path.realpath(target / mounted)
    monkeypatch.setattr(ownership, "_mount_points", lambda: ["/", point])
    with pytest.raises(OutputFolderError, match="mount point"):
        OutputFolder(target, force=True)
    assert (target / "sub" / "deeper" / "nodes.csv").exists()


def test_force_replaces_an_empty_folder(tmp_path):
    (tmp_path / "out").mkdir()
    with OutputFolder(tmp_path / "out", force=True) as folder:
        (folder / "nodes.csv").write_text("new")
    assert sorted(os.listdir(tmp_path / "out")) == [MANIFEST, "nodes.csv"]
    assert os.listdir(tmp_path) == ["out"]


def test_a_folder_without_manifest_or_tagged_report_is_refused(tmp_path):
    target = tmp_path / "out"
    target.mkdir()
    (target / "points.csv").write_text("mine")
    with pytest.raises(OutputFolderError, match="it has no report.html made by zu-tav"):
        OutputFolder(target, force=True)


def test_a_failed_move_aside_leaves_no_old_folder(tmp_path, monkeypatch):
    """What a mount point does: the old folder cannot be renamed; nothing is left behind."""
    target = tmp_path / "out"
    earlier_run(target)
    real = os.rename

    def refuse_the_target(source, destination):
        if os.fspath(source) == os.fspath(target):
            raise OSError(16, "Device or resource busy")
        return real(source, destination)

    monkeypatch.setattr(os, "rename", refuse_the_target)
    with pytest.raises(OutputFolderError, match="cannot be moved aside"):
        with OutputFolder(target, force=True) as folder:
            (folder / "nodes.csv").write_text("new")
    assert sorted(os.listdir(tmp_path)) == ["out"]
    assert (target / "points.csv").read_text() == "x\n1\n"


def test_a_mount_point_is_refused_up_front(tmp_path, monkeypatch):
    target = tmp_path / "out"
    earlier_run(target)
    monkeypatch.setattr(os.path, "ismount", lambda p: os.fspath(p) == os.fspath(target))
    with pytest.raises(OutputFolderError, match="is a mount point"):
        OutputFolder(target, force=True)


# ---------------------------------------------------------------- the run's own input


@pytest.mark.parametrize("cluster", [[], ["--workers", "1"]])
def test_force_never_replaces_the_folder_a_glob_reads_from(tmp_path, small_csv, cluster):
    runs = tmp_path / "runs"
    earlier_run(runs / "demo", files=("data.csv",))
    (runs / "demo" / "data.csv").write_bytes(small_csv.read_bytes())
    done = zu_tav("analyze", "runs/demo*/data.csv", *TABLE, *cluster, "--out", "runs/demo",
                  "--force", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1
    assert "data.csv', which this run reads" in done.stderr
    assert (runs / "demo" / "data.csv").read_bytes() == small_csv.read_bytes()


# ---------------------------------------------------------------- interruptions


KILLED = """
import os, shutil, sys
from zu_tav.io.output import OutputFolder

real_rename, real_rmtree = os.rename, shutil.rmtree

def rename(source, destination):
    if sys.argv[2] == "between" and ".tmp-" in os.fspath(source):
        os._exit(9)  # killed between moving the old output aside and the new one into place
    return real_rename(source, destination)

def rmtree(path, *args, **kwargs):
    if sys.argv[2] == "after" and ".old-" in os.fspath(path):
        os._exit(9)  # killed once the new output is in place, before the old one is removed
    return real_rmtree(path, *args, **kwargs)

os.rename, shutil.rmtree = rename, rmtree
with OutputFolder(sys.argv[1], force=True) as folder:
    (folder / "nodes.csv").write_text("new")
"""


@pytest.mark.parametrize("moment, kept", [("between", "points.csv"), ("after", "nodes.csv")])
def test_recover_finishes_a_replacement_killed_at_either_rename(tmp_path, moment, kept):
    target = tmp_path / "out"
    earlier_run(target)
    done = subprocess.run([sys.executable, "-c", KILLED, str(target), moment], timeout=120)
    assert done.returncode == 9
    assert len(os.listdir(tmp_path)) == 2  # the old folder and the target or the temporary one
    message = recover(target)
    if moment == "between":
        assert message.startswith(f"put back the output folder {str(target)!r}")
    else:
        assert message is None
    assert os.listdir(tmp_path) == ["out"]
    assert sorted(os.listdir(target)) == sorted([MANIFEST, kept] + ["report.html"] * (
        moment == "between"))
    assert recover(target) is None
    OutputFolder(target, force=True)  # still provably the package's own


def test_folders_named_like_the_packages_are_left_alone_and_named(tmp_path):
    from zu_tav.io.ownership import _host

    target = tmp_path / "res"
    earlier_run(tmp_path / ".res.old-keep")  # a user's backup of an earlier output
    users = [".res.old-2026", f".res.tmp-999999@{_host()}-notes",
             ".res.tmp-1@h-00112233aabbccdd"]   # a marker in it that names another suffix
    for name in users:
        (tmp_path / name).mkdir()
        (tmp_path / name / "thesis.docx").write_text("mine")
    (tmp_path / users[-1] / ".zu-tav-run.json").write_text(json.dumps(
        {"generator": "zu-tav", "kind": "run", "suffix": "ffffffffffffffff", "pid": 999999}))
    before = sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*"))
    message = recover(target)
    shown = ", ".join(repr(n) for n in sorted([".res.old-keep", *users]))
    assert message == (f"left alone 4 folders beside {str(target)!r} named like zu-tav's but not "
                       f"provably its own or abandoned: {shown}")
    assert sorted(p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*")) == before


def signed(tmp_path, change, content=("points.csv",)):
    """A temporary folder as a run makes it, its signature changed by ``change``."""
    from zu_tav.io import ownership

    signature = {"kind": "run", "suffix": "0123456789abcdef", **ownership.run_signature()}
    signature.update(change)
    folder = tmp_path / f".out.tmp-{signature['pid']}@{signature['host']}-0123456789abcdef"
    folder.mkdir()
    (folder / ".zu-tav-run.json").write_text(json.dumps({"generator": "zu-tav", **signature}))
    for name in content:
        (folder / name).write_text("x\n")
    return folder


DEAD = 4194304 + 7  # above the largest process number Linux gives out


@pytest.mark.parametrize("change, content, fate", [
    ({"pid": DEAD}, ("points.csv", "report.html"), "removed"),
    ({"start": "1"}, ("points.csv",), "removed"),           # this PID, another process's start
    ({}, ("points.csv",), "kept"),                          # this very process: alive
    ({"pid": DEAD, "pidns": "0:1"}, ("points.csv",), "named"),  # another PID namespace
    ({"pid": DEAD, "boot": "another-boot"}, (), "named"),
    ({"pid": DEAD, "host": "another.machine"}, (), "named"),
    ({"pid": DEAD}, ("points.csv", "notes.txt"), "named"),   # holds what no run writes
])
def test_temporary_folders_are_removed_only_when_their_owner_is_provably_dead(
        tmp_path, change, content, fate):
    target = tmp_path / "out"
    folder = signed(tmp_path, change, content)
    message = recover(target)
    if fate == "removed":
        assert message == ("removed 1 unfinished output folder that killed runs left beside "
                           f"{str(target)!r}")
        assert os.listdir(tmp_path) == []
    else:
        assert os.listdir(tmp_path) == [folder.name]
        assert sorted(os.listdir(folder)) == sorted([".zu-tav-run.json", *content])
        assert message == (None if fate == "kept" else
                           f"left alone 1 folder beside {str(target)!r} named like zu-tav's but "
                           f"not provably its own or abandoned: {folder.name!r}")


def test_recovery_waits_for_a_replacement_in_progress(tmp_path, monkeypatch):
    """A second run's recovery cannot land between a first run's two renames."""
    import threading

    target = tmp_path / "out"
    earlier_run(target)
    real = os.rename
    seen = {}

    def rename(source, destination):
        real(source, destination)
        if os.fspath(source) == os.fspath(target) and "other" not in seen:
            seen["other"] = threading.Thread(target=lambda: seen.setdefault("said", recover(target)))
            seen["other"].start()
            seen["other"].join(0.5)
            seen["waited"] = seen["other"].is_alive()

    monkeypatch.setattr(os, "rename", rename)
    with OutputFolder(target, force=True) as folder:
        (folder / "nodes.csv").write_text("new")
    seen["other"].join(30)
    assert seen["waited"] and seen["said"] is None
    assert sorted(os.listdir(target)) == [MANIFEST, "nodes.csv"]
    assert os.listdir(tmp_path) == ["out"]


def test_a_folder_swapped_in_before_the_renames_is_put_back(tmp_path, monkeypatch):
    from zu_tav.io import output as _output

    target = tmp_path / "out"
    earlier_run(target)
    real = _output.OutputFolder._check

    def check_then_swap(self):
        real(self)
        if self.path is not None:  # the last check before the renames has passed
            os.rename(target, tmp_path / "was-out")
            target.mkdir()
            (target / "thesis.docx").write_text("mine")

    monkeypatch.setattr(_output.OutputFolder, "_check", check_then_swap)
    with pytest.raises(OutputFolderError, match="changed while this run was writing"):
        with OutputFolder(target, force=True) as folder:
            (folder / "nodes.csv").write_text("new")
    assert os.listdir(target) == ["thesis.docx"]
    assert sorted(os.listdir(tmp_path)) == ["out", "was-out"]


def test_a_full_disk_names_the_file_and_keeps_the_earlier_output(tmp_path):
    target = tmp_path / "out"
    earlier_run(target)
    with pytest.raises(OutputFolderError) as refused:
        with OutputFolder(target, force=True) as folder:
            with open(folder / "points.csv", "w") as handle, open("/dev/full", "w") as full:
                handle.write("a,b\n")
                handle.flush()
                full.write("x" * 10_000)
                full.flush()  # ENOSPC, which names no file
    assert str(refused.value) == (f"no space left on the device while writing 'points.csv'; the "
                                  f"earlier output {str(target)!r} is intact; free some space or "
                                  "choose another folder")
    assert (target / "points.csv").read_text() == "x\n1\n"
    assert os.listdir(tmp_path) == ["out"]


def test_a_long_output_name_works_and_a_too_long_one_is_named(tmp_path):
    long = tmp_path / ("r" * 250)
    with OutputFolder(long) as folder:
        (folder / "points.csv").write_text("x\n")
    with OutputFolder(long, force=True) as folder:
        (folder / "nodes.csv").write_text("x\n")
    assert os.listdir(tmp_path) == [long.name]
    with pytest.raises(OutputFolderError, match=f"'{'r' * 256}' is 256 bytes long, and a name "
                                                "may have at most 255 here"):
        OutputFolder(tmp_path / ("r" * 256))


def test_command_line_puts_back_first_and_says_so(tmp_path, small_csv):
    target = tmp_path / "out"
    earlier_run(target)
    subprocess.run([sys.executable, "-c", KILLED, str(target), "between"], timeout=120)
    done = zu_tav("analyze", small_csv, "--units", "nobody", "--conversation", "conversation",
                  "--codes", CODES, "--out", target, "--force")
    lines = done.stderr.splitlines()
    assert done.returncode == 2 and len(lines) == 2
    assert lines[0].startswith("zu-tav: warning: put back the output folder")
    assert lines[1].startswith("zu-tav: error: --units: no column 'nobody'")
    assert (target / "points.csv").exists()


def stopped_while_writing(tmp_path, small_csv, stop) -> tuple:
    """(return code, standard error) of a run into tmp_path/out that ``stop(process)`` ends
    once its temporary folder exists."""
    process = subprocess.Popen(
        [sys.executable, "-m", "zu_tav", "analyze", str(small_csv), *TABLE, "--out",
         str(tmp_path / "out")], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not any(n.startswith(".out.tmp-") for n in os.listdir(tmp_path)):
            assert process.poll() is None, process.stderr.read()
            assert time.monotonic() < deadline
            time.sleep(0.02)
        stop(process)
        _, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(timeout=10)
    return process.returncode, err


def test_sigterm_removes_the_temporary_folder(tmp_path, small_csv):
    returncode, err = stopped_while_writing(tmp_path, small_csv,
                                            lambda process: process.send_signal(signal.SIGTERM))
    assert returncode == 143
    assert err == "zu-tav: terminated; nothing was written\n"
    assert os.listdir(tmp_path) == []


def test_sigkill_leaves_a_folder_the_next_run_removes(tmp_path, small_csv):
    # SIGKILL: nothing of the run can clean up.
    stopped_while_writing(tmp_path, small_csv, lambda process: process.kill())
    assert [n for n in os.listdir(tmp_path) if n.startswith(".out.tmp-")]
    done = zu_tav("analyze", small_csv, *TABLE, "--out", tmp_path / "out")
    assert done.returncode == 0, done.stderr
    assert done.stderr.startswith("zu-tav: warning: removed 1 unfinished output folder")
    assert sorted(os.listdir(tmp_path)) == ["out"]
