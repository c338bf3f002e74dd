"""An output folder written whole or not at all, and replaced only when it provably holds
nothing but what this package wrote.

A run writes into a temporary folder beside its target and moves it into place when
complete. Every folder it moves into place carries a manifest, ``.zu-tav-manifest.json``,
listing the files the run wrote with each file's size and SHA-256 hash. A later run may
replace an existing folder (``force``) only when it can prove the folder is such an
output, unchanged: every file in it is listed, every listed file still has its size and
hash, nothing in it is a link, a mount point or lies on another file system. Anything
else (a thesis, notes, an edited ``points.csv``, an output of a version that did not
record hashes) is named and the folder is left alone.

The folders a run makes beside the target carry a marker file, ``.zu-tav-run.json``,
whose random suffix is also the end of the folder's name:

``.NAME.tmp-PID@HOST-SUFFIX``
    The run's temporary folder. The marker records the writing process beyond its
    PID: the machine's boot, the PID namespace and the process's start time, so that
    a run in another namespace (a container sharing the volume) or a later process
    given the same PID cannot be taken for its owner.
``.NAME.old-SUFFIX``
    The previous output moved aside during a replacement (two renames: the old folder
    aside, the new one into place); its marker names the run that replaces it.

:func:`recover`, which every :class:`OutputFolder` runs first, puts back a folder left
aside by a run killed between the two renames, removes what a run killed after them
left, and removes the temporary folders of runs provably dead; each only when the folder
carries the marker and holds nothing but what the package wrote. Folders named like
these without the proof are left alone and named in one warning. Recovery, the last
check and the renames run under an exclusive ``flock`` on the folder that holds the
target, so concurrent runs on one target cannot interleave them.
"""

from __future__ import annotations

import errno
import json
import os
import secrets
import shutil
import signal
from pathlib import Path
from typing import Iterable, Optional

from zu_tav.io.ownership import (GENERATOR, MANIFEST, MARKER, OutputFolderError, drop_marker,
                                 is_inside, locked, mounted_within, old_prefix, output_names,
                                 recover, run_signature, sha256_of, tmp_prefix, walk_entries,
                                 why_unproven, write_marker)

__all__ = ["GENERATOR", "MANIFEST", "MARKER", "OUTPUT_NAMES", "OutputFolder", "OutputFolderError",
           "recover"]


def __getattr__(name: str):
    # The names a run writes are those of the report's sections, known once they are loaded.
    if name == "OUTPUT_NAMES":
        return output_names()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _name_max(folder: Path) -> int:
    try:
        return int(os.pathconf(folder, "PC_NAME_MAX"))
    except (OSError, ValueError):
        return 255


#: Errors of a full file system (or a user's exhausted quota).
_FULL = (errno.ENOSPC, errno.EDQUOT)


class OutputFolder:
    """Write into a temporary folder beside ``target``; move it into place when complete.

    Parameters
    ----------
    target : str or path-like
        The output folder.
    force : bool, default False
        Replace an existing folder, but only an empty one or an earlier output of
        this package that provably holds nothing else, unchanged (see the module
        notes); never a file, a link, a mount point, the current folder or one that
        holds ``keep``.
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
        What :func:`recover` put back, removed or left alone before anything else.
    written : list of str
        After a successful ``with`` block, the files now in the folder.

    Raises
    ------
    OutputFolderError
        From the constructor when the target may not be written or replaced, and on
        leaving the block when this has changed during the run or the disk is full
        (the message names the file being written; the target is as it was).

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
        from zu_tav._validation import check_bool

        self.force = check_bool(force, "force", "OutputFolder")
        self.target = Path(os.path.abspath(os.fspath(target)))
        self.keep = [Path(os.path.abspath(os.fspath(k))) for k in keep]
        self._force_hint = force_hint
        self._other_hint = other_hint
        self.path: Optional[Path] = None
        self._suffix = ""
        self.written: list = []
        #: More for the manifest, beside the files: the run's provenance, say.
        self.extra: dict = {}
        self._check_name()
        self.recovered = recover(self.target)
        self._check()

    def _refuse(self, reason: str) -> OutputFolderError:
        return OutputFolderError(f"{reason}; it is not replaced, choose {self._other_hint}")

    def _check_name(self) -> None:
        target = self.target
        if not target.name:
            raise OutputFolderError(f"{str(target)!r} cannot be an output folder; choose "
                                    f"{self._other_hint}")
        longest = _name_max(target.parent) if target.parent.is_dir() else 255
        length = len(os.fsencode(target.name))
        if length > longest:
            raise OutputFolderError(f"the output folder's name {target.name!r} is {length} bytes "
                                    f"long, and a name may have at most {longest} here; choose "
                                    f"{self._other_hint} with a shorter name")

    def _check(self) -> None:
        target = self.target
        shown = repr(str(target))
        held = [k for k in self.keep if is_inside(k, target)]
        if held:
            raise self._refuse(f"{shown} holds {str(held[0])!r}, which this run reads")
        if os.path.lexists(target):
            if not self.force:
                raise OutputFolderError(f"the output folder {shown} exists; use {self._force_hint} "
                                        f"to replace it or choose {self._other_hint}")
            if target.is_symlink() or not target.is_dir():
                raise self._refuse(f"{shown} exists and is not a folder")
            if os.path.ismount(target) or mounted_within(target) == ".":
                raise self._refuse(f"{shown} is a mount point, which cannot be moved aside")
            try:
                here = Path.cwd()
            except OSError:
                here = None
            if here is not None and is_inside(here, target):
                raise self._refuse(f"{shown} holds the current folder")
            unproven = why_unproven(target)
            if unproven is not None:
                raise self._refuse(f"{shown} is not an output folder of zu-tav alone: {unproven}")
        if not target.parent.is_dir():
            raise OutputFolderError(f"the folder {str(target.parent)!r} that is to hold the output "
                                    "does not exist")

    def __enter__(self) -> Path:
        self.path = None
        try:
            self._suffix = secrets.token_hex(8)
            signature = run_signature()
            self.path = self.target.parent / (f"{tmp_prefix(self.target)}{signature['pid']}@"
                                              f"{signature['host']}-{self._suffix}")
            os.mkdir(self.path, 0o700)
            write_marker(self.path, {"kind": "run", "suffix": self._suffix, **signature})
            # The result should have the user's usual permissions.
            mask = os.umask(0)
            os.umask(mask)
            os.chmod(self.path, 0o777 & ~mask)
        except BaseException as error:
            # An interrupt before the block began: __exit__ will not run.
            if self.path is not None:
                shutil.rmtree(self.path, ignore_errors=True)
            if isinstance(error, OSError):
                raise self._failed(error) from None
            raise
        return self.path

    def __exit__(self, kind, error, traceback) -> bool:
        assert self.path is not None
        if kind is not None:
            full = isinstance(error, OSError) and error.errno in _FULL
            name = self._being_written(error) if full else None
            shutil.rmtree(self.path, ignore_errors=True)
            if full:
                raise self._full(name) from None
            return False
        try:
            self._write_manifest()
            self._move_into_place()
        except OSError as failure:
            shutil.rmtree(self.path, ignore_errors=True)
            if failure.errno in _FULL:
                raise self._full(self._being_written(failure)) from None
            raise self._failed(failure) from None
        except BaseException:
            shutil.rmtree(self.path, ignore_errors=True)
            raise
        return False

    def _being_written(self, error) -> Optional[str]:
        """The file a full disk stopped: the error's, else the newest in the temporary folder."""
        assert self.path is not None
        name = getattr(error, "filename", None)
        if name:
            return os.path.basename(os.fspath(name))
        try:
            files = [(info.st_mtime_ns, path) for path, info in walk_entries(self.path)
                     if not path.endswith("/") and path != MARKER]
        except OSError:
            return None
        return max(files)[1] if files else None

    def _full(self, name: Optional[str]) -> OutputFolderError:
        what = f"writing {name!r}" if name else "writing the output"
        where = (f"the earlier output {str(self.target)!r} is intact" if os.path.lexists(self.target)
                 else f"nothing was written to {str(self.target)!r}")
        return OutputFolderError(f"no space left on the device while {what}; {where}; free some "
                                 f"space or choose {self._other_hint}")

    def _failed(self, error: OSError) -> OutputFolderError:
        where = (f"the earlier output {str(self.target)!r} is intact" if os.path.lexists(self.target)
                 else f"nothing was written to {str(self.target)!r}")
        return OutputFolderError(f"the output folder {str(self.target)!r} could not be written "
                                 f"({error.strerror or error}); {where}")

    def _write_manifest(self) -> None:
        assert self.path is not None
        files = [name for name, info in walk_entries(self.path)
                 if not name.endswith("/") and name not in (MANIFEST, MARKER)]
        hashes = {name: {"size": os.lstat(self.path / name).st_size,
                         "sha256": sha256_of(self.path / name)} for name in files}
        with open(self.path / MANIFEST, "w", encoding="utf-8") as handle:
            json.dump({"generator": "zu-tav", "files": files, "hashes": hashes, **self.extra},
                      handle, indent=1, default=str)
            handle.write("\n")
            handle.flush()
            os.fsync(handle.fileno())
        self.written = files

    def _move_into_place(self) -> None:
        assert self.path is not None
        held = {signal.SIGINT, signal.SIGTERM}
        with locked(self.target):
            self._check()
            previous = signal.pthread_sigmask(signal.SIG_BLOCK, held)
            try:
                self._swap()
            finally:
                signal.pthread_sigmask(signal.SIG_SETMASK, previous)

    def _swap(self) -> None:
        assert self.path is not None
        target = self.target
        if not os.path.lexists(target):
            try:
                os.rename(self.path, target)
            except OSError as error:
                raise OutputFolderError(f"{str(target)!r} appeared while this run was writing "
                                        f"({error.strerror}); nothing was replaced, choose "
                                        f"{self._other_hint} or run again with "
                                        f"{self._force_hint}") from None
            drop_marker(target)
            return
        suffix = secrets.token_hex(8)
        old = target.parent / f"{old_prefix(target)}{suffix}"
        try:
            write_marker(target, {"kind": "aside", "suffix": suffix, "by": self._suffix})
            os.rename(target, old)
        except OSError as error:
            drop_marker(target)
            raise OutputFolderError(f"{str(target)!r} cannot be moved aside "
                                    f"({error.strerror}); choose {self._other_hint}") from None
        # What was moved aside is what is removed: it must still be the proven output.
        changed = why_unproven(old)
        if changed is not None:
            os.rename(old, target)
            drop_marker(target)
            raise self._refuse(f"{str(target)!r} changed while this run was writing: {changed}")
        try:
            os.rename(self.path, target)
        except BaseException:
            os.rename(old, target)
            drop_marker(target)
            raise
        shutil.rmtree(old, ignore_errors=True)
        drop_marker(target)
