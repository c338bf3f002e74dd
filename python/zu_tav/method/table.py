"""The table helpers shared by the pandas and the Dask accumulation, and the window suggestion.

One table (or one partition of a Dask table that holds whole conversations) is checked at
the door, turned into integer ids and a code matrix, and accumulated into per-unit rows by
the one-pass kernel; the result is labelled into an :class:`Accumulation`. The names here are
public within the package: :mod:`zu_tav.method.accumulation`, :mod:`zu_tav.method.distributed` and
:mod:`zu_tav.method.window` use them, and the public ones are re-exported by
:mod:`zu_tav.method.accumulation`.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from numbers import Integral
from typing import Any, Hashable, Optional, Sequence, Union

import numpy as np
import pandas as pd

from zu_tav import _libtav
from zu_tav._validation import check_bool, check_int
from zu_tav.method.coded_values import code_matrix, plain, refusal

#: The window extent that reaches the first line of the conversation.
WHOLE = _libtav.WHOLE_CONVERSATION

#: The default ``window_back``: the focal line and the three lines before it.
DEFAULT_WINDOW_BACK = 4


#: The largest connection count a unit may reach: the largest code accepted is
#: derived from it, the longest window and the most lines of one unit, so that
#: window sums, their products and the counts' squares stay finite.
LARGEST_COUNT = 1e100

Columns = Union[Hashable, Sequence[Hashable]]

#: What joins two codes in a connection label, undirected and ordered; no code name holds one.
SEPARATORS = (" & ", " > ")


@dataclass(frozen=True, eq=False)
class Lines:
    """The per-line record an accumulation keeps, to read the lines behind a number.

    ``codes`` is the code matrix the kernel read (lines x codes, column-major),
    ``conversation`` and ``unit`` the integer id of each line's conversation and
    unit (positions in :attr:`Accumulation.conversations` and in the units'
    index, the units left out by ``min_lines`` numbered after the others, in the
    order of :attr:`Accumulation.left_out`), ``index`` the table's own row labels,
    ``text`` the text column when one was named (else ``None``) and ``order`` the
    ``line_order`` column's value of each line when one was named (else ``None``).
    """

    codes: np.ndarray
    conversation: np.ndarray
    unit: np.ndarray
    index: pd.Index
    text: Optional[np.ndarray] = None
    order: Optional[np.ndarray] = None


@dataclass(frozen=True, eq=False)
class Accumulation:
    """Connection counts of every unit, with what they were accumulated from.

    Attributes
    ----------
    connection_counts : pandas.DataFrame
        One row per unit, in order of first appearance in the table (index: the
        unit column, or a MultiIndex of the unit columns), one column per
        connection, labelled ``"A & B"`` (or ``"A > B"``, ground > response, for
        ordered networks) in the kernel's column order.
    metadata : pandas.DataFrame
        One row per unit (same index): the columns that are constant within
        every unit.
    codes : list of str
        The code columns, in order.
    ordered : bool
        Whether the connections are directed.
    key : tuple of two int64 arrays
        ``(from_, to)``: the code indices that each connection column joins.
    units, conversation : list
        The column names that identify a unit and a conversation.
    conversations : pandas.Index or pandas.MultiIndex
        The conversations, in order of first appearance.
    window_back, window_forward : int
        The window used (:data:`WHOLE` for the whole conversation).
    binary : bool
        Whether every positive per-line value counted as 1.
    lines : Lines or None
        The per-line record (codes, conversation and unit ids, row labels, text),
        kept unless ``keep_lines=False``.
    line_counts : pandas.Series or None
        The number of lines of each unit (same index), or None where it is not
        known (the Dask path).
    left_out : pandas.Index
        The units left out because they have fewer than ``min_lines`` lines, in
        order of first appearance (empty when none were); their lines still
        count in the windows of the others.
    min_lines : int
        The ``min_lines`` of :func:`~zu_tav.accumulate` (0: every unit kept).

    Examples
    --------
    >>> import pandas as pd
    >>> import zu_tav
    >>> table = pd.DataFrame({"talk": [1, 1, 2], "speaker": ["ann", "bob", "ann"],
    ...                       "A": [1, 1, 0], "B": [0, 1, 1]})
    >>> acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=["A", "B"],
    ...                         window_back=2)
    >>> acc
    Accumulation(2 units x 1 undirected connections of 2 codes, 2 conversations, window_back=2, window_forward=0, binary=True)
    >>> acc.connection_counts
             A & B
    speaker
    ann        0.0
    bob        1.0
    """

    connection_counts: pd.DataFrame
    metadata: pd.DataFrame
    codes: list
    ordered: bool
    key: tuple
    units: list
    conversation: list
    conversations: pd.Index
    window_back: int
    window_forward: int
    binary: bool
    lines: Optional[Lines] = field(default=None, repr=False)
    #: With segments (``time=`` or ``time_bins=``): the segments in their order, and whether
    #: each unit-segment holds its own connections (``"segment"``) or those up to it.
    segments: Optional[pd.Index] = field(default=None, repr=False)
    time_mode: Optional[str] = field(default=None, repr=False)
    line_counts: Optional[pd.Series] = field(default=None, repr=False)
    left_out: pd.Index = field(default_factory=lambda: pd.Index([]), repr=False)
    min_lines: int = 0

    @property
    def n_units(self) -> int:
        """Number of units (rows of :attr:`connection_counts`)."""
        return len(self.connection_counts)

    @property
    def units_left_out(self) -> int:
        """How many units ``min_lines`` left out (the length of :attr:`left_out`)."""
        return len(self.left_out)

    def __repr__(self) -> str:
        window = "whole" if self.window_back == WHOLE else self.window_back
        return (
            f"Accumulation({self.n_units} units x {self.connection_counts.shape[1]} "
            f"{'ordered' if self.ordered else 'undirected'} connections of "
            f"{len(self.codes)} codes, {len(self.conversations)} conversations, "
            f"window_back={window!r}, window_forward={self.window_forward!r}, "
            f"binary={self.binary})"
        )

    def _repr_html_(self) -> str:
        from zu_tav.reporting import display as _display

        window = "whole conversation" if self.window_back == WHOLE else self.window_back
        rows = [("units", self.n_units), ("codes", _display.short(self.codes)),
                ("connections", f"{self.connection_counts.shape[1]} "
                                f"({'ordered' if self.ordered else 'undirected'})"),
                ("conversations", len(self.conversations)),
                ("window_back", window), ("window_forward", self.window_forward),
                ("binary", self.binary)]
        if self.segments is not None:
            rows += [("segments", _display.short(self.segments)), ("time_mode", self.time_mode)]
        if self.min_lines:
            rows.append(("units left out", f"{self.units_left_out} (fewer than "
                                           f"{self.min_lines} lines)"))
        rows.append(("lines kept", self.lines is not None))
        counts = _display.table(self.connection_counts, caption="Connection counts",
                                what="units")
        return _display.render("Accumulation", rows, tables=[counts])


def connection_labels(codes: Sequence[str], ordered: bool = False) -> list:
    """The labels of the connection columns: ``"A & B"``, or ``"A > B"`` when ordered.

    Parameters
    ----------
    codes : sequence of str
        The code names, in column order.
    ordered : bool, default False
        Directed connections (ground > response) in the ordered layout.

    Returns
    -------
    list of str
        One label per connection column, in the kernels' column order.

    Examples
    --------
    >>> connection_labels(["A", "B", "C"])
    ['A & B', 'A & C', 'B & C']
    >>> connection_labels(["A", "B"], ordered=True)
    ['A > A', 'B > A', 'A > B', 'B > B']
    """
    from_, to = connection_key(len(codes), ordered)
    joint = " > " if ordered else " & "
    names = [str(c) for c in codes]
    return [names[a] + joint + names[b] for a, b in zip(from_.tolist(), to.tolist())]


def connection_key(n_codes: int, ordered: bool):
    if ordered:
        return _libtav.directed_connection_key(n_codes)
    return _libtav.undirected_connection_key(n_codes)


def as_list(columns: Columns, what: str, op: str = "accumulate", allow_empty: bool = False) -> list:
    if isinstance(columns, (list, tuple, pd.Index)):
        names = list(columns)
    else:
        names = [columns]
    if not names and not allow_empty:
        raise ValueError(f"{op}: no {what} columns given")
    for name in names:
        try:
            hash(name)
        except TypeError:
            raise TypeError(f"{op}: {what} must name columns (a column name or a list of them); "
                            f"{name!r} is a {type(name).__name__}, which names no column") from None
    return names


def window_extent(value: Any, name: str) -> int:
    """A window's extent: a non-negative int, or ``"whole"`` for :data:`WHOLE`."""
    if isinstance(value, str):
        if value == "whole":
            return WHOLE
        raise ValueError(f"accumulate: {name} must be a non-negative int or 'whole', got {value!r}")
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, Integral):
        raise TypeError(f"accumulate: {name} must be an int or 'whole', not {type(value).__name__}")
    return check_int(value, name, "accumulate", low=0, high=WHOLE)


def first_label(data: pd.DataFrame, mask: np.ndarray):
    return plain(data.index[int(np.argmax(mask))])


def _kind(value) -> str:
    """A label value's kind: values of different kinds may compare equal (1, 1.0, True)."""
    if isinstance(value, (bool, np.bool_)):
        return "bool"
    if isinstance(value, (int, np.integer)):
        return "int"
    if isinstance(value, (float, np.floating)):
        return "float"
    if isinstance(value, str):
        return "str"
    return type(value).__name__


def check_one_kind(values: pd.Series, name, what: str, op: str = "accumulate") -> None:
    """Refuse a label column whose values are of different kinds.

    Labels are grouped by equality, and 1, 1.0 and True are equal: a column that
    mixes them would merge what the table keeps apart.
    """
    if isinstance(values.dtype, pd.CategoricalDtype):
        values = pd.Series(values.cat.categories)
    elif values.dtype != object:
        return  # one NumPy or pandas dtype: one kind of value
    inferred = pd.api.types.infer_dtype(values, skipna=True)
    if not inferred.startswith("mixed"):
        return
    kinds = list(dict.fromkeys(_kind(v) for v in values.dropna()))
    if len(kinds) > 1:
        raise ValueError(
            f"{op}: {what} column {name!r} mixes values of types {kinds[0]} and {kinds[1]}; "
            f"values such as 1, 1.0 and True would be taken for one {what}: give the column "
            "one type (for example with .astype(str))"
        )


def label_ids(data: pd.DataFrame, columns: list, what: str, op: str = "accumulate"):
    """Integer ids in order of first appearance, and the first row of each id."""
    for name in columns:
        missing = data[name].isna().to_numpy()
        if missing.any():
            raise refusal(
                f"{op}: {what} column {name!r} has a missing value in row "
                f"{first_label(data, missing)!r}",
                int(np.argmax(missing)), 0 if what == "unit" else 1,
            )
        check_one_kind(data[name], name, what, op)
    if len(columns) == 1:
        ids, _ = pd.factorize(data[columns[0]], sort=False)
    else:
        ids = data.groupby(columns, sort=False).ngroup().to_numpy()
    ids = np.ascontiguousarray(ids, dtype=np.int64)
    # Ids are numbered by first appearance, so the running maximum grows by one exactly
    # where an id first appears.
    running = np.maximum.accumulate(ids)
    first_rows = np.flatnonzero(running[1:] != running[:-1]) + 1
    first_rows = np.concatenate(([0], first_rows)) if len(ids) else first_rows
    return ids, first_rows


def labels_at(data: pd.DataFrame, columns: list, first_rows: np.ndarray) -> pd.Index:
    if len(columns) == 1:
        return pd.Index(data[columns[0]].iloc[first_rows].to_numpy(), name=columns[0])
    return pd.MultiIndex.from_frame(data[columns].iloc[first_rows].reset_index(drop=True))


def check_consecutive(data: pd.DataFrame, ids: np.ndarray, labels: pd.Index,
                       op: str = "accumulate") -> None:
    starts = np.flatnonzero(ids[1:] != ids[:-1]) + 1
    if len(starts) + 1 == len(labels):
        return
    starts = np.concatenate(([0], starts))
    segment_ids = ids[starts]
    seen = np.zeros(len(labels), dtype=bool)
    for k, conversation in enumerate(segment_ids.tolist()):
        if seen[conversation]:
            raise refusal(
                f"{op}: the lines of conversation {plain(labels[conversation])!r} are not "
                f"consecutive: it starts again in row {plain(data.index[starts[k]])!r} after other "
                "conversations; sort the table by conversation, keeping each conversation's "
                "lines in their order",
                starts[k], 2,
            )
        seen[conversation] = True


def _constant_within(values: pd.Series, unit_ids: np.ndarray, first_rows: np.ndarray):
    """The first line at which a column differs from its unit's first value, or None."""
    codes, _ = pd.factorize(values, use_na_sentinel=True)
    differs = codes != codes[first_rows][unit_ids]
    return int(np.argmax(differs)) if differs.any() else None


def unit_metadata(data, metadata, codes, units, conversation, unit_ids, first_rows, index) -> pd.DataFrame:
    explicit = metadata is not None
    if explicit:
        names = as_list(metadata, "metadata", allow_empty=True)
    else:
        # The conversation columns first, then the others in table order: the same order
        # whether the conversation is a column or (on the Dask path) the index.
        skip = set(codes) | set(units) | set(conversation)
        names = [c for c in conversation if c not in set(units)]
        names += [c for c in data.columns if c not in skip]
    kept = []
    for name in names:
        row = _constant_within(data[name], unit_ids, first_rows)
        if row is None:
            kept.append(name)
        elif explicit:
            unit = plain(index[unit_ids[row]])
            first = plain(data[name].iloc[first_rows[unit_ids[row]]])
            other = plain(data[name].iloc[row])
            raise refusal(
                f"accumulate: metadata column {name!r} varies within unit {unit!r} "
                f"({first!r} and {other!r}); metadata must be constant within each unit",
                row, 4,
            )
    table = data[kept].iloc[first_rows]
    table.index = index
    return table


def assemble(counts, unit_index, metadata, code_columns, ordered, unit_columns,
              conversation_columns, conversations, back, forward, binary, lines,
              line_counts=None) -> Accumulation:
    """The Accumulation of unit counts, labelled; shared by the pandas and the Dask path.
    ``line_counts``: the lines of each unit, in the units' order, where known."""
    names = [str(c) for c in code_columns]
    return Accumulation(
        connection_counts=pd.DataFrame(counts, index=unit_index,
                                       columns=connection_labels(names, ordered)),
        metadata=metadata,
        codes=names,
        ordered=bool(ordered),
        key=connection_key(len(names), bool(ordered)),
        units=unit_columns,
        conversation=conversation_columns,
        conversations=conversations,
        window_back=back,
        window_forward=forward,
        binary=bool(binary),
        lines=lines,
        line_counts=(pd.Series(np.asarray(line_counts, dtype=np.int64), index=unit_index,
                               name="lines") if line_counts is not None else None),
    )


# ---------------------------------------------------------------------------------------------
# The pieces shared with the Dask path (zu_tav.method.distributed): the checked arguments, and one
# table (or one partition holding whole conversations) accumulated into per-unit rows.


def checked_arguments(columns, units, conversation, codes, metadata, text, window_back,
                      window_forward, n_rows=None, ordered=False, binary=True):
    """The checked column lists and windows; ``n_rows=None`` when the row count is unknown."""
    ordered = check_bool(ordered, "ordered", "accumulate")
    check_bool(binary, "binary", "accumulate")
    code_columns = list(codes) if not isinstance(codes, str) else [codes]
    if not code_columns:
        raise ValueError("accumulate: no code columns given")
    if len(code_columns) == 1 and not ordered:
        # An undirected network joins two different codes: one code has no connection.
        raise ValueError(
            f"accumulate: an undirected network needs at least two codes, got one "
            f"({code_columns[0]!r}); give more codes, or ordered=True for a directed network, "
            "whose one connection is the code's self-connection"
        )
    unit_columns = as_list(units, "unit")
    conversation_columns = as_list(conversation, "conversation")
    extra = as_list(metadata, "metadata", allow_empty=True) if metadata is not None else []
    wanted = unit_columns + conversation_columns + code_columns + extra + ([text] if text is not None else [])
    missing = list(dict.fromkeys(c for c in wanted if c not in columns))
    if missing:
        raise ValueError(
            "accumulate: columns not in the table: " + ", ".join(repr(c) for c in missing)
        )
    duplicated = [c for c in dict.fromkeys(code_columns) if code_columns.count(c) > 1]
    if duplicated:
        raise ValueError("accumulate: code columns named twice: " + ", ".join(map(repr, duplicated)))
    check_code_names(code_columns)
    overlap = [c for c in code_columns if c in unit_columns or c in conversation_columns]
    if overlap:
        raise ValueError(
            "accumulate: columns used both as codes and as unit or conversation: "
            + ", ".join(map(repr, overlap))
        )
    if n_rows == 0:
        raise ValueError("accumulate: the table has no rows")
    back = window_extent(window_back, "window_back")
    forward = window_extent(window_forward, "window_forward")
    return unit_columns, conversation_columns, code_columns, back, forward


def largest_code(unit_ids: np.ndarray, conversation_ids: np.ndarray, back: int, forward: int,
                  ordered: bool) -> tuple:
    """The largest code value whose counts stay below :data:`LARGEST_COUNT`, and why.

    A window of w lines with codes at most c sums to at most w*c per code, so a
    line's connection value (a product of two window sums, less parts of it) is at
    most (w*c)**2, and a unit of u lines counts at most u*(w*c)**2.
    """
    longest = int(np.bincount(conversation_ids).max())
    per_unit = int(np.bincount(unit_ids).max())
    reach_back = longest if back == WHOLE else max(back, 1)
    reach_forward = 0 if ordered else (longest if forward == WHOLE else forward)
    window = min(reach_back + reach_forward, longest)
    bound = float(np.sqrt(LARGEST_COUNT / per_unit) / window)
    return bound, (
        f"with windows of up to {window} lines and up to {per_unit} lines per unit, codes "
        f"must be at most {bound:.3g}, so that connection counts stay below {LARGEST_COUNT:g}"
    )


def check_code_names(code_columns: list) -> None:
    """Every connection label must name one pair of codes, and no two pairs alike."""
    joined = [c for c in code_columns if any(sep in str(c) for sep in SEPARATORS)]
    if joined:
        raise ValueError(
            "accumulate: code names must not contain ' & ' or ' > ', which join two codes in a "
            "connection label; rename " + ", ".join(map(repr, joined))
        )
    printed = {}
    for c in code_columns:
        printed.setdefault(str(c), []).append(c)
    alike = [names for names in printed.values() if len(names) > 1]
    if alike:
        raise ValueError(
            "accumulate: code names that print alike would give connections the same label; "
            "rename " + "; ".join(" and ".join(map(repr, names)) for names in alike)
        )


@dataclass(frozen=True, eq=False)
class Partial:
    """One table accumulated: ``counts`` has one row per unit of ``unit_index``."""

    matrix: np.ndarray
    unit_ids: np.ndarray
    unit_first: np.ndarray
    conversation_ids: np.ndarray
    conversation_first: np.ndarray
    conversations: pd.Index
    unit_index: pd.Index
    counts: np.ndarray
    metadata: pd.DataFrame


def accumulate_frame(data, unit_columns, conversation_columns, code_columns, metadata, back,
                      forward, binary, ordered) -> Partial:
    """Accumulate a non-empty pandas table whose arguments :func:`checked_arguments` has checked."""
    unit_ids, unit_first = label_ids(data, unit_columns, "unit")
    conversation_ids, conversation_first = label_ids(data, conversation_columns, "conversation")
    conversations = labels_at(data, conversation_columns, conversation_first)
    check_consecutive(data, conversation_ids, conversations)
    unit_index = labels_at(data, unit_columns, unit_first)
    matrix = code_matrix(data, code_columns,
                          largest=largest_code(unit_ids, conversation_ids, back, forward, ordered),
                          narrow=True)

    counts = _libtav.accumulate_units(
        matrix, conversation_ids, unit_ids, len(unit_first),
        window_back=back, window_forward=forward, binary=bool(binary), ordered=bool(ordered),
    )
    meta = unit_metadata(data, metadata, code_columns, unit_columns, conversation_columns, unit_ids,
                     unit_first, unit_index)
    return Partial(matrix, unit_ids, unit_first, conversation_ids, conversation_first,
                    conversations, unit_index, counts, meta)


def in_line_order(data: pd.DataFrame, conversation_columns: list, line_order,
                  op: str = "accumulate") -> pd.DataFrame:
    """The table's lines gathered by conversation and sorted by ``line_order`` within each
    (lines with equal values keep their order)."""
    if line_order in data.columns:
        order_values = data[line_order]
    elif line_order is not None and line_order == data.index.name:
        order_values = data.index.to_series()
    else:
        raise ValueError(f"{op}: line_order {line_order!r} is neither a column nor the index")
    if order_values.isna().any():
        raise ValueError(
            f"{op}: line_order column {line_order!r} has a missing value in row "
            f"{first_label(data, order_values.isna().to_numpy())!r}"
        )
    conversation_ids, _ = label_ids(data, conversation_columns, "conversation", op)
    try:
        ranks, _ = pd.factorize(order_values, sort=True)
    except TypeError:
        raise ValueError(f"{op}: line_order column {line_order!r} holds values that cannot be "
                         "sorted (numbers and text mixed?)") from None
    order = np.lexsort((ranks, conversation_ids))
    return data.iloc[order]
