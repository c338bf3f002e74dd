"""What a run may hold: the memory it can still take, what reading a table will need, how far a
compressed file may expand, and how long a text the report keeps may be.

A process stopped by the kernel for want of memory says nothing, so the reading checks
its need first, against the smallest of the machine's available memory, the process's
address-space limit (``ulimit -v``, ``prlimit --as``) and its control group's limit, and
refuses in one line when the table will not fit. This module imports only the standard
library.
"""

from __future__ import annotations

import io
import os
import re
from typing import Optional

#: Characters of one text value (a line of talk, a label) that the report's page and its
#: exploration keep; a longer text is cut there and ends in "…". The CSV files keep it whole.
TEXT_LIMIT = 2000

#: The environment variable that sets the bound on a compressed file's expanded size (bytes,
#: or a number with K, M, G or T).
EXPANDED_VARIABLE = "ZU_TAV_MAX_EXPANDED"

#: Reading a text table takes about this many times its bytes (the parser's buffer and the
#: columns' values) ...
_PER_BYTE = 2.0
#: ... and this many bytes per field on top (the values' objects and pointers).
_PER_FIELD = 24.0


def cut_text(value: str, limit: int = TEXT_LIMIT) -> str:
    """``value`` cut to ``limit`` characters, the last one "…", when it is longer.

    Examples
    --------
    >>> cut_text("abcdef", 4)
    'abc…'
    >>> cut_text("abc", 4)
    'abc'
    """
    return value if len(value) <= limit else value[: limit - 1] + "…"


def _meminfo(field: str) -> Optional[int]:
    try:
        with open("/proc/meminfo", encoding="ascii") as handle:
            for line in handle:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _status(field: str) -> Optional[int]:
    try:
        with open("/proc/self/status", encoding="ascii") as handle:
            for line in handle:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _number_in(path: str) -> Optional[int]:
    try:
        with open(path, encoding="ascii") as handle:
            text = handle.read().strip()
    except OSError:
        return None
    return int(text) if text.isdigit() else None


def _cgroup_room() -> Optional[int]:
    """What this process's control group may still take, or None without a limit."""
    try:
        with open("/proc/self/cgroup", encoding="ascii") as handle:
            lines = handle.read().splitlines()
    except OSError:
        return None
    for line in lines:
        parts = line.split(":", 2)
        if len(parts) != 3:
            continue
        if parts[0] == "0" and parts[1] == "":  # the unified hierarchy
            base = "/sys/fs/cgroup" + parts[2].rstrip("/")
            limit = _number_in(base + "/memory.max") or _number_in("/sys/fs/cgroup/memory.max")
            used = _number_in(base + "/memory.current") or _number_in("/sys/fs/cgroup/memory.current")
        elif "memory" in parts[1].split(","):
            base = "/sys/fs/cgroup/memory"
            limit = _number_in(base + "/memory.limit_in_bytes")
            used = _number_in(base + "/memory.usage_in_bytes")
        else:
            continue
        if limit is not None and limit < 1 << 60:
            return max(limit - (used or 0), 0)
    return None


def budget() -> tuple:
    """(bytes, what bounds them): the memory this process can still take.

    The smallest of the machine's available memory, the room left under the
    address-space limit and the room left in the control group; ``(None, "")`` when
    none of them can be read.
    """
    found = []
    available = _meminfo("MemAvailable")
    if available is not None:
        found.append((available, "the memory available on this machine"))
    try:
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
        if soft != resource.RLIM_INFINITY:
            size = _status("VmSize") or 0
            found.append((max(soft - size, 0), "the room left under the address-space limit "
                                               f"({_size(soft)})"))
    except (ImportError, OSError, ValueError):
        pass
    room = _cgroup_room()
    if room is not None:
        found.append((room, "the room left under the control group's memory limit"))
    if not found:
        return None, ""
    return min(found)


def _size(count: float) -> str:
    for unit, scale in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if count >= scale:
            return f"{count / scale:.1f} {unit}"
    return f"{int(count)} bytes"


def parse_size(text: str) -> Optional[int]:
    """``"16G"`` -> 16 * 2**30 bytes; None when the text is no size.

    Examples
    --------
    >>> parse_size("16G"), parse_size("2048"), parse_size("lots")
    (17179869184, 2048, None)
    """
    found = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([KMGT]?)i?B?\s*", text or "", re.IGNORECASE)
    if not found:
        return None
    scale = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}[found.group(2).upper()]
    return int(float(found.group(1)) * scale)


class OutOfRoom(ValueError):
    """A table that will not fit in the memory this process can take; the message says why."""


def _fields(path: str, opener, size: int) -> float:
    """The fields a text table holds, estimated from its first 64 KiB."""
    try:
        with opener(path) as handle:
            head = handle.read(1 << 16)
    except (OSError, EOFError):
        return 0.0
    lines = head.count(b"\n")
    if lines <= 1:
        return 0.0
    columns = head.split(b"\n", 1)[0].count(b",") + head.split(b"\n", 1)[0].count(b"\t") + 1
    return size / (len(head) / lines) * columns


def check_text(path: str) -> None:
    """Refuse, in one line, a text table too large for the memory this process can take."""
    if compression(path) is not None:
        return  # bounded while it is read (see open_bounded)
    size = os.path.getsize(path)
    need = _PER_BYTE * size + _PER_FIELD * _fields(path, lambda p: open(p, "rb"), size)
    _check(path, need)


def _check(path: str, need: float) -> None:
    room, bound = budget()
    if room is not None and need > room:
        raise OutOfRoom(f"reading {path!r} needs about {_size(need)} of memory, more than the "
                        f"{_size(room)} this run can take ({bound}); give a smaller table, split "
                        "it into files for --workers N, or free memory")


def check_parquet(path: str, columns: list) -> None:
    """As :func:`check_text`, for the columns read from a Parquet file (from its metadata)."""
    import pyarrow.parquet as pq

    try:
        metadata = pq.ParquetFile(path).metadata
    except Exception:  # unreadable: the reader names it
        return
    names = set(columns)
    need = 0.0
    for g in range(metadata.num_row_groups):
        group = metadata.row_group(g)
        for c in range(group.num_columns):
            chunk = group.column(c)
            if chunk.path_in_schema.split(".")[0] in names:
                need += _PER_BYTE * chunk.total_uncompressed_size + _PER_FIELD * group.num_rows
    _check(path, need)


def compression(path: str) -> Optional[str]:
    name = os.fspath(path).lower()
    for suffix, kind in ((".gz", "gzip"), (".bz2", "bz2"), (".xz", "xz"), (".zip", "zip"),
                         (".zst", "zstd")):
        if name.endswith(suffix):
            return kind
    return None


def expanded_bound() -> tuple:
    """(bytes, how it was set): how far a compressed file may expand while it is read."""
    text = os.environ.get(EXPANDED_VARIABLE)
    if text:
        size = parse_size(text)
        if size is None:
            raise ValueError(f"{EXPANDED_VARIABLE}={text!r} is not a size; give bytes or a number "
                             "with K, M, G or T (such as 16G)")
        return size, f"set by {EXPANDED_VARIABLE}"
    room, _ = budget()
    if room is None:
        return None, ""
    return int(room / (_PER_BYTE + 1.0)), "a third of the memory this run can take"


class Expanded(ValueError):
    """A compressed file that expands beyond the bound; the message names the bound."""


class _Bounded(io.RawIOBase):
    """A decompressing stream that stops once more than ``bound`` bytes came out of it, or
    once reading what came out would need more memory than this run can take."""

    def __init__(self, stream, path: str, bound: Optional[int], how: str):
        self._stream, self._path, self._bound, self._how = stream, path, bound, how
        self._count = self._lines = 0
        self._columns = 0
        self._room, self._why = budget()

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        data = self._stream.read(len(buffer))
        if not self._columns and data:
            header = data.split(b"\n", 1)[0]
            self._columns = header.count(b",") + header.count(b"\t") + 1
        self._count += len(data)
        self._lines += data.count(b"\n")
        if self._bound is not None and self._count > self._bound:
            raise Expanded(f"{self._path!r} expands to more than {_size(self._bound)} when "
                           f"decompressed, the bound for compressed input here ({self._how}); "
                           f"set {EXPANDED_VARIABLE} to a larger size (such as "
                           f"{EXPANDED_VARIABLE}=16G) to raise it, or give the file "
                           "decompressed")
        need = _PER_BYTE * self._count + _PER_FIELD * self._lines * self._columns
        if self._room is not None and need > self._room:
            raise OutOfRoom(f"reading {self._path!r} needs more than {_size(self._room)} of "
                            f"memory, what this run can take ({self._why}), after "
                            f"{_size(self._count)} of its decompressed text; give a smaller "
                            "table, split it into files for --workers N, or free memory")
        buffer[: len(data)] = data
        return len(data)

    def close(self) -> None:
        try:
            self._stream.close()
        finally:
            super().close()


def open_bounded(path: str):
    """A compressed text file opened for reading with the bound on its expanded size, or None
    for a file this module does not decompress (an uncompressed one; Zstandard, which pandas
    reads through its own module)."""
    kind = compression(path)
    if kind is None or kind == "zstd":
        return None
    bound, how = expanded_bound()
    if kind == "gzip":
        import gzip

        stream = gzip.open(path, "rb")
    elif kind == "bz2":
        import bz2

        stream = bz2.open(path, "rb")
    elif kind == "xz":
        import lzma

        stream = lzma.open(path, "rb")
    else:
        import zipfile

        archive = zipfile.ZipFile(path)
        members = [m for m in archive.infolist() if not m.is_dir()]
        if len(members) != 1:
            archive.close()
            raise ValueError(f"{path!r} holds {len(members)} files; a .zip table must hold "
                             "exactly one")
        stream = archive.open(members[0])
    return io.BufferedReader(_Bounded(stream, path, bound, how), buffer_size=1 << 16)
