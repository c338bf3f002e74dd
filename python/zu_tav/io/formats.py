"""The table formats this package reads, told by a file's name: one table for every reader.

``read_coded`` and the command line both ask :func:`table_format`, so a suffix means
the same thing wherever a file is read.
"""

from __future__ import annotations

import os
from typing import Optional

#: Suffix (lower case) -> format. A compression suffix may follow a text format's.
SUFFIXES = {
    ".csv": "csv",
    ".tsv": "tsv",
    ".tab": "tsv",
    ".parquet": "parquet",
    ".pq": "parquet",
    ".parq": "parquet",
}

#: Compressions pandas and Dask undo while reading a CSV or TSV file.
COMPRESSIONS = (".gz", ".bz2", ".xz", ".zip", ".zst")

#: The field separator of each text format.
SEPARATORS = {"csv": ",", "tsv": "\t"}

#: For messages: the suffixes, in the order a reader would list them.
KNOWN = ".csv, .tsv, .tab, .parquet, .pq, .parq (text formats also compressed: .gz, .bz2, .xz, .zip, .zst)"


def table_format(path) -> Optional[str]:
    """``"csv"``, ``"tsv"`` or ``"parquet"`` as the file's name tells it, or ``None``.

    Parameters
    ----------
    path : str or path-like
        A file name; only its last component is looked at.

    Returns
    -------
    str or None
        The format, or ``None`` when the name ends in no known suffix (a compressed
        Parquet name such as ``x.parquet.gz`` is not a known one).

    Examples
    --------
    >>> table_format("talk/part-1.TSV.gz"), table_format("a.parq"), table_format("a.json")
    ('tsv', 'parquet', None)
    """
    name = os.path.basename(os.fspath(path).rstrip("/\\")).lower()
    compressed = False
    for suffix in COMPRESSIONS:
        if name.endswith(suffix):
            name = name[: -len(suffix)]
            compressed = True
            break
    kind = SUFFIXES.get(os.path.splitext(name)[1])
    if compressed and kind == "parquet":
        return None
    return kind

_NAMES = {"csv": "CSV", "tsv": "TSV", "parquet": "Parquet"}


def _lead(op: str) -> str:
    """The start of a message: the operation's name, or nothing for the command line's own."""
    return f"{op}: " if op else ""


def is_regular(path) -> bool:
    """Whether ``path`` is a regular file (links followed): a pipe or a device is not."""
    import stat

    try:
        return stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        return False


def table_files(path: str, op: str) -> list:
    """The table files ``path`` names: a folder's own (not its subfolders'), a glob's, or one file.

    A folder contributes the files whose names :func:`table_format` knows; a glob
    pattern every file it matches (folders skipped). A pipe, a device or another
    file that is not a regular file is refused: reading one could wait forever.
    """
    import glob

    if os.path.isdir(path):
        names = sorted(n for n in os.listdir(path) if table_format(n) is not None)
        found = [os.path.join(path, n) for n in names]
        found = [f for f in found if not os.path.isdir(f)]
    elif glob.has_magic(path):
        found = sorted(p for p in glob.glob(path) if not os.path.isdir(p))
    elif os.path.exists(path):
        found = [path]
    else:
        found = []
    for name in found:
        if not is_regular(name):
            raise ValueError(_lead(op) + f"{name!r} is not a regular file (a pipe, socket or device); "
                             "only files are read, since reading one of these could wait forever")
    return found


def files_format(files: list, path: str, op: str, hint: str) -> str:
    """The one format of ``files``, or a ValueError naming the file that has none."""
    kinds = set()
    for name in files:
        kind = table_format(name)
        if kind is None:
            raise ValueError(_lead(op) + f"cannot tell the format of {name!r} from its name ({KNOWN}); "
                             f"{hint}")
        kinds.add(kind)
    if len(kinds) > 1:
        first, second = sorted(_NAMES[k] for k in kinds)[:2]
        raise ValueError(_lead(op) + f"{path!r} holds both {first} and {second} files; read them apart")
    return kinds.pop()


def twice(names) -> list:
    """The names that occur more than once, in the order of their second occurrence."""
    seen, again = set(), []
    for name in names:
        if name in seen:
            again.append(name)
        seen.add(name)
    return again


def read_file(path: str, kind: str, op: str, named=None, **options):
    """One table file with pandas; a malformed text file named in one sentence.

    The memory the reading needs is checked first (see :mod:`zu_tav.io.limits`), and a
    compressed file is read with a bound on its expanded size. From a Parquet file only
    the columns of plain values are read, and the ``named`` ones (an unused list or
    struct column never matters); ``named=None`` reads every column.
    """
    import pandas as pd

    from zu_tav.io import limits as _limits

    if kind == "parquet":
        import pyarrow.parquet as pq

        schema = pq.read_schema(path)
        names = list(schema.names)
        again = twice(names)
        if again:
            raise ValueError(_lead(op) + f"{path!r} has two columns named {again[0]!r}; "
                             "give every column its own name")
        if named is not None and "columns" not in options:
            wanted = set(named)
            options["columns"] = [field.name for field in schema
                                  if field.name in wanted or not is_nested(field.type)]
        if options.get("nrows") == 0:
            options.pop("nrows")
            return pd.DataFrame(columns=options.get("columns", names))
        _limits.check_parquet(path, options.get("columns", names))
        return pd.read_parquet(path, **options)
    if "sep" not in options and "delimiter" not in options:
        options["sep"] = SEPARATORS[kind]
    options.setdefault("low_memory", False)
    handle = None
    if options.get("nrows") != 0:
        _limits.check_text(path)
        handle = _limits.open_bounded(path)
    try:
        if handle is not None:
            with handle:
                return pd.read_csv(handle, compression=None, encoding="utf-8", **options)
        return pd.read_csv(path, **options)
    except pd.errors.ParserError as error:
        if "out of memory" in str(error).lower():
            raise MemoryError(f"parsing {path!r}") from None
        used = options.get("sep", options.get("delimiter"))
        raise ValueError(_lead(op) + f"{path!r}: its rows have different numbers of fields "
                         f"({_where(str(error))}); {_separator_hint(path, kind, used, op)}") from None
    except UnicodeDecodeError:
        raise ValueError(_lead(op) + f"{path!r} is not UTF-8 text; save it as UTF-8 (or give a "
                         "Parquet file)") from None
    except pd.errors.EmptyDataError:
        raise ValueError(_lead(op) + f"{path!r} is empty: it has no header row") from None


def is_nested(kind) -> bool:
    """Whether an Arrow type holds lists, structs or maps (also inside a dictionary)."""
    import pyarrow as pa

    return pa.types.is_nested(kind) or pa.types.is_dictionary(kind) and pa.types.is_nested(
        kind.value_type)


def _where(message: str) -> str:
    import re

    found = re.search(r"Expected (\d+) fields in line (\d+), saw (\d+)", message)
    if found:
        wanted, line, saw = found.groups()
        return f"line {line} has {saw}, the lines before it {wanted}"
    return " ".join(message.split())


def header_line(path) -> str:
    """The first line of a text file, plain or compressed by gzip, bzip2 or xz, or ""
    when it cannot be read so (other compressions are not looked into)."""
    import bz2
    import gzip
    import lzma

    name = str(path).lower()
    openers = {".gz": gzip.open, ".bz2": bz2.open, ".xz": lzma.open}
    opener = next((o for suffix, o in openers.items() if name.endswith(suffix)), None)
    if opener is None and name.endswith(COMPRESSIONS):
        return ""
    try:
        with (opener or open)(path, "rt", encoding="utf-8", errors="replace") as handle:
            return handle.readline()
    except (OSError, EOFError, lzma.LZMAError):
        return ""


def _separator_hint(path: str, kind: str, used, op: str) -> str:
    """A word on the separator of a text file whose rows did not split evenly.

    The command line's (``op`` empty) names its ``--sep``; ``read_coded``'s its ``sep=``.
    """
    from zu_tav import _hints

    head = header_line(path)
    default = SEPARATORS[kind]
    used = used if isinstance(used, str) else default
    read = ("(a .csv file is read comma-separated)" if kind == "csv"
            else "(a .tsv or .tab file is read tab-separated)")
    if used != default:
        shown = _hints.sep_option(used) if not op else f"sep={used!r}"
        read = f"(it was read with {shown})"
    if not op:
        hint = _hints.separator_hint(head, used, default)
        if hint:
            return f"{hint} {read}"
    else:
        sep = _hints.suggested_separator(head, used)
        if sep is not None:
            rename = {",": ".csv", "\t": ".tsv"}.get(sep) if used == default else None
            action = f"name it {rename}" if rename else f"pass sep={sep!r}"
            return (f"its header holds {_hints.SEPARATOR_WORDS[sep]}: if it is "
                    f"{_hints.SEPARATED[sep]}-separated, {action} {read}")
    other = "--sep" if not op else "sep="
    return ("check its separator (.csv is read comma-separated, .tsv and .tab tab-separated, "
            f"another is given with {other}) and that text holding the separator is quoted")
