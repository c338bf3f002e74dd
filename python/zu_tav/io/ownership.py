"""Proof that a folder holds only what this package wrote, and recovery of what killed runs left.

An output folder (:mod:`zu_tav.io.output`) is replaced only when it can be proven to be
this package's output, unchanged: its manifest lists every file with its size and SHA-256
hash, nothing in it is a link, a mount point or on another file system. The folders a
run makes beside its target carry a marker naming the run (its PID, the machine's boot,
the PID namespace, the process's start time), so that a run provably dead can be told
from a live one; :func:`recover` puts back a folder an interrupted replacement left
aside and removes what killed runs left, each only with that proof. The names a run
may write are those of the report's sections (:mod:`zu_tav.reporting.sections`).
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import re
import shutil
import stat
import time
from pathlib import Path
from typing import Optional

__all__ = ["GENERATOR", "MANIFEST", "MARKER", "OutputFolderError", "output_names", "recover",
           "run_signature", "tmp_prefix", "old_prefix", "write_marker", "drop_marker",
           "why_unproven", "mounted_within", "is_inside", "locked", "walk_entries", "sha256_of"]

#: The manifest a completed output folder carries: the files the run wrote, with their
#: sizes and SHA-256 hashes.
MANIFEST = ".zu-tav-manifest.json"

#: The marker of a folder this package made beside an output folder (see the module notes).
MARKER = ".zu-tav-run.json"

#: Marks a page as this package's report.
GENERATOR = '<meta name="generator" content="zu-tav">'

_SUFFIX = re.compile(r"[0-9a-f]{16}")
#: Longest target name used as it is in the names of the folders beside it; a longer one
#: is shortened there (with a hash of the whole), so that those names stay within the
#: file system's limit for any name the target itself may have.
_STEM_MAX = 150


def output_names() -> frozenset:
    """The names of the files a run of this package writes (the report's sections name
    them): what the temporary folder of a killed run may hold (it has no manifest yet) and
    still be removed."""
    from zu_tav.reporting.sections import output_names as names

    return names()


class OutputFolderError(ValueError):
    """An output folder that cannot be written or replaced; the message says why and what to do."""


# ------------------------------------------------------------------ names and signatures


def _stem(target: Path) -> str:
    name = target.name
    if len(name) <= _STEM_MAX:
        return name
    return name[:100] + "~" + hashlib.sha256(name.encode("utf-8", "surrogateescape")).hexdigest()[:12]


def old_prefix(target: Path) -> str:
    return f".{_stem(target)}.old-"


def tmp_prefix(target: Path) -> str:
    return f".{_stem(target)}.tmp-"


def _host() -> str:
    """This machine's name as a folder name may hold it."""
    import socket

    return re.sub(r"[^A-Za-z0-9.]", "_", socket.gethostname())[:40] or "host"


def _read(path: str) -> Optional[str]:
    try:
        with open(path, encoding="ascii", errors="replace") as handle:
            return handle.read().strip()
    except OSError:
        return None


def _start_time(pid) -> Optional[str]:
    """The process's start (clock ticks since boot), or None when it cannot be read."""
    text = _read(f"/proc/{pid}/stat")
    if not text or ")" not in text:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[19] if len(fields) > 19 else None


def _namespace() -> Optional[str]:
    try:
        info = os.stat("/proc/self/ns/pid")
    except OSError:
        return None
    return f"{info.st_dev}:{info.st_ino}"


def run_signature() -> dict:
    """What identifies this process beyond its PID, which another namespace may reuse."""
    return {"pid": os.getpid(), "host": _host(), "boot": _read("/proc/sys/kernel/random/boot_id"),
            "pidns": _namespace(), "start": _start_time("self")}


def _dead(owner: dict) -> bool:
    """Whether the process ``owner`` (a signature) is provably gone: it ran on this machine
    since its last boot, in this PID namespace, and no process with its PID and start time
    exists. Anything that cannot be told counts as alive."""
    here = run_signature()
    if not all(here[k] is not None for k in ("boot", "pidns", "start")):
        return False
    if any(owner.get(k) != here[k] for k in ("host", "boot", "pidns")):
        return False
    pid = owner.get("pid")
    if not isinstance(pid, int) or isinstance(pid, bool) or pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except (PermissionError, OverflowError, ValueError):
        pass
    start = _start_time(pid)
    return start is not None and start != owner.get("start")


# ------------------------------------------------------------------ proof of ownership


def _marker(folder: Path) -> Optional[dict]:
    """The marker of a folder this package made (its suffix that of the folder's name), or None."""
    path = folder / MARKER
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            return None
        with open(path, encoding="utf-8") as handle:
            record = json.load(handle)
    except (OSError, ValueError):
        return None
    if not isinstance(record, dict) or record.get("generator") != "zu-tav":
        return None
    suffix = record.get("suffix")
    if not isinstance(suffix, str) or not _SUFFIX.fullmatch(suffix) \
            or not folder.name.endswith("-" + suffix):
        return None
    return record


def _mount_points() -> list:
    """The mount points of this process's view of the file systems (bind mounts too)."""
    text = _read("/proc/self/mountinfo")
    if not text:
        return []
    found = []
    for line in text.splitlines():
        fields = line.split()
        if len(fields) > 4:
            found.append(re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4]))
    return found


def mounted_within(folder: Path) -> Optional[str]:
    """A mount point at or below ``folder``, relative to it, or None."""
    try:
        real = os.path.realpath(folder)
    except OSError:
        return None
    for point in _mount_points():
        if point == real:
            return "."
        if point.startswith(real.rstrip("/") + "/"):
            return os.path.relpath(point, real)
    return None


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def walk_entries(folder: Path):
    """Every entry below ``folder`` as (relative path, lstat), links never followed, or an
    OSError; the folders (ending in /) come before what they hold."""
    pending = [(folder, "")]
    while pending:
        here, prefix = pending.pop()
        with os.scandir(here) as entries:
            for entry in sorted(entries, key=lambda e: e.name):
                info = entry.stat(follow_symlinks=False)
                relative = prefix + entry.name
                if stat.S_ISDIR(info.st_mode):
                    yield relative + "/", info
                    pending.append((Path(entry.path), relative + "/"))
                else:
                    yield relative, info


def _hashes(folder: Path) -> Optional[dict]:
    """The manifest's {path: (size, sha256)}, or None without a manifest that records them."""
    path = folder / MANIFEST
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            return None
        with open(path, encoding="utf-8") as handle:
            record = json.load(handle)
        hashes = record["hashes"]
        if record.get("generator") != "zu-tav" or not isinstance(hashes, dict):
            return None
        found = {}
        for name, entry in hashes.items():
            size, digest = entry["size"], entry["sha256"]
            if not isinstance(size, int) or not isinstance(digest, str):
                return None
            found[name] = (size, digest)
        return found
    except (OSError, ValueError, KeyError, TypeError):
        return None


def why_unproven(folder: Path, allow: frozenset = frozenset({MARKER})) -> Optional[str]:
    """Why ``folder`` cannot be proven to hold only what this package wrote, unchanged, or
    None when it can: everything in it is listed in its manifest with the size and hash it
    still has (names in ``allow`` aside), and nothing is a link, a mount point or on
    another file system."""
    try:
        top = os.lstat(folder)
        mounted = mounted_within(folder)
        if mounted is not None:
            return ("it is a mount point" if mounted == "." else
                    f"{mounted!r} in it is a mount point")
        listed = _hashes(folder)
        entries = list(walk_entries(folder))
    except OSError as error:
        return f"it cannot be read ({error.strerror})"
    holding = {p + "/" for name, _ in entries for p in _prefixes(name.rstrip("/"))}
    # A folder with content shows by its content; an empty one by itself.
    shown = [(name, info) for name, info in entries if name not in holding]
    for name, info in entries:
        if info.st_dev != top.st_dev:
            return f"{name.rstrip('/')!r} in it lies on another file system"
        if stat.S_ISLNK(info.st_mode):
            return f"it holds the link {name!r}, which zu-tav did not write"
        if not (stat.S_ISDIR(info.st_mode) or stat.S_ISREG(info.st_mode)):
            return f"it holds {name!r}, which is not a file zu-tav wrote"
    if listed is None:
        for name, _ in shown:
            if name not in output_names() and name not in allow and name != MANIFEST:
                return f"it holds {name!r}, which zu-tav did not write"
        if all(name in allow or name == MANIFEST for name, _ in shown):
            return None  # an empty folder (perhaps with the package's own marker)
        if not _has_report(folder):
            return "it has no report.html made by zu-tav"
        return ("it has no manifest of zu-tav with its files' hashes (an earlier version did not "
                "record them), so edits to its files cannot be ruled out; move it away or remove "
                "it yourself")
    folders = {p + "/" for f in listed for p in _prefixes(f)}
    for name, info in shown:
        if name.endswith("/"):
            if name not in folders:
                return f"it holds {name!r}, which zu-tav did not write"
            continue
        if name == MANIFEST or name in allow:
            continue
        if name not in listed:
            return f"it holds {name!r}, which zu-tav did not write"
        size, digest = listed[name]
        try:
            same = info.st_size == size and sha256_of(folder / name) == digest
        except OSError:
            same = False
        if not same:
            return f"{name!r} was changed after zu-tav wrote it"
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


def _prefixes(path: str) -> list:
    """``a/b/c`` -> ``["a", "a/b"]``: the folders that hold a listed file."""
    parts = path.split("/")
    return ["/".join(parts[:k]) for k in range(1, len(parts))]


def _unproven_leftover(folder: Path) -> Optional[str]:
    """As :func:`why_unproven`, for a killed run's temporary folder: without a manifest it may
    hold only the names a run writes."""
    if _hashes(folder) is not None:
        return why_unproven(folder)
    try:
        mounted = mounted_within(folder)
        entries = list(walk_entries(folder))
    except OSError as error:
        return f"it cannot be read ({error.strerror})"
    if mounted is not None:
        return "it holds a mount point"
    for name, info in entries:
        if not stat.S_ISREG(info.st_mode) or name not in output_names() | {MARKER}:
            return f"it holds {name!r}"
    return None


# ------------------------------------------------------------------ the lock


@contextlib.contextmanager
def locked(target: Path):
    """An exclusive ``flock`` on the folder that holds ``target`` while the block runs.

    The lock is on that folder itself, so nothing is left beside the output; a file
    system that cannot lock runs the block unlocked.
    """
    import fcntl

    try:
        handle = os.open(target.parent, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        yield
        return
    try:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX)
        except OSError:
            pass
        yield
    finally:
        os.close(handle)  # closing releases the lock


# ------------------------------------------------------------------ recovery


def recover(target) -> Optional[str]:
    """Put back an output folder that an interrupted replacement left aside, and remove
    what killed runs left.

    Beside ``target`` (see the module notes): when ``target`` does not exist, the
    newest ``.NAME.old-*`` folder this package moved aside is renamed back to it; an
    old folder whose replacement completed is removed; so are the temporary folders
    ``.NAME.tmp-*`` of runs provably dead (killed with SIGKILL, which cannot clean up).
    Each only when the folder carries the package's marker and holds nothing but what
    the package wrote; folders named so without that proof are left alone and named.

    Parameters
    ----------
    target : str or path-like
        The output folder.

    Returns
    -------
    str or None
        What was put back, removed or left alone, in a sentence each, or ``None``
        when nothing was to do.

    Examples
    --------
    >>> import os, tempfile
    >>> parent = tempfile.mkdtemp()
    >>> os.mkdir(os.path.join(parent, ".out.old-2026"))  # a user's, not the package's
    >>> recover(os.path.join(parent, "out")).startswith("left alone 1 folder")
    True
    >>> os.listdir(parent)
    ['.out.old-2026']
    """
    target = Path(os.path.abspath(os.fspath(target)))
    if not target.name:
        return None
    with locked(target):
        return _recover(target)


def _recover(target: Path) -> Optional[str]:
    parent = target.parent
    try:
        names = sorted(os.listdir(parent))
    except OSError:
        return None
    olds, temporaries, unproven = [], [], []
    for name in names:
        path = parent / name
        if name.startswith(old_prefix(target)):
            group = olds
        elif name.startswith(tmp_prefix(target)):
            group = temporaries
        else:
            continue
        marker = _marker(path) if path.is_dir() and not path.is_symlink() else None
        if marker is None:
            unproven.append(name)
        else:
            group.append((path, marker))
    said = []
    removed = 0
    for path, marker in temporaries:
        if marker.get("kind") != "run":
            unproven.append(path.name)
        elif _dead(marker):
            if _unproven_leftover(path) is None and _remove(path):
                removed += 1
            else:
                unproven.append(path.name)
        elif not _alive_here(marker):
            unproven.append(path.name)  # another machine's, boot's or namespace's run
    if removed:
        said.append(f"removed {removed} unfinished output folder{'s' if removed > 1 else ''} "
                    f"that killed runs left beside {str(target)!r}")
    aside = [(p, m) for p, m in olds if m.get("kind") == "aside"]
    unproven += [p.name for p, m in olds if m.get("kind") != "aside"]
    here = _marker_of_target(target)
    if os.path.lexists(target):
        for path, marker in aside:
            # Killed after the new output was moved into place: the target is the run that
            # replaced this one, and this one was to be removed.
            replaced = here is not None and here.get("kind") == "run" \
                and here.get("suffix") == marker.get("by")
            if replaced and why_unproven(path) is None and _remove(path):
                continue
            unproven.append(path.name)
        drop_marker(target)
    elif aside:
        proven = [(p, m) for p, m in aside if why_unproven(p) is None]
        unproven += [p.name for p, m in aside if (p, m) not in proven]
        if proven:
            newest, _ = max(proven, key=lambda pm: (_number(pm[1].get("time")), pm[0].name))
            try:
                os.rename(newest, target)
            except OSError as error:
                raise OutputFolderError(f"the output folder {str(target)!r}, which an interrupted "
                                        f"run had moved aside to {newest.name!r}, cannot be put "
                                        f"back ({error.strerror}); rename it back by hand") from None
            drop_marker(target)
            said.insert(0, f"put back the output folder {str(target)!r}: an interrupted run had "
                           f"moved it aside to {newest.name!r}")
            unproven += [p.name for p, _ in proven if p != newest]
    if unproven:
        shown = ", ".join(repr(n) for n in sorted(set(unproven)))
        count = len(set(unproven))
        said.append(f"left alone {count} folder{'s' if count > 1 else ''} beside {str(target)!r} "
                    f"named like zu-tav's but not provably its own or abandoned: {shown}")
    return "; ".join(said) if said else None


def _number(value) -> float:
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else 0.0


def _alive_here(marker: dict) -> bool:
    """Whether the marker's run is a process of this machine's boot and PID namespace (a live
    concurrent run, whose folder is its own business)."""
    here = run_signature()
    return all(marker.get(k) == here[k] and here[k] is not None for k in ("host", "boot", "pidns"))


def _marker_of_target(target: Path) -> Optional[dict]:
    """The marker a completed run leaves in its target until it has removed the old folder."""
    path = target / MARKER
    try:
        if target.is_symlink() or not stat.S_ISREG(os.lstat(path).st_mode):
            return None
        with open(path, encoding="utf-8") as handle:
            record = json.load(handle)
    except (OSError, ValueError):
        return None
    return record if isinstance(record, dict) and record.get("generator") == "zu-tav" else None


def drop_marker(target: Path) -> None:
    if _marker_of_target(target) is not None:
        with contextlib.suppress(OSError):
            os.unlink(target / MARKER)


def _remove(folder: Path) -> bool:
    shutil.rmtree(folder, ignore_errors=True)
    return not os.path.lexists(folder)


def write_marker(folder: Path, record: dict) -> None:
    with open(folder / MARKER, "w", encoding="utf-8") as handle:
        json.dump({"generator": "zu-tav", **record, "time": time.time()}, handle)
        handle.write("\n")
        handle.flush()
        os.fsync(handle.fileno())


def is_inside(path: Path, folder: Path) -> bool:
    """Whether ``path`` is ``folder`` or lies within it (links resolved)."""
    try:
        path.resolve().relative_to(folder.resolve())
        return True
    except (ValueError, OSError):
        return False


