"""What the command line reads: DATA's files, their checks, the rows that name a bad value,
and the Dask cluster the work may run on.

Like :mod:`zu_tav.cli`, this module imports only the standard library when loaded;
pandas and Dask are loaded by the functions that need them.
"""

from __future__ import annotations

import contextlib
import os
import sys
import threading
from typing import Any, Optional

from zu_tav.io.formats import is_nested


class CommandError(ValueError):
    """Bad input that the command names in one line (exit status 2)."""


def one_line(value) -> str:
    return " ".join(str(value).split())


def on_cluster(args) -> bool:
    return getattr(args, "scheduler", None) is not None or getattr(args, "workers", None) is not None


def table_files(path: str) -> tuple:
    """(files, format) of DATA: one file, a folder's own table files, or a glob's matches."""
    import glob

    from zu_tav.io import formats as _formats

    if not os.path.isdir(path) and not glob.has_magic(path):
        if not os.path.exists(path):
            raise CommandError(f"no such file: {path!r}")
        if _formats.table_format(path) is None:
            raise CommandError(f"cannot tell the format of {path!r} from its name; give a file "
                               f"named {_formats.KNOWN}")
    files = _formats.table_files(path, "")
    if not files:
        what = "folder" if os.path.isdir(path) else "pattern"
        raise CommandError(f"no table files ({_formats.KNOWN}) in the {what} {path!r}")
    return files, _formats.files_format(files, path, "", "rename it or leave it out")


class Rows:
    """Maps a row of the concatenated table back to its file and its row there.

    A text file's first line is its header, so its first row is row 2; a Parquet
    file's first row is row 1.
    """

    def __init__(self, files: list, lengths: list, kind: str):
        self.files = files
        self.starts = [0]
        for length in lengths:
            self.starts.append(self.starts[-1] + length)
        self.first = 1 if kind == "parquet" else 2

    def name(self, position: int) -> str:
        import bisect

        k = max(bisect.bisect_right(self.starts, position) - 1, 0)
        k = min(k, len(self.files) - 1)
        row = position - self.starts[k] + self.first
        if len(self.files) == 1:
            return f"row {row} of the file"
        return f"row {row} of {os.path.basename(self.files[k])}"

    def rewrite(self, message: str) -> str:
        """A library message about table rows, its row numbers those of the files."""
        import re

        return re.sub(r"\brow (\d+)\b", lambda m: self.name(int(m.group(1))), message)


def read_table(path: str):
    """A coded table read with pandas, its format told by the file name.

    A folder or a glob pattern gives its files one after another, in order of name.
    """
    return read_pandas(path)[0]


def _text_options(kind: str, sep: Optional[str], where: str) -> dict:
    """The reader's options for ``--sep``: none for the name's own separator."""
    if sep is None:
        return {}
    if kind == "parquet":
        raise CommandError(f"--sep: {where} is Parquet, which has no separator; leave --sep out")
    return {"sep": sep}


def read_pandas(path: str, named=None, sep: Optional[str] = None):
    """(table, rows) of DATA, read as :func:`zu_tav.read_coded` reads it; from Parquet files the
    plain columns and the ``named`` ones."""
    from zu_tav.method.distributed import read_frames

    files, kind = table_files(path)
    options = _text_options(kind, sep, repr(path))
    try:
        table, lengths = read_frames(files, kind, "", named=named, **options)
    except CommandError:
        raise
    except ValueError as error:
        raise CommandError(str(error)) from None
    return table, Rows(files, lengths, kind)


def read(args):
    """The table, and the map from its rows to the files' rows (None on a cluster).

    With a cluster asked for, the table is read by Dask on the cluster, even when it
    is one small file, so that the work runs where it was asked to.
    """
    sep = getattr(args, "sep", None)
    if not on_cluster(args):
        return read_pandas(args.data, [n for names in named_columns(args).values() for n in names],
                           sep)
    from zu_tav.method import distributed as distributed
    from zu_tav.method.partitions import whole_conversations

    files, kind = table_files(args.data)
    options = _text_options(kind, sep, repr(args.data))
    if kind == "parquet":
        # The plain columns and the named ones: an unused list or struct column never matters.
        named = {n for names in named_columns(args).values() for n in names}
        options["columns"] = [name for name, type_ in _column_types(files[0], kind).items()
                              if name in named or not is_nested(type_)]
    frame = distributed.read_coded(files[0] if len(files) == 1 else args.data, format=kind, small=0,
                                   dask=True, **options)
    if frame.npartitions != len(files):
        return frame, None  # files split into blocks: a block's rows cannot be told apart
    # One partition per file: each row's label says its file and its row there.
    labelled = frame.map_partitions(_label_rows, partition_info=True, meta=frame._meta)
    # Whether each file holds whole conversations, read from the conversation columns
    # alone (the relabelled frame would make Dask read every column): then nothing is
    # shuffled.
    whole_conversations(frame, args.conversation, also=labelled)
    return labelled, _FileRows(files, kind)


#: A row's label on a cluster: its file's number times this, plus its row in the file.
_PER_FILE = 2**40


def _label_rows(frame, partition_info=None):
    import pandas as pd

    start = int(partition_info["number"]) * _PER_FILE if partition_info else 0
    frame = frame.copy(deep=False)
    frame.index = pd.RangeIndex(start, start + len(frame))
    return frame


class _FileRows(Rows):
    """Rows labelled by :func:`_label_rows`: file number and row within it."""

    def __init__(self, files: list, kind: str):
        super().__init__(files, [], kind)

    def name(self, position: int) -> str:
        k, row = divmod(position, _PER_FILE)
        if not 0 <= k < len(self.files):
            return f"row {position}"
        if len(self.files) == 1:
            return f"row {row + self.first} of the file"
        return f"row {row + self.first} of {os.path.basename(self.files[k])}"


def look_before_reading(args) -> None:
    """On a cluster, the files' headers checked here before any worker starts."""
    if on_cluster(args):
        _check_files(*table_files(args.data), args)


def named_columns(args) -> dict:
    named = {"units": getattr(args, "units", None) or [], "conversation": args.conversation,
             "codes": args.codes, "line_order": [args.line_order] if args.line_order else []}
    if getattr(args, "compare", None):
        named["compare"] = [args.compare[0]]
    if getattr(args, "text", None):
        named["text"] = [args.text]
    if getattr(args, "paired_by", None):
        named["paired_by"] = list(args.paired_by)
    if getattr(args, "cluster_by", None):
        named["cluster_by"] = list(args.cluster_by)
    return named


def _check_files(files: list, kind: str, args) -> None:
    """Before Dask reads them: every named column in every file, of one type across files."""
    named = [n for names in named_columns(args).values() for n in names]
    seen: dict = {}
    options = _text_options(kind, getattr(args, "sep", None), repr(args.data))
    for name in files:
        types = _column_types(name, kind, options)
        for column in named:
            if column not in types:
                option = next(o for o, ns in named_columns(args).items() if column in ns)
                from zu_tav._hints import did_you_mean

                raise CommandError(f"--{option.replace('_', '-')}: no column {column!r} in "
                                   f"{name!r}{header_hint(list(types))}"
                                   f"{did_you_mean(column, map(str, types))}")
            if kind == "parquet":
                if is_nested(types[column]):
                    option = next(o for o, ns in named_columns(args).items() if column in ns)
                    raise CommandError(f"--{option.replace('_', '-')}: column {column!r} of "
                                       f"{name!r} holds nested values ({types[column]}); give a "
                                       "column of plain values (text or numbers)")
                first = seen.setdefault(column, (name, types[column]))
                if not _compatible(first[1], types[column]):
                    raise CommandError(
                        f"column {column!r} is {types[column]} in {name!r} but {first[1]} in "
                        f"{first[0]!r}; the files must agree on each column's type")


def _column_types(name: str, kind: str, options: Optional[dict] = None) -> dict:
    from zu_tav.io import formats as _formats

    if kind == "parquet":
        import pyarrow.parquet as pq

        try:
            schema = pq.read_schema(name)
        except Exception as error:  # pyarrow's own error types differ by version
            raise CommandError(f"{name!r} cannot be read as Parquet: {one_line(error)}") from None
        again = _formats.twice(schema.names)
        if again:
            raise CommandError(f"{name!r} has two columns named {again[0]!r}; give every column "
                               "its own name")
        return {field.name: field.type for field in schema}
    header = _formats.read_file(name, kind, "", nrows=0, **(options or {}))
    return {column: None for column in header.columns}


def check_values(data, args, rows) -> Any:
    """The pandas table with Decimal codes as floats; values no column may hold named by row.

    Parquet decimals arrive as Python objects, which count like numbers; a code beyond
    the range of a 64-bit integer, or a dict or list where a label or text belongs,
    is refused with the file's row.
    """
    import decimal
    import numbers

    import pandas as pd

    for option, names in named_columns(args).items():
        for name in names:
            column = data[name]
            if column.dtype != object:
                continue
            values = column.dropna()
            if option == "codes":
                if len(values) and all(isinstance(v, decimal.Decimal) for v in values):
                    data = data.assign(**{name: pd.to_numeric(column.astype(float))})
                    continue
                huge = [k for k, v in values.items()
                        if isinstance(v, numbers.Integral) and not -2**63 <= int(v) < 2**63]
                if huge:
                    raise CommandError(f"--codes: column {name!r} holds {values[huge[0]]} in "
                                       f"{rows.name(huge[0])}, beyond the whole numbers a code "
                                       "may hold (below 2^63)")
                continue
            nested = [k for k, v in values.items() if isinstance(v, (dict, list, set, tuple))
                      or hasattr(v, "__array__")]
            if nested:
                kind = type(values[nested[0]]).__name__
                raise CommandError(f"--{option.replace('_', '-')}: column {name!r} holds a "
                                   f"{kind} in {rows.name(nested[0])}; give a column of plain "
                                   "values (text or numbers)")
    return data


def _compatible(a, b) -> bool:
    import pyarrow as pa

    if a == b:
        return True
    number = (pa.types.is_integer, pa.types.is_floating)
    text = (pa.types.is_string, pa.types.is_large_string)
    return (any(t(a) for t in number) and any(t(b) for t in number)) or \
        (any(t(a) for t in text) and any(t(b) for t in text))


class _Watchdog(threading.Thread):
    """Stops the run (as Ctrl-C would) once the cluster has had no workers for ``seconds``."""

    def __init__(self, client, seconds: float, where: str):
        super().__init__(name="zu-tav worker watch", daemon=True)
        self.client = client
        self.seconds = seconds
        self.where = where
        self.reason: Optional[str] = None
        self._done = threading.Event()

    def run(self) -> None:
        import _thread
        import time

        since = None
        while not self._done.wait(min(1.0, self.seconds / 4)):
            try:
                workers = len(self.client.nthreads())
            except Exception:
                workers = 0
            now = time.monotonic()
            if workers:
                since = None
                continue
            since = now if since is None else since
            if now - since >= self.seconds and not self._done.is_set():
                self.reason = (f"the cluster {self.where} has had no workers for "
                               f"{self.seconds:g} s; start workers for it, or give "
                               "--worker-timeout SECONDS to wait longer")
                _thread.interrupt_main()
                return

    def stop(self) -> None:
        self._done.set()


WATCHES: list = []
#: The step the run is in (one description), for the line a MemoryError ends in.
STEP: list = []
#: Set once a run has begun to start or reach a cluster.
CLUSTERS: list = []


@contextlib.contextmanager
def cluster(args):
    """A Dask client for the run (or nothing); Dask's own log kept to errors."""
    if not on_cluster(args):
        yield None
        return
    import logging

    from zu_tav.method import distributed as distributed
    from zu_tav.method.partitions import whole_conversations

    CLUSTERS.append(args.scheduler or args.workers)
    # The event loop's complaints about work cut short by an interrupt are not the user's.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    try:
        manager = distributed.client(scheduler=args.scheduler, workers=args.workers,
                                     connect_timeout=args.connect_timeout)
        with _quiet_workers(args.workers is not None):
            client = manager.__enter__()
    except ValueError as error:
        raise CommandError(_as_option(error)) from None
    except OSError as error:
        raise CommandError(_as_option(error)) from None
    with contextlib.ExitStack() as stack:
        stack.push(manager)
        # Set once Dask has configured its loggers on import: the scheduler's notes
        # (ports, shuffles) are not the user's business.
        logging.getLogger("distributed").setLevel(logging.CRITICAL)
        where = f"at {args.scheduler}" if args.scheduler else "of local workers"
        watch = _Watchdog(client, args.worker_timeout, where)
        WATCHES.append(watch)
        watch.start()
        try:
            yield client
        finally:
            watch.stop()


@contextlib.contextmanager
def _quiet_workers(local: bool):
    """Local worker processes start with their standard error on the null device.

    They share the terminal's process group, so Ctrl-C reaches them too, and each
    would print its own traceback; their failures reach this process as exceptions,
    which it reports in one line.
    """
    if not local:
        yield
        return
    sys.stderr.flush()
    saved = os.dup(2)
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        try:
            os.dup2(null, 2)
        finally:
            os.close(null)
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def _as_option(error) -> str:
    """A message of :func:`zu_tav.method.distributed.client` as the command line's option says it."""
    text = str(error)
    return "--scheduler: " + text[len("client: "):] if text.startswith("client: ") else text


def check_columns(data, source: str, **named) -> None:
    """Every named column is in the table, or one line naming the option and the column."""
    from zu_tav.io.formats import twice as repeated

    present = list(data.columns)
    known = set(present)
    twice = set(repeated(present))
    for option, names in named.items():
        if not names:
            continue
        missing = [n for n in names if n not in known]
        if missing:
            shown = ", ".join(map(str, present[:30])) + (", ..." if len(present) > 30 else "")
            from zu_tav._hints import did_you_mean

            raise CommandError(
                f"--{option.replace('_', '-')}: no column {missing[0]!r} in {source}"
                f"{header_hint(present)}; its columns are: {shown}"
                f"{did_you_mean(missing[0], map(str, present))}"
            )
        clash = [n for n in names if n in twice]
        if clash:
            raise CommandError(f"--{option.replace('_', '-')}: {source} has two columns named "
                               f"{clash[0]!r}; give every column its own name")


def header_hint(present: list) -> str:
    """After "no column NAME": a word on the separator when the whole header was read as
    one column that holds another separator, or ""."""
    from zu_tav._hints import SEPARATED, SEPARATOR_WORDS, sep_option, suggested_separator

    if len(present) != 1:
        return ""
    sep = suggested_separator(str(present[0]), None)
    if sep is None:
        return ""
    return (f" (the header holds {SEPARATOR_WORDS[sep]}: if the file is {SEPARATED[sep]}-"
            f"separated, give {sep_option(sep)})")


def match_value(values, text: str, column: str, where: str, option: str = "--compare",
                what: str = "the group value"):
    """The value of a column that the command-line text ``text`` names."""
    import numpy as np
    import pandas as pd

    present = pd.unique(pd.Series(values).dropna())
    for value in present:
        if str(value) == text:
            return value
    try:
        number = float(text)
    except ValueError:
        number = None
    if number is not None:
        for value in present:
            if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool) \
                    and float(value) == number:
                return value
    shown = ", ".join(repr(str(v)) for v in sorted(present, key=str)[:12])
    if len(present) > 12:
        shown += f" and {len(present) - 12} more"
    from zu_tav._hints import did_you_mean

    raise CommandError(f"{option}: {what} {text!r} does not occur in {where} "
                       f"column {column!r} (its values: {shown})"
                       f"{did_you_mean(text, map(str, present))}")
