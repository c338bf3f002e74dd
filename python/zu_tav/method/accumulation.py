"""From a coded table to unit networks: the accumulation by unit and conversation.

A coded table has one row per line of talk, in order within each conversation, and
one numeric column per code. :func:`accumulate` turns it into one row of connection
counts per unit with a single call of the one-pass kernel
:func:`zu_tav._libtav.accumulate_units`: windows of lines never cross
conversations, and no per-line result is ever held.
"""

from __future__ import annotations

import dataclasses
from typing import Hashable, Optional, Sequence, Union

import numpy as np
import pandas as pd

from zu_tav._validation import check_bool, check_int
from zu_tav.method.table import (
    in_line_order,
    DEFAULT_WINDOW_BACK,
    LARGEST_COUNT,
    WHOLE,
    Accumulation,
    Columns,
    Lines,
    accumulate_frame,
    assemble,
    checked_arguments,
    as_list,
    first_label,
    label_ids,
    connection_labels,
)
from zu_tav.method.coded_values import SMALLEST_CODE
from zu_tav.method.distributed import accumulate_dask

__all__ = [
    "Accumulation", "accumulate", "WHOLE", "DEFAULT_WINDOW_BACK", "SMALLEST_CODE", "LARGEST_COUNT",
    "connection_labels",
]

# The result types are defined beside the helpers that the Dask path shares, and are
# documented, printed and pickled as this module's, where users meet them.
Accumulation.__module__ = __name__
Lines.__module__ = __name__


def accumulate(
    data: pd.DataFrame,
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
    time: Optional[Hashable] = None,
    time_bins: Optional[int] = None,
    time_mode: str = "segment",
    min_lines: int = 0,
) -> Accumulation:
    """Accumulate a coded table into one network of connection counts per unit.

    Each line's connections are those of the moving window of lines around it in
    its own conversation (the focal line with the ``window_back - 1`` lines before
    it and, for undirected networks, ``window_forward`` lines after it), as
    :func:`zu_tav.accumulate_stanza` defines them; every unit's row is the sum over
    its lines. Windows never cross conversations. The work is one call of the
    one-pass kernel :func:`zu_tav.accumulate_units`: its time per line does not
    depend on the window, and no per-line result is ever held.

    Parameters
    ----------
    data : pandas.DataFrame or dask.dataframe.DataFrame
        One row per line of talk; the lines of each conversation consecutive and in
        their order of speech. Never modified. A Dask DataFrame is accumulated
        partition by partition on its cluster (see :func:`zu_tav.method.distributed`).
    units : column name or list of column names
        The columns whose combination identifies a unit (for example a speaker).
        A unit may speak in several conversations.
    conversation : column name or list of column names
        The columns whose combination identifies a conversation.
    codes : list of column names
        The code columns: real numbers >= 0 (0/1 or counts), no missing values;
        a column of Python objects is read value by value. A non-zero code must be
        at least :data:`SMALLEST_CODE`, and no code so large that a unit's
        counts could pass :data:`LARGEST_COUNT` (the bound follows from the
        longest window and the most lines of one unit, and the refusal states it).
    window_back : int or "whole", default 4
        How far back each line's window reaches: the number of lines up to and
        including the focal line, so 4 is the focal line and the 3 before it and
        1 (or 0) the focal line alone. The window is cut at the conversation's
        first line; ``"whole"`` (:data:`WHOLE`) always reaches it. Passed to the
        kernel :func:`zu_tav.accumulate_units` as it is.
    window_forward : int or "whole", default 0
        How many lines after the focal line the window also takes in, cut at the
        conversation's last line; ``"whole"`` reaches it. Undirected networks only:
        a directed network's window ends at the focal line, so this is ignored
        when ``ordered``. In a conversation's last lines, where fewer lines follow
        than the window asks for, the window is clipped and pairs among its
        earlier lines count toward the focal line (pairs among earlier lines alone
        are otherwise left out): a last line without codes can still add
        connections to its unit (see the examples).
    binary : bool, default True
        Whether each line's connection values are counted as 0 or 1 before they
        are summed into the unit: a pair of codes that occurs within the line's
        window counts once for that line, however often its codes occur there.
        With False the line's values are the products of the code values that
        the focal line pairs with its window (:func:`zu_tav.accumulate_stanza`
        gives the exact definition), so counts of codes weigh in.
    ordered : bool, default False
        Directed connections: the earlier lines of the window are the ground and
        the focal line the response, and a code may connect to itself; there are
        ``n_codes**2`` columns, labelled ``"ground > response"``, in the order of
        :func:`zu_tav.directed_connection_key`. Undirected networks have
        ``n_codes * (n_codes - 1) / 2`` columns ``"A & B"`` in the order of
        :func:`zu_tav.undirected_connection_key`.
    metadata : column name or list, optional
        Columns to keep per unit, in this order; each must be constant within
        every unit. By default every column other than the codes and the unit
        columns that is constant within every unit: the conversation columns
        first, then the others in table order.
    text : column name, optional
        A text column kept per line, so that the lines behind a connection can be
        read back.
    keep_lines : bool, default True
        Keep the per-line record (:attr:`Accumulation.lines`) for reading excerpts.
    line_order : column name, optional
        A column (or the index's name) that orders the lines of each
        conversation: the lines are gathered by conversation, in order of first
        appearance, and sorted by it (equal values keep their row order). Without
        it the table's row order is the order of speech and each conversation's
        lines must be consecutive.
    time : column name, optional
        A column that orders the lines' segments (an activity, a lesson, a part):
        each unit gets one network per segment it speaks in, and the unit index
        gains a last level named ``segment`` holding the column's values. The
        segments' order is the sorted order of the values.
    time_bins : int, optional
        Cut each conversation into this many parts by line instead: line ``i``
        (from 0, in line order) of a conversation of ``n`` lines falls in part
        ``i * time_bins // n + 1``. Not with ``time``.
    time_mode : {"segment", "cumulative"}, default "segment"
        With segments: each unit-segment's own connections, or the unit's
        connections cumulated over its segments up to and including this one.
        Windows never cross conversations but do reach back across a segment
        boundary within one: each line's connections count toward its own segment.
    min_lines : int, default 0
        Leave out the units with fewer lines than this (0 keeps every unit). A
        unit of one line weighs in a model as much as a unit of thousands, with
        a network made of a window or two. The lines of the units left out still
        count in the windows of the others (they are part of the talk); the
        units are listed in :attr:`Accumulation.left_out` and counted by
        :attr:`Accumulation.units_left_out`. Not on the Dask path, which does
        not count lines per unit.

    Returns
    -------
    Accumulation
        ``connection_counts`` (units x connections), ``metadata`` (units x kept
        columns), ``codes``, ``ordered``, ``key`` and the settings used.

    Raises
    ------
    TypeError
        ``data`` not a DataFrame, a window that is neither an int nor ``"whole"``, or
        ``binary``, ``ordered`` or ``keep_lines`` not a bool.
    ValueError
        ``min_lines`` below 0 or leaving out every unit, or given with a Dask
        DataFrame; one code for an undirected network (a directed one may have one code: its
        self-connection), code names that hold ``" & "`` or ``" > "`` or that print
        alike (``1`` and ``"1"``), columns not in the table (all named at once), an empty
        table, no codes, a code value that is missing, not a real number, infinite,
        negative, too small or too large (naming the first bad row of the table by
        its index label, its column and what is wrong), a unit or conversation
        column with missing values or with values of several types (``1``,
        ``1.0`` and ``True`` are equal and would be one unit), a conversation whose lines are not
        consecutive, a bad window, or a metadata column that varies within a unit.

    Examples
    --------
    >>> import pandas as pd
    >>> import zu_tav
    >>> table = pd.DataFrame({
    ...     "talk": [1, 1, 1, 2, 2],
    ...     "speaker": ["ann", "bob", "ann", "bob", "cy"],
    ...     "group": ["x", "y", "x", "y", "y"],
    ...     "A": [1, 0, 1, 1, 0], "B": [1, 1, 0, 0, 1], "C": [0, 1, 1, 0, 1]})
    >>> acc = zu_tav.accumulate(table, units="speaker", conversation="talk",
    ...                         codes=["A", "B", "C"], window_back=2)
    >>> acc.connection_counts
             A & B  A & C  B & C
    speaker
    ann        2.0    1.0    1.0
    bob        1.0    1.0    1.0
    cy         1.0    1.0    1.0
    >>> acc.metadata
            group
    speaker
    ann         x
    bob         y
    cy          y

    With lines after the focal one, the last line of a conversation, whose window
    is clipped, also counts the pairs among the earlier lines: bob's empty last
    line gets ann's A & B.

    >>> two = pd.DataFrame({"talk": [1, 1], "speaker": ["ann", "bob"],
    ...                     "A": [1, 0], "B": [1, 0]})
    >>> zu_tav.accumulate(two, units="speaker", conversation="talk", codes=["A", "B"],
    ...                   window_back=2, window_forward=1).connection_counts
             A & B
    speaker
    ann        1.0
    bob        1.0
    """
    min_lines = check_int(min_lines, "min_lines", "accumulate", low=0)
    if _is_dask(data):
        if min_lines > 0:
            raise ValueError(
                "accumulate: min_lines is not available for a Dask DataFrame, whose lines are "
                "not counted per unit; accumulate with min_lines=0, or compute() the table first"
            )
        return accumulate_dask(
            data, units=units, conversation=conversation, codes=codes,
            window_back=window_back, window_forward=window_forward, binary=binary,
            ordered=ordered, metadata=metadata, text=text, keep_lines=keep_lines,
            line_order=line_order,
        )
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"accumulate: data must be a pandas DataFrame, not {type(data).__name__}")
    unit_columns, conversation_columns, code_columns, back, forward = checked_arguments(
        data.columns, units, conversation, codes, metadata, text, window_back, window_forward,
        n_rows=len(data), ordered=ordered, binary=binary,
    )
    keep_lines = check_bool(keep_lines, "keep_lines", "accumulate")
    if line_order is not None:
        data = in_line_order(data, conversation_columns, line_order)
    segments = None
    if time is not None or time_bins is not None:
        data, segments = _with_segments(data, conversation_columns, unit_columns, time,
                                        time_bins, time_mode)
        unit_columns = unit_columns + [SEGMENT]
        if metadata is not None:
            metadata = [c for c in as_list(metadata, "metadata", "accumulate") if c != time]
    part = accumulate_frame(
        data, unit_columns, conversation_columns, code_columns, metadata, back, forward,
        binary, ordered,
    )
    lines = None
    if keep_lines:
        lines = Lines(
            codes=part.matrix,
            conversation=part.conversation_ids,
            unit=part.unit_ids,
            index=data.index,
            text=data[text].to_numpy() if text is not None else None,
            order=_line_order_values(data, line_order) if line_order is not None else None,
        )
    line_counts = np.bincount(np.asarray(part.unit_ids, dtype=np.int64),
                              minlength=len(part.unit_index))
    acc = assemble(part.counts, part.unit_index, without_text(part.metadata, metadata, text),
                   code_columns, ordered, unit_columns, conversation_columns,
                   part.conversations, back, forward, binary, lines, line_counts=line_counts)
    if min_lines > 0:
        acc = _without_thin_units(acc, min_lines)
    if segments is not None:
        meta = acc.metadata
        acc = dataclasses.replace(
            acc, segments=segments, time_mode=time_mode,
            metadata=meta.drop(columns=time) if time in meta.columns else meta,
            connection_counts=(_cumulated(acc.connection_counts, segments)
                               if time_mode == "cumulative" else acc.connection_counts))
    return acc


def _line_order_values(data: pd.DataFrame, line_order) -> np.ndarray:
    """The ``line_order`` value of every line (a column, or the index by its name)."""
    if line_order in data.columns:
        return data[line_order].to_numpy()
    return data.index.to_numpy()


def _without_thin_units(acc: Accumulation, min_lines: int) -> Accumulation:
    """The accumulation without the units of fewer than ``min_lines`` lines.

    The other units' counts are kept as they are: the left-out units' lines were
    part of the talk, in the windows of the others. In the per-line record the
    left-out units are numbered after the kept ones, so that each line keeps its
    speaker.
    """
    counts = acc.line_counts.to_numpy()
    keep = counts >= min_lines
    if not keep.any():
        raise ValueError(
            f"accumulate: min_lines={min_lines} leaves out every unit: the most lines of a "
            f"unit is {int(counts.max(initial=0))}; give a smaller min_lines"
        )
    lines = acc.lines
    if lines is not None:
        renumber = np.empty(len(keep), dtype=np.int64)
        renumber[keep] = np.arange(int(keep.sum()))
        renumber[~keep] = np.arange(int(keep.sum()), len(keep))
        lines = dataclasses.replace(lines, unit=renumber[np.asarray(lines.unit, dtype=np.int64)])
    return dataclasses.replace(
        acc,
        connection_counts=acc.connection_counts[keep],
        metadata=acc.metadata[keep],
        line_counts=acc.line_counts[keep],
        left_out=acc.connection_counts.index[~keep],
        min_lines=min_lines,
        lines=lines,
    )


def without_text(table: pd.DataFrame, metadata, text) -> pd.DataFrame:
    """The inferred unit metadata without the text column: what was said is never a unit's
    description, even where a unit said one line (it would otherwise reach every table)."""
    if metadata is None and text is not None and text in table.columns:
        return table.drop(columns=[text])
    return table


#: The unit index's level that names a unit's segment.
SEGMENT = "segment"


def _with_segments(data: pd.DataFrame, conversation_columns: list, unit_columns: list, time,
                   time_bins, time_mode):
    """The table with a ``segment`` column (the time column's values, or the part of its
    conversation each line falls in), and the segments in their order."""
    op = "accumulate"
    if time is not None and time_bins is not None:
        raise ValueError(f"{op}: give time or time_bins, not both: time names a column of "
                         "segments, time_bins cuts each conversation into parts")
    if time_mode not in ("segment", "cumulative"):
        raise ValueError(f"{op}: time_mode must be 'segment' or 'cumulative', got {time_mode!r}")
    if SEGMENT in data.columns and time != SEGMENT:
        raise ValueError(f"{op}: the table has a column named {SEGMENT!r}, the name of the unit "
                         f"index's level for segments; rename it, or give time={SEGMENT!r}")
    if SEGMENT in unit_columns:
        raise ValueError(f"{op}: {SEGMENT!r} is a unit column and the segments' level; give the "
                         "segments as time= alone")
    if time is not None:
        if time not in data.columns:
            raise ValueError(f"{op}: time column {time!r} is not in the table")
        if time in unit_columns or time in conversation_columns:
            raise ValueError(f"{op}: time column {time!r} is also a unit or conversation column")
        values = data[time]
        if values.isna().any():
            raise ValueError(f"{op}: time column {time!r} has a missing value in row "
                             f"{first_label(data, values.isna().to_numpy())!r}; give every line "
                             "its segment")
        try:
            _, segments = pd.factorize(values, sort=True)
        except TypeError:
            raise ValueError(f"{op}: time column {time!r} holds values that cannot be ordered "
                             "(numbers and text mixed?); give segments of one kind") from None
        return data.assign(**{SEGMENT: values.to_numpy()}), pd.Index(segments, name=SEGMENT)
    bins = check_int(time_bins, "time_bins", op, low=1, high=10_000)
    ids, _ = label_ids(data, conversation_columns, "conversation", op)
    # Line i (from 0) of a conversation of n lines falls in part i * bins // n + 1.
    position = pd.Series(ids).groupby(ids).cumcount().to_numpy()
    n = np.bincount(ids)[ids]
    part = position * bins // n + 1
    return data.assign(**{SEGMENT: part}), pd.Index(np.arange(1, bins + 1), name=SEGMENT)


def _cumulated(counts: pd.DataFrame, segments: pd.Index) -> pd.DataFrame:
    """Each unit-segment's counts summed over the unit's segments up to and including it."""
    index = counts.index
    rank = segments.get_indexer(index.get_level_values(-1))
    keys = index.droplevel(-1)
    frame = counts.assign(_rank=rank).set_axis(pd.RangeIndex(len(counts)))
    frame["_unit"] = pd.factorize(keys)[0]
    ordered = frame.sort_values(["_unit", "_rank"], kind="stable")
    summed = ordered.drop(columns=["_rank"]).groupby("_unit", sort=False).cumsum()
    return summed.sort_index().set_axis(index)


def _is_dask(data) -> bool:
    module = type(data).__module__
    return module.startswith("dask.") or module.startswith("dask_expr")
