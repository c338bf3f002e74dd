"""Corpora larger than one machine's memory: the accumulation on a Dask cluster.

Accumulation is the one step whose input grows with the corpus: every line of every
conversation. Everything after it works on the unit table, which is small. Here each
partition of a Dask DataFrame is accumulated where it lies, with the same one-pass
kernel as the pandas path, into a small table of per-unit sums; those tables are
combined by a groupby-sum and only the result comes back to the caller.

Dask (``dask[dataframe]`` with ``distributed``) is optional: ``pip install
'dask[dataframe]' distributed`` (or ``pip install '.[dask]'`` in a clone). It is
imported only when a function of this module needs it.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Any, Hashable, Optional, Sequence, Union

import numpy as np
import pandas as pd

from zu_tav.io.formats import COMPRESSIONS, SEPARATORS, files_format, read_file, table_files
from zu_tav.method.table import (
    DEFAULT_WINDOW_BACK,
    Accumulation,
    Columns,
    accumulate_frame,
    assemble,
    check_one_kind,
    checked_arguments,
    first_label,
    plain,
)
from zu_tav._validation import check_bool
from zu_tav.method.cluster import client, require
from zu_tav.method.partitions import forget_whole, found_whole, whole_conversations

__all__ = ["accumulate_dask", "client", "read_coded", "whole_conversations"]

# The columns that carry each line's place in the table as given through a shuffle.
_PARTITION = "__zu_tav_partition__"
_ROW = "__zu_tav_row__"

# Partial results are combined on the workers in groups of this many.
_FAN_IN = 8

# A single file up to this size is read into pandas by read_coded.
SMALL_FILE = 256 * 2**20


# -------------------------------------------------------------------------------- read_coded


def _files(path: str) -> list:
    return table_files(path, "read_coded")


def read_coded(
    path: Union[str, "os.PathLike[str]"],
    format: Optional[str] = None,
    small: int = SMALL_FILE,
    *,
    dask: bool = False,
    client: Any = None,
    **options: Any,
):
    """Read a coded table from CSV, TSV or Parquet files: a pandas DataFrame, or Dask's when asked.

    Without ``dask`` or ``client`` the files are read with pandas, one after another,
    as the command line reads them (every file must have the same columns). With
    ``dask=True`` or a ``client`` the files are read lazily with Dask.

    Parameters
    ----------
    path : str or path-like
        A directory (its own table files, sorted by name; subfolders are not
        read), a glob pattern such as ``"corpus/part-*.parquet"``, or one file.
    format : {"csv", "tsv", "parquet"}, optional
        The files' format; by default told from their names, by the table the
        command line uses too: ``.csv`` (comma-separated), ``.tsv`` and ``.tab``
        (tab-separated), either compressed as ``.gz``, ``.bz2``, ``.xz``, ``.zip``
        or ``.zst``; ``.parquet``, ``.pq`` and ``.parq``. A text format sets the
        separator unless ``sep`` is given.
    small : int, default 256 MiB
        With ``dask``: a single file of at most this many bytes is still read with
        pandas and returned as a pandas DataFrame.
    dask : bool, default False
        Read with Dask: a Dask DataFrame (one partition per file or block).
    client : dask.distributed.Client, optional
        Read on this cluster (implies ``dask``).
    **options
        Passed to the reader (``pandas.read_csv`` / ``dask.dataframe.read_csv``,
        ``pandas.read_parquet`` / ``dask.dataframe.read_parquet``), for example
        ``sep=";"`` or ``columns=[...]``.

    Returns
    -------
    pandas.DataFrame or dask.dataframe.DataFrame
        The rows of the files, in the order of the sorted file names (pandas: one
        index from 0). Either goes straight to :func:`zu_tav.accumulate`.

    Raises
    ------
    ValueError
        No table file at ``path``, files of two formats mixed, an unknown
        ``format``, a file whose format its name does not tell, a path that is not
        a regular file (a pipe or a device, which could block forever), or a text
        file whose rows have different numbers of fields (named, with a word on
        the separator).
    ImportError
        Dask is needed (several files, or one large file) and not installed.

    Examples
    --------
    >>> import tempfile, pandas as pd
    >>> from zu_tav.method.distributed import read_coded
    >>> folder = tempfile.mkdtemp()
    >>> pd.DataFrame({"talk": [1, 1], "A": [1, 0]}).to_csv(folder + "/a.csv", index=False)
    >>> pd.DataFrame({"talk": [2, 2], "A": [0, 1]}).to_csv(folder + "/b.csv", index=False)
    >>> table = read_coded(folder)
    >>> type(table).__name__, len(table)
    ('DataFrame', 4)
    >>> read_coded(folder, dask=True).npartitions  # doctest: +SKIP
    2
    """
    path = os.fspath(path)
    if format is not None and format not in ("csv", "tsv", "parquet"):
        raise ValueError(f"read_coded: format must be 'csv', 'tsv' or 'parquet', got {format!r}")
    files = _files(path)
    if not files:
        raise ValueError(f"read_coded: no CSV, TSV or Parquet files at {path!r}")
    kind = format or files_format(files, path, "read_coded",
                                  "pass format='csv', 'tsv' or 'parquet'")
    if not dask and client is None:
        return read_frames(files, kind, "read_coded", **options)[0]
    if len(files) == 1 and os.path.getsize(files[0]) <= small:
        return read_file(files[0], kind, "read_coded", **options)
    dd = require("dask.dataframe")
    if kind != "parquet":
        if "sep" not in options and "delimiter" not in options:
            options["sep"] = SEPARATORS[kind]
        if any(f.lower().endswith(COMPRESSIONS) for f in files):
            options.setdefault("blocksize", None)  # a compressed file is read whole
        return dd.read_csv(files, **options)
    return dd.read_parquet(files, **options)


def read_frames(files: list, kind: str, op: str, named=None, **options) -> tuple:
    """Every file read with pandas and joined: ``(table, rows per file)``; refused when a
    file's columns differ from the first file's. ``named``: the columns read from a Parquet
    file beside its plain ones (see :func:`zu_tav.io.formats.read_file`)."""
    frames = [read_file(name, kind, op, named=named, **options) for name in files]
    lengths = [len(frame) for frame in frames]
    if len(frames) == 1:
        return frames[0].reset_index(drop=True), lengths
    prefix = f"{op}: " if op else ""
    for name, frame in zip(files[1:], frames[1:]):
        if list(frame.columns) != list(frames[0].columns):
            first = set(frame.columns)
            missing = [c for c in frames[0].columns if c not in first]
            known = set(frames[0].columns)
            extra = [c for c in frame.columns if c not in known]
            detail = (f"it has no column {missing[0]!r}" if missing
                      else f"it has a column {extra[0]!r}" if extra
                      else "its columns are in another order")
            raise ValueError(f"{prefix}{name!r} does not have the columns of {files[0]!r}: "
                             f"{detail}")
    return pd.concat(frames, ignore_index=True), lengths


# --------------------------------------------------------------------------- accumulate_dask


@dataclass(frozen=True)
class _Settings:
    """What every partition needs to know: the checked arguments."""

    units: list
    conversation: list
    codes: list
    metadata: Any
    back: int
    forward: int
    binary: bool
    ordered: bool
    line_order: Any  # a column name, or None for the table's own order
    order_from_index: bool


@dataclass
class _Summary:
    """Per-unit sums of some partitions, and the conversations they held.

    ``unit_first`` orders units by first appearance: (first position of the
    unit's first conversation as partition and row, line within that
    conversation). ``conversation_first`` is each conversation's first position.
    """

    units: pd.DataFrame
    unit_first: np.ndarray
    counts: np.ndarray
    metadata: pd.DataFrame
    conversations: pd.DataFrame
    conversation_first: np.ndarray
    partition: np.ndarray


class _SplitConversation(ValueError):
    """A conversation met in two partitions of a table accumulated without a shuffle."""


@dataclass
class _Refusal:
    """A partition's refusal of a row. ``where`` orders refusals as the pandas path meets
    them: the check that refused, then the row's place in the table as gathered (its
    conversation's first position as partition and row, then the line within the
    conversation)."""

    where: tuple
    message: str


def _with_positions(frame: pd.DataFrame, partition_info=None) -> pd.DataFrame:
    if partition_info is None:
        # Without it every row would claim partition 0, and lines would lose their order.
        raise RuntimeError("accumulate: Dask gave no partition number; the line order is unknown")
    number = partition_info["number"]
    frame = frame.copy(deep=False)
    frame[_PARTITION] = np.full(len(frame), number, dtype=np.int64)
    frame[_ROW] = np.arange(len(frame), dtype=np.int64)
    return frame


def _first_of_each(ids: np.ndarray, n: int, order: np.ndarray) -> np.ndarray:
    """For ids 0..n-1, the first element of ``order`` whose id it is."""
    first = np.full(n, -1, dtype=np.int64)
    # Written back to front, so the earliest occurrence is the one that stays.
    first[ids[order][::-1]] = order[::-1]
    return first


def _line_rank(frame: pd.DataFrame, settings: _Settings) -> np.ndarray:
    values = frame.index if settings.order_from_index else frame[settings.line_order]
    missing = np.asarray(pd.isna(values))
    if missing.any():
        raise ValueError(
            f"accumulate: line_order {settings.line_order!r} has a missing value in row "
            f"{first_label(frame, missing)!r}"
        )
    try:
        rank, _ = pd.factorize(values, sort=True)
    except TypeError as error:
        raise ValueError(
            f"accumulate: line_order {settings.line_order!r} holds values that cannot be sorted"
        ) from error
    return rank.astype(np.int64)


def _summarize(frame: pd.DataFrame, number: int, settings: _Settings):
    """Accumulate one partition that holds whole conversations."""
    if len(frame) == 0:
        return None
    part = frame[_PARTITION].to_numpy(dtype=np.int64)
    row = frame[_ROW].to_numpy(dtype=np.int64)
    table = frame.drop(columns=[_PARTITION, _ROW])

    # Each conversation's first position in the table as given, and its rank by it.
    conversation = table.groupby(settings.conversation, sort=False, dropna=False).ngroup().to_numpy()
    n_conversations = int(conversation.max()) + 1
    first_line = _first_of_each(conversation, n_conversations, np.lexsort((row, part)))
    first_part, first_row = part[first_line], row[first_line]
    rank = np.empty(n_conversations, dtype=np.int64)
    rank[np.lexsort((first_row, first_part))] = np.arange(n_conversations)

    # Lines grouped by conversation in that order, each conversation in its line order
    # (ties and the default order: the table's own order).
    keys = [row, part] + ([_line_rank(table, settings)] if settings.line_order is not None else [])
    order = np.lexsort(keys + [rank[conversation]])
    if not np.array_equal(order, np.arange(len(order))):
        table = table.iloc[order]
        conversation = conversation[order]

    starts = np.flatnonzero(np.diff(conversation, prepend=-1) != 0)
    line_in_conversation = np.arange(len(table)) - np.repeat(starts, np.diff(np.append(starts, len(table))))
    try:
        partial = accumulate_frame(
            table, settings.units, settings.conversation, settings.codes, settings.metadata,
            settings.back, settings.forward, settings.binary, settings.ordered,
        )
    except ValueError as error:
        at = getattr(error, "position", None)
        if at is None:
            raise
        held = conversation[at]
        where = (error.stage, int(first_part[held]), int(first_row[held]), int(line_in_conversation[at]))
        return _Refusal(where, str(error))
    first = partial.unit_first
    unit_first = np.column_stack([
        first_part[conversation[first]], first_row[conversation[first]], line_in_conversation[first],
    ])
    conversation_rows = partial.conversation_first
    held = conversation[conversation_rows]
    return _Summary(
        units=table[settings.units].iloc[first].reset_index(drop=True),
        unit_first=unit_first,
        counts=partial.counts,
        metadata=partial.metadata.reset_index(drop=True),
        conversations=table[settings.conversation].iloc[conversation_rows].reset_index(drop=True),
        conversation_first=np.column_stack([first_part[held], first_row[held]]),
        partition=np.full(len(conversation_rows), number, dtype=np.int64),
    )


def _label(frame: pd.DataFrame, row: int):
    values = tuple(plain(v) for v in frame.iloc[row].tolist())
    return values[0] if len(values) == 1 else values


def _combine(summaries: Sequence[Optional[_Summary]], settings: _Settings) -> Optional[_Summary]:
    """One summary of several: unit sums added, each unit's first appearance kept.

    A refusal outweighs every summary: of several, the one of the earliest row is kept.
    """
    summaries = [s for s in summaries if s is not None]
    refusals = [s for s in summaries if isinstance(s, _Refusal)]
    if refusals:
        return min(refusals, key=lambda r: r.where)
    if len(summaries) <= 1:
        return summaries[0] if summaries else None

    conversations = pd.concat([s.conversations for s in summaries], ignore_index=True)
    partition = np.concatenate([s.partition for s in summaries])
    # Each partition saw labels of one kind; together they may mix 1 with 1.0.
    for name in settings.conversation:
        check_one_kind(conversations[name], name, "conversation")
    split = conversations.duplicated(keep=False).to_numpy()
    if split.any():
        rows = np.flatnonzero(split)
        same = conversations.iloc[rows].duplicated(keep="first").to_numpy()
        second = rows[int(np.argmax(same))]
        label = _label(conversations, second)
        where = sorted({int(partition[r]) for r in rows if _label(conversations, r) == label})
        raise _SplitConversation(
            f"accumulate: conversation {label!r} is split across partitions "
            f"{where[0]} and {where[1]} of the Dask table; its windows would be cut at the "
            "partition boundary. Each conversation must lie in one partition: shuffle the "
            "table on the conversation columns, or let accumulate do it (partitioned=None)"
        )

    unit_first = np.concatenate([s.unit_first for s in summaries])
    order = np.lexsort(unit_first.T[::-1])
    units = pd.concat([s.units for s in summaries], ignore_index=True).iloc[order]
    for name in settings.units:
        check_one_kind(units[name], name, "unit")
    unit_first = unit_first[order]
    counts = np.concatenate([s.counts for s in summaries])[order]
    group = units.groupby(settings.units, sort=False, dropna=False).ngroup().to_numpy()
    n_units = int(group.max()) + 1
    first = _first_of_each(group, n_units, np.arange(len(group)))
    sums = pd.DataFrame(counts).groupby(group, sort=True).sum().to_numpy()

    # Metadata: the columns every part kept, and of those the ones whose value agrees
    # between the parts of each unit.
    kept = [c for c in summaries[0].metadata.columns if all(c in s.metadata.columns for s in summaries)]
    metadata = pd.concat([s.metadata[kept] for s in summaries], ignore_index=True).iloc[order]
    agreeing = []
    for name in kept:
        values, _ = pd.factorize(metadata[name], use_na_sentinel=True)
        differs = values != values[first][group]
        if not differs.any():
            agreeing.append(name)
        elif settings.metadata is not None:
            at = int(np.argmax(differs))
            raise ValueError(
                f"accumulate: metadata column {name!r} varies within unit "
                f"{_label(units, at)!r} ({plain(metadata[name].iloc[first[group[at]]])!r} and "
                f"{plain(metadata[name].iloc[at])!r}); metadata must be constant within each unit"
            )
    return _Summary(
        units=units.iloc[first].reset_index(drop=True),
        unit_first=unit_first[first],
        counts=sums,
        metadata=metadata[agreeing].iloc[first].reset_index(drop=True),
        conversations=conversations,
        conversation_first=np.concatenate([s.conversation_first for s in summaries]),
        partition=partition,
    )


def _index(frame: pd.DataFrame) -> pd.Index:
    if frame.shape[1] == 1:
        name = frame.columns[0]
        return pd.Index(frame[name].to_numpy(), name=name)
    # From plain arrays, as the pandas path builds its labels, not in Dask's string dtype.
    return pd.MultiIndex.from_arrays([frame[c].to_numpy() for c in frame.columns], names=list(frame.columns))


def _gathered_summary(data, settings: _Settings, shuffle: bool):
    """The summary of every partition combined on the workers (shuffled on the
    conversation columns first when ``shuffle``)."""
    dask = require("dask")
    meta = data._meta.assign(**{_PARTITION: np.int64(0), _ROW: np.int64(0)})
    frame = data.map_partitions(_with_positions, partition_info=True, meta=meta)
    if shuffle:
        frame = frame.shuffle(on=settings.conversation)
    delayed = dask.delayed
    level = [delayed(_summarize)(part, number, settings)
             for number, part in enumerate(frame.to_delayed())]
    while len(level) > 1:
        level = [delayed(_combine)(level[i:i + _FAN_IN], settings)
                 for i in range(0, len(level), _FAN_IN)]
    (summary,) = dask.compute(level[0])
    return summary


def _partitioned_by(data, columns: list) -> bool:
    """Whether Dask knows that every value of ``columns`` lies in one partition."""
    if data.npartitions == 1:
        return True
    if found_whole(data, columns):
        return True
    if data.known_divisions and data.index.name is not None and data.index.name in columns:
        return True
    expr = getattr(data, "expr", None)
    mapping = getattr(expr, "unique_partition_mapping_columns_from_shuffle", None) or ()
    for entry in mapping:
        names = set(entry) if isinstance(entry, tuple) else {entry}
        if names and names <= set(columns):
            return True
    return False


def accumulate_dask(
    data,
    *,
    units: Columns,
    conversation: Columns,
    codes: Sequence[Hashable],
    window_back: Union[int, str] = DEFAULT_WINDOW_BACK,
    window_forward: Union[int, str] = 0,
    binary: bool = True,
    ordered: bool = False,
    metadata: Optional[Columns] = None,
    text: Optional[Hashable] = None,
    keep_lines: bool = True,
    line_order: Optional[Hashable] = None,
    partitioned: Optional[bool] = None,
) -> Accumulation:
    """Accumulate a Dask DataFrame partition by partition: :func:`zu_tav.accumulate` on a cluster.

    :func:`zu_tav.accumulate` hands a Dask DataFrame here. Each partition is
    accumulated where it lies with the one-pass kernel into a small table of
    per-unit sums; these are combined on the workers (a groupby-sum) and only the
    unit table comes back. The result is the :class:`~zu_tav.method.accumulation.Accumulation`
    the pandas path gives for the same table, equal to it exactly for integer codes:
    the same units in the same order (of first appearance), the same columns,
    metadata and conversations. Computations run on the current Dask client (see
    :func:`client`), or in this process when there is none.

    A window must never cross a partition boundary, so every conversation has to
    lie in one partition. When Dask knows that the table is partitioned by the
    conversation columns (its index is a conversation column with known
    divisions, or it was shuffled on conversation columns), or when each
    partition's set of conversations is found disjoint from the others' (see
    :func:`whole_conversations`: a pass over the conversation columns alone, as
    files that each hold whole conversations are), the partitions are
    accumulated where they lie. Otherwise **the table is shuffled on the
    conversation columns**, which moves every line across the cluster once. A shuffle does not keep the order of rows, so each line carries
    its place in the table as given, and every conversation's lines are put back
    in order before they are accumulated: the table's own order, or the order of
    ``line_order``. Each partition reports the conversations it held, and a
    conversation found in two partitions is an error, never a silently cut
    conversation.

    Unlike the pandas path, the lines of a conversation need not be consecutive
    in the table: they are gathered, in their order, with the conversations in
    order of first appearance. The result is that of the pandas path on the
    table so gathered.

    Parameters
    ----------
    data : dask.dataframe.DataFrame
        One row per line of talk. A name below may also be the name of the index.
    units, conversation, codes, window_back, window_forward, binary, ordered, metadata
        As in :func:`zu_tav.accumulate`.
    text : column name, optional
        Checked to be in the table, but not kept: the lines are not held in memory.
    keep_lines : bool, default True
        Ignored: :attr:`~zu_tav.method.accumulation.Accumulation.lines` is always ``None``
        here, since the per-line record of a corpus larger than memory cannot be
        kept. Read the lines behind a number from the table itself.
    line_order : column name, optional
        The column (or the index's name) that orders the lines of each
        conversation; lines with equal values keep the table's order. By default
        the table's own row order: partition by partition, row by row.
    partitioned : bool, optional
        ``True``: the caller vouches that no conversation is split across
        partitions, so nothing is shuffled (it is still checked, and a split
        conversation raises). ``False``: always shuffle. ``None`` (what
        :func:`zu_tav.accumulate` passes): shuffle unless Dask knows, or the
        partitions' conversations are found disjoint.

    Returns
    -------
    Accumulation
        As from the pandas path, with ``lines=None``.

    Raises
    ------
    ValueError
        Everything the pandas path refuses, with its message: each partition is
        checked where it lies, and of their refusals the one of the row the pandas
        path names (the table's first bad row, by its index label) is raised. The
        largest code accepted follows from each partition's own longest window and
        most lines of one unit, so it may be a little larger than on the pandas
        path; a
        ``line_order`` not in the table or
        with missing values; a conversation split across partitions when
        ``partitioned=True``.
    ImportError
        Dask is not installed.

    Examples
    --------
    >>> import pandas as pd, dask.dataframe as dd, zu_tav
    >>> table = pd.DataFrame({
    ...     "talk": [1, 1, 1, 2, 2],
    ...     "speaker": ["ann", "bob", "ann", "bob", "cy"],
    ...     "A": [1, 0, 1, 1, 0], "B": [1, 1, 0, 0, 1], "C": [0, 1, 1, 0, 1]})
    >>> acc = zu_tav.accumulate(dd.from_pandas(table, npartitions=2), units="speaker",
    ...                         conversation="talk", codes=["A", "B", "C"], window_back=2)
    >>> acc.connection_counts
             A & B  A & C  B & C
    speaker
    ann        2.0    1.0    1.0
    bob        1.0    1.0    1.0
    cy         1.0    1.0    1.0
    """
    require("dask")
    require("dask.dataframe")
    if not hasattr(data, "npartitions") or not hasattr(data, "columns"):
        raise TypeError(f"accumulate: data must be a DataFrame, not {type(data).__name__}")
    if partitioned is not None:
        partitioned = check_bool(partitioned, "partitioned", "accumulate")
    check_bool(keep_lines, "keep_lines", "accumulate")
    index_name = data.index.name
    columns = list(data.columns)
    available = columns + ([index_name] if index_name is not None and index_name not in columns else [])
    unit_columns, conversation_columns, code_columns, back, forward = checked_arguments(
        available, units, conversation, codes, metadata, text, window_back, window_forward,
        ordered=ordered, binary=binary,
    )
    if _PARTITION in columns or _ROW in columns:
        raise ValueError(f"accumulate: the columns {_PARTITION!r} and {_ROW!r} are reserved")
    if line_order is not None and line_order not in available:
        raise ValueError(f"accumulate: line_order column {line_order!r} is not in the table")

    named = unit_columns + conversation_columns + code_columns + (
        list(metadata) if isinstance(metadata, (list, tuple, pd.Index))
        else [metadata] if metadata is not None else []
    ) + ([text] if text is not None else [])
    if index_name is not None and index_name not in columns and index_name in named:
        data = data.reset_index()
    order_from_index = line_order is not None and line_order not in data.columns
    if partitioned is not None:
        shuffle = not partitioned
    else:
        shuffle = not (_partitioned_by(data, conversation_columns)
                       or whole_conversations(data, conversation_columns))

    settings = _Settings(unit_columns, conversation_columns, code_columns, metadata, back,
                         forward, bool(binary), bool(ordered), line_order, order_from_index)
    try:
        summary = _gathered_summary(data, settings, shuffle)
    except _SplitConversation:
        if shuffle or partitioned is not None:
            raise
        # Found whole by an earlier check of a frame of the same name (files since
        # rewritten): forgotten, and the table shuffled after all.
        forget_whole(data, conversation_columns)
        summary = _gathered_summary(data, settings, True)
    if summary is None:
        raise ValueError("accumulate: the table has no rows")
    if isinstance(summary, _Refusal):
        raise ValueError(summary.message)

    order = np.lexsort(summary.conversation_first.T[::-1])
    conversations = _index(summary.conversations.iloc[order].reset_index(drop=True))
    unit_index = _index(summary.units)
    from zu_tav.method.accumulation import without_text

    metadata_table = without_text(summary.metadata, metadata, text)
    metadata_table.index = unit_index
    return assemble(summary.counts, unit_index, metadata_table, code_columns, ordered,
                     unit_columns, conversation_columns, conversations, back, forward, binary,
                     lines=None)
