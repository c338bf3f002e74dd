"""An output folder written whole or not at all, and replaced only when it holds nothing else.

A run writes into a temporary folder beside its target and moves it into place when
complete. Every folder it moves into place carries a manifest, ``.zu-tav-manifest.json``,
listing the files the run wrote. A later run may replace an existing folder (``force``)
only when everything in it is listed there; an earlier output without a manifest counts
only when it holds nothing but the names a run writes and its ``report.html`` was made
by this package. Anything else in the folder (a thesis, notes, an edited picture) is
named and the folder is left alone.

Replacing takes two renames: the old folder aside to ``.NAME.old-*``, the new one into
place. A process killed between them leaves no folder at the target; :func:`recover`,
which every :class:`OutputFolder` runs first, puts the old one back.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import tempfile
from pathlib import Path
from typing import Iterable, Optional

__all__ = ["GENERATOR", "MANIFEST", "OUTPUT_NAMES", "OutputFolder", "OutputFolderError", "recover"]

#: The manifest a completed output folder carries: the files the run wrote.
MANIFEST = ".zu-tav-manifest.json"

#: The names of the files a run of this package writes: what an earlier output without a
#: manifest may hold and still be replaced.
OUTPUT_NAMES = frozenset({
    "points.csv", "nodes.csv", "line_weights.csv", "fit_quality.csv", "comparison.csv",
    "connections.csv", "top_differences.csv", "excerpts.csv", "network.png", "points.png",
    "difference.png", "network.svg", "points.svg", "difference.svg", "window.csv", "window.png",
    "window.svg", "data.csv", "study.toml", "findings.csv", "trajectories.csv", "trajectories.png",
    "trajectories.svg", "report.html",
})

#: Marks a page as this package's report, so that a later run may replace its folder.
GENERATOR = '<meta name="generator" content="zu-tav">'


class OutputFolderError(ValueError):
    """An output folder that cannot be written or replaced; the message says why and what to do."""


def _old_prefix(target: Path) -> str:
    return f".{target.name}.old-"


def _tmp_prefix(target: Path) -> str:
    return f".{target.name}.tmp-"


def _host() -> str:
    """This machine's name as a folder name may hold it."""
    import socket

    return re.sub(r"[^A-Za-z0-9.]", "_", socket.gethostname())[:40] or "host"


def _run_prefix(target: Path) -> str:
    """The temporary folder's prefix: it names the process and the machine that write it, so
    that a later run can tell the folder of a killed run from that of a live one."""
    return f"{_tmp_prefix(target)}{os.getpid()}@{_host()}-"


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError, ValueError):
        return True  # another user's process, or a number this system cannot ask about
    return True


def _remove_dead_runs(target: Path) -> int:
    """Remove the temporary folders that runs on this machine, since killed, left beside
    ``target``; a folder of a live process, of another machine or of an unknown writer stays."""
    pattern = re.compile(re.escape(_tmp_prefix(target)) + r"(\d+)@([A-Za-z0-9._]+)-[^/]*")
    host, removed = _host(), 0
    try:
        entries = list(target.parent.iterdir())
    except OSError:
        return 0
    for entry in entries:
        found = pattern.fullmatch(entry.name)
        if not found or found.group(2) != host or _alive(int(found.group(1))):
            continue
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry, ignore_errors=True)
            removed += not os.path.lexists(entry)
    return removed


def recover(target) -> Optional[str]:
    """Put back an output folder that an interrupted replacement left aside.

    When ``target`` does not exist but ``.NAME.old-*`` folders lie beside it (a run
    was killed between moving the old output aside and moving the new one into
    place), the newest of them is renamed back to ``target``. Empty ``.NAME.old-*``
    folders beside an existing target (a run killed before its first rename) are
    removed. So are the unfinished ``.NAME.tmp-PID@HOST-*`` folders of runs on this
    machine whose process no longer exists (a run killed with SIGKILL, which cannot
    clean up); those of a live process or of another machine are left alone.

    Parameters
    ----------
    target : str or path-like
        The output folder.

    Returns
    -------
    str or None
        What was put back or removed, in a sentence each, or ``None`` when nothing
        was to do.

    Examples
    --------
    >>> import os, tempfile
    >>> parent = tempfile.mkdtemp()
    >>> os.mkdir(os.path.join(parent, ".out.old-x1"))
    >>> recover(os.path.join(parent, "out")).startswith("put back the output folder")
    True
    >>> os.listdir(parent)
    ['out']
    """
    target = Path(os.path.abspath(os.fspath(target)))
    removed = _remove_dead_runs(target)
    unfinished = (f"removed {removed} unfinished output folder{'s' if removed > 1 else ''} "
                  f"that killed runs left beside {str(target)!r}") if removed else None
    put_back = _put_back(target)
    said = [sentence for sentence in (put_back, unfinished) if sentence]
    return "; ".join(said) if said else None


def _put_back(target: Path) -> Optional[str]:
    parent = target.parent
    try:
        olds = [p for p in parent.iterdir()
                if p.name.startswith(_old_prefix(target)) and p.is_dir() and not p.is_symlink()]
    except OSError:
        return None
    if not olds:
        return None
    if os.path.lexists(target):
        for old in olds:
            try:
                os.rmdir(old)  # only an empty one: a folder with content is never removed here
            except OSError:
                pass
        return None
    newest = max(olds, key=lambda p: p.stat().st_mtime)
    os.replace(newest, target)
    return (f"put back the output folder {str(target)!r}: an interrupted run had moved it "
            f"aside to {newest.name!r}")


def _inside(path: Path, folder: Path) -> bool:
    """Whether ``path`` is ``folder`` or lies within it (links resolved)."""
    try:
        path.resolve().relative_to(folder.resolve())
        return True
    except (ValueError, OSError):
        return False


def _entries(folder: Path) -> list:
    """Every file and link below ``folder``, and every empty folder (ending in /), as relative paths."""
    found = []
    for root, dirs, files in os.walk(folder):
        here = Path(root).relative_to(folder)
        for name in sorted(dirs):
            path = Path(root) / name
            if path.is_symlink():
                found.append((here / name).as_posix())
            elif not any(path.iterdir()):
                found.append((here / name).as_posix() + "/")  # a folder with content shows by it
        found += [(here / name).as_posix() for name in sorted(files)]
    return found


def _manifest(folder: Path) -> Optional[set]:
    path = folder / MANIFEST
    if not path.is_file() or path.is_symlink():
        return None
    try:
        with open(path, encoding="utf-8") as handle:
            record = json.load(handle)
        files = record["files"]
        if record.get("generator") != "zu-tav" or not all(isinstance(f, str) for f in files):
            return None
        return set(files)
    except (OSError, ValueError, KeyError, TypeError):
        return None


def _has_report(folder: Path) -> bool:
    page = folder / "report.html"
    if page.is_symlink() or not page.is_file():
        return False
    try:
        with open(page, encoding="utf-8", errors="replace") as handle:
            return GENERATOR in handle.read(4096)
    except OSError:
        return False


def _foreign(folder) -> Optional[str]:
    """Why ``folder`` is not purely an output of this package, or ``None`` when it is.

    With a manifest, everything not listed in it is foreign (a folder is fine when it
    holds listed files only). Without one, anything but the known output names at the
    top level is foreign, and so is a folder whose ``report.html`` this package did not
    make.
    """
    folder = Path(folder)
    entries = _entries(folder)
    listed = _manifest(folder)
    if listed is not None:
        parents = {p + "/" for f in listed for p in _prefixes(f)}
        for entry in entries:
            if entry != MANIFEST and entry not in listed and entry not in parents:
                return f"it holds {entry!r}, which zu-tav did not write"
        return None
    for entry in entries:
        if entry not in OUTPUT_NAMES:
            return f"it holds {entry!r}, which zu-tav did not write"
    if entries and not _has_report(folder):
        return "it has no report.html made by zu-tav"
    return None


def _prefixes(path: str) -> list:
    """``a/b/c`` -> ``["a", "a/b"]``: the folders that hold a listed file."""
    parts = path.split("/")
    return ["/".join(parts[:k]) for k in range(1, len(parts))]


class OutputFolder:
    """Write into a temporary folder beside ``target``; move it into place when complete.

    Parameters
    ----------
    target : str or path-like
        The output folder.
    force : bool, default False
        Replace an existing folder, but only an empty one or an earlier output of
        this package that holds nothing else (see the module notes); never a
        file, a link, a mount point, the current folder or one that holds ``keep``.
    keep : iterable of path-like, default ()
        Paths the run reads (its input files); a folder holding one is never replaced.
    force_hint, other_hint : str
        How a message names the ``force`` switch and choosing another folder (the
        command line says ``--force`` and ``--out``).

    Attributes
    ----------
    target : pathlib.Path
        The absolute output folder.
    recovered : str or None
        What :func:`recover` put back before anything else was done.
    written : list of str
        After a successful ``with`` block, the files now in the folder.

    Raises
    ------
    OutputFolderError
        From the constructor when the target may not be written or replaced, and on
        leaving the block when this has changed during the run.

    Notes
    -----
    On leaving the ``with`` block without an error the temporary folder gets its
    manifest and becomes the target: an existing target is moved aside first and
    removed only once the new one is in place, with SIGINT and SIGTERM held back
    during the two renames. On an error (or an interruption) the temporary folder
    is removed and the target is as it was.

    Examples
    --------
    >>> import os, tempfile
    >>> target = os.path.join(tempfile.mkdtemp(), "out")
    >>> with OutputFolder(target) as folder:
    ...     _ = (folder / "points.csv").write_text("a\\n1\\n")
    >>> sorted(os.listdir(target))
    ['.zu-tav-manifest.json', 'points.csv']
    >>> with OutputFolder(target, force=True) as folder:
    ...     _ = (folder / "nodes.csv").write_text("b\\n2\\n")
    >>> sorted(os.listdir(target))
    ['.zu-tav-manifest.json', 'nodes.csv']
    """

    def __init__(self, target, force: bool = False, keep: Iterable = (),
                 force_hint: str = "force=True", other_hint: str = "another folder"):
        from ._validation import check_bool

        self.force = check_bool(force, "force", "OutputFolder")
        self.target = Path(os.path.abspath(os.fspath(target)))
        self.keep = [Path(os.path.abspath(os.fspath(k))) for k in keep]
        self._force_hint = force_hint
        self._other_hint = other_hint
        self.path: Optional[Path] = None
        self.written: list = []
        self.recovered = recover(self.target) if self.target.name else None
        self._check()

    def _refuse(self, reason: str) -> OutputFolderError:
        return OutputFolderError(f"{reason}; it is not replaced, choose {self._other_hint}")

    def _check(self) -> None:
        target = self.target
        shown = repr(str(target))
        if not target.name:
            raise OutputFolderError(f"{shown} cannot be an output folder; choose {self._other_hint}")
        held = [k for k in self.keep if _inside(k, target)]
        if held:
            raise self._refuse(f"{shown} holds {str(held[0])!r}, which this run reads")
        if os.path.lexists(target):
            if not self.force:
                raise OutputFolderError(f"the output folder {shown} exists; use {self._force_hint} "
                                        f"to replace it or choose {self._other_hint}")
            if target.is_symlink() or not target.is_dir():
                raise self._refuse(f"{shown} exists and is not a folder")
            if os.path.ismount(target):
                raise self._refuse(f"{shown} is a mount point, which cannot be moved aside")
            try:
                here = Path.cwd()
            except OSError:
                here = None
            if here is not None and _inside(here, target):
                raise self._refuse(f"{shown} holds the current folder")
            foreign = _foreign(target)
            if foreign is not None:
                raise self._refuse(f"{shown} is not an output folder of zu-tav alone: {foreign}")
        if not target.parent.is_dir():
            raise OutputFolderError(f"the folder {str(target.parent)!r} that is to hold the output "
                                    "does not exist")

    def __enter__(self) -> Path:
        self.path = None
        try:
            self.path = Path(tempfile.mkdtemp(dir=self.target.parent,
                                              prefix=_run_prefix(self.target)))
            # mkdtemp makes a private folder; the result should have the user's usual permissions.
            mask = os.umask(0)
            os.umask(mask)
            os.chmod(self.path, 0o777 & ~mask)
        except BaseException:
            # An interrupt before the block began: __exit__ will not run.
            if self.path is not None:
                shutil.rmtree(self.path, ignore_errors=True)
            raise
        return self.path

    def __exit__(self, kind, error, traceback) -> bool:
        assert self.path is not None
        if kind is not None:
            shutil.rmtree(self.path, ignore_errors=True)
            return False
        try:
            self._write_manifest()
            self._move_into_place()
        except BaseException:
            shutil.rmtree(self.path, ignore_errors=True)
            raise
        return False

    def _write_manifest(self) -> None:
        assert self.path is not None
        files = [e for e in _entries(self.path) if not e.endswith("/") and e != MANIFEST]
        with open(self.path / MANIFEST, "w", encoding="utf-8") as handle:
            json.dump({"generator": "zu-tav", "files": files}, handle, indent=1)
            handle.write("\n")
        self.written = files

    def _move_into_place(self) -> None:
        assert self.path is not None
        self._check()
        held = {signal.SIGINT, signal.SIGTERM}
        previous = signal.pthread_sigmask(signal.SIG_BLOCK, held)
        try:
            self._swap()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, previous)

    def _swap(self) -> None:
        assert self.path is not None
        target = self.target
        old = None
        if os.path.lexists(target):
            # Renaming a folder onto an empty folder replaces it in one step.
            old = Path(tempfile.mkdtemp(dir=target.parent, prefix=_old_prefix(target)))
            try:
                os.replace(target, old)
            except OSError as error:
                os.rmdir(old)
                raise OutputFolderError(f"{str(target)!r} cannot be moved aside "
                                        f"({error.strerror}); choose {self._other_hint}") from None
        try:
            os.replace(self.path, target)
        except BaseException:
            if old is not None:
                os.replace(old, target)
            raise
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)
