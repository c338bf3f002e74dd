"""Output folders: what a run may replace, what it must never touch, and how it recovers."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from zu_tav import datasets
from zu_tav._output import MANIFEST, OutputFolder, OutputFolderError, recover
from zu_tav.report import Report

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


def earlier_run(folder, files=("points.csv",), manifest=True):
    """A folder as a completed run leaves it: its files, a zu-tav report, and the manifest."""
    folder.mkdir(parents=True)
    for name in files:
        (folder / name).write_text("x\n1\n")
    (folder / "report.html").write_text(Report("earlier").html())
    if manifest:
        listed = sorted([*files, "report.html"])
        (folder / MANIFEST).write_text(json.dumps({"generator": "zu-tav", "files": listed}))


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


@pytest.mark.parametrize("files, manifest", [
    (("points.csv", "sub/nodes.csv"), True),          # everything listed, a subfolder too
    (("points.csv", "window.png", "data.csv"), False),  # known names and a tagged report
])
def test_force_replaces_an_earlier_output_and_writes_its_manifest(tmp_path, files, manifest):
    target = tmp_path / "out"
    (target / "sub").mkdir(parents=True)
    for name in files:
        (target / name).write_text("old")
    (target / "report.html").write_text(Report("earlier").html())
    if manifest:
        (target / MANIFEST).write_text(json.dumps(
            {"generator": "zu-tav", "files": [*files, "report.html"]}))
    else:
        (target / "sub").rmdir()
    with OutputFolder(target, force=True) as folder:
        (folder / "nodes.csv").write_text("new")
        (folder / "pictures").mkdir()
        (folder / "pictures" / "a.png").write_bytes(b"png")
    assert sorted(os.listdir(target)) == [MANIFEST, "nodes.csv", "pictures"]
    assert json.loads((target / MANIFEST).read_text())["files"] == ["nodes.csv", "pictures/a.png"]
    assert os.listdir(tmp_path) == ["out"]
    OutputFolder(target, force=True)  # its own output is replaceable again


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
    real = os.replace

    def refuse_the_target(source, destination):
        if os.fspath(source) == os.fspath(target):
            raise OSError(16, "Device or resource busy")
        return real(source, destination)

    monkeypatch.setattr(os, "replace", refuse_the_target)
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


def test_recover_puts_back_an_output_left_aside(tmp_path):
    target = tmp_path / "out"
    earlier_run(target)
    os.replace(target, tmp_path / ".out.old-k1ll3d")  # killed between the two renames
    (tmp_path / ".out.old-empty").mkdir()
    os.utime(tmp_path / ".out.old-empty", (1, 1))  # older: not the one put back
    message = recover(target)
    assert "put back the output folder" in message and ".out.old-k1ll3d" in message
    assert (target / "points.csv").exists()
    assert recover(target) is None
    assert sorted(os.listdir(tmp_path)) == ["out"]  # the empty one is removed


def test_unfinished_folders_of_dead_runs_on_this_machine_are_removed(tmp_path):
    from zu_tav._output import _host

    target = tmp_path / "out"
    dead = 4194304 + 7  # above the largest process number Linux gives out
    kept = [f".out.tmp-{os.getpid()}@{_host()}-live1234",     # a live process
            f".out.tmp-{dead}@another.machine-abcd1234",       # another machine's run
            ".out.tmp-abcd1234"]                                # a writer that did not sign it
    for name in kept + [f".out.tmp-{dead}@{_host()}-k1ll3d00"]:
        (tmp_path / name).mkdir()
        (tmp_path / name / "points.csv").write_text("x\n")
    message = recover(target)
    assert message == f"removed 1 unfinished output folder that killed runs left beside {str(target)!r}"
    assert sorted(os.listdir(tmp_path)) == sorted(kept)
    assert recover(target) is None


def test_command_line_puts_back_first_and_says_so(tmp_path, small_csv):
    target = tmp_path / "out"
    earlier_run(target)
    os.replace(target, tmp_path / ".out.old-abc123")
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
