"""Back to the talk: the lines behind a connection of a model.

A unit's count of a connection is the sum, over the unit's lines, of each line's
own connection value in its window. :func:`excerpts` finds the focal lines whose
own value is positive and the window lines that take part, from the per-line
record the accumulation kept. :func:`excerpt_rows` reads the excerpts of many
connections and choices of units from one pass of a kernel over all the lines,
which gives every line's value in every connection asked for; Python only
selects and ranks them.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd

from zu_tav import _libtav
from zu_tav.method.selection import unit_mask
from zu_tav._validation import check_int
from zu_tav.method.accumulation import WHOLE

__all__ = ["excerpts"]


def _connection_column(acc, connection, op: str, labels: Optional[list] = None) -> int:
    if labels is None:
        labels = [str(c) for c in acc.connection_counts.columns]
    if isinstance(connection, str):
        if connection in labels:
            return labels.index(connection)
        # An undirected connection may be named with its codes either way round.
        parts = [p.strip() for p in connection.split("&")]
        if not acc.ordered and len(parts) == 2:
            for candidate in (f"{parts[0]} & {parts[1]}", f"{parts[1]} & {parts[0]}"):
                if candidate in labels:
                    return labels.index(candidate)
    joint = "'A > B' (ground > response)" if acc.ordered else "'A & B'"
    raise ValueError(
        f"{op}: no connection {connection!r}; name one as {joint}, for example "
        + ", ".join(map(repr, labels[:4])) + ("..." if len(labels) > 4 else "")
    )


def _windows(focal: np.ndarray, n: np.ndarray, back: int, forward: int, ordered: bool):
    """The windows of focal lines ``focal`` in conversations of ``n`` lines, as the kernel reads them.

    Returns ``(start, end, head, tail)``, arrays: each window's first and last line
    and the number of its first lines (the head) and of its last lines (the tail)
    whose pairs among themselves are not counted. Where the end is clipped at the
    last line (or reaches it, ``window_forward="whole"``) the head is shorter than
    the lines before the focal line, so pairs among the later of those lines count.
    """
    if back == WHOLE:
        start = np.zeros_like(focal)
    else:
        start = focal if back == 0 else np.maximum(0, focal - back + 1)
    if ordered:
        return start, focal, np.zeros_like(focal), np.zeros_like(focal)
    end = np.minimum(focal + forward, n - 1)
    head = np.where((back > 1) & (focal > 0), np.maximum(0, (end - start) - forward), 0)
    tail = end - focal if forward > 0 else np.zeros_like(focal)
    return start, end, head, tail


#: The most window lines looked at in one go when finding the lines of many excerpts.
_CHUNK = 1 << 20


def _window_lines(codes: np.ndarray, s, e, i, a, b, back: int, forward: int,
                  ordered: bool) -> list:
    """For each focal line ``i`` (of the conversation of lines ``s`` to ``e - 1``) and the
    connection of codes ``a`` and ``b``: the positions of the other window lines that
    take part in its value.

    Undirected, the kernel counts the pairs of codes between any two window lines
    (a line with itself included) except two lines both in the head or both in
    the tail: a line takes part when it holds one code of the pair and some line
    it may pair with holds the other. Ordered, the ground lines are the earlier
    window lines that hold the ground code (the focal line, the response, holds
    the other). All windows are read at once, a chunk of lines at a time.
    """
    s, e, i, a, b = (np.asarray(v, dtype=np.int64) for v in (s, e, i, a, b))
    focal = i - s
    start, end, head, tail = _windows(focal, e - s, back, forward, ordered)
    length = end - start + 1
    out = []
    first_row = 0
    while first_row < len(i):
        # Whole rows, up to _CHUNK window lines (at least one row).
        last_row = max(first_row + 1, int(np.searchsorted(
            np.cumsum(length[first_row:]), _CHUNK, side="right")) + first_row)
        rows = slice(first_row, last_row)
        first_row = last_row
        row = np.repeat(np.arange(rows.stop - rows.start), length[rows])
        first = np.cumsum(length[rows]) - length[rows]
        j = np.arange(len(row)) - first[row]  # the line's place in its window
        positions = s[rows][row] + start[rows][row] + j
        has_a = codes[positions, a[rows][row]] > 0
        has_b = codes[positions, b[rows][row]] > 0
        at_focal = j == (focal - start)[rows][row]
        if ordered:
            keep = has_a & (j < (focal - start)[rows][row])
        else:
            in_head = j < head[rows][row]
            in_tail = j >= (length - tail)[rows][row]

            def partnered(holds_other):
                # A head line pairs with every line outside the head, a tail line likewise;
                # any other line pairs with every line of the window.
                anywhere = np.logical_or.reduceat(holds_other, first)[row]
                outside_head = np.logical_or.reduceat(holds_other & ~in_head, first)[row]
                outside_tail = np.logical_or.reduceat(holds_other & ~in_tail, first)[row]
                return np.where(in_head, outside_head, np.where(in_tail, outside_tail, anywhere))

            keep = ((has_a & partnered(has_b)) | (has_b & partnered(has_a))) & ~at_focal
        counts = np.bincount(row[keep], minlength=rows.stop - rows.start)
        out.extend(np.split(positions[keep], np.cumsum(counts)[:-1]))
    return out


def _take(left: tuple, unit: np.ndarray, units_taken: set) -> tuple:
    """One of a conversation's untaken lines, ``left`` = (positions, values) in order of
    preference (the strongest value, then the earliest line): the first whose unit is
    not taken yet, else the first."""
    positions, values = left
    j = next((j for j, i in enumerate(positions) if int(unit[i]) not in units_taken), 0)
    units_taken.add(int(unit[positions[j]]))
    return positions.pop(j), values.pop(j)


def _first_runs(lines: np.ndarray, values: np.ndarray, connection: np.ndarray, n_connections: int,
                block_of_line: np.ndarray, visit: np.ndarray, n: int) -> list:
    """For every connection at once, its first ``n`` conversations with contributing lines,
    in the seeded order of visits, each with those lines in order of preference.

    ``lines`` (each connection's together, and within it each conversation's together, in
    line order), ``values`` and ``connection`` are the contributing lines of the chosen
    units, their values and connections; ``visit[k]`` is conversation ``k``'s place in the
    order of visits. Returns, per connection, a list of ``(conversation, positions,
    values)`` with the strongest value first, then the earliest line.
    """
    out = [[] for _ in range(n_connections)]
    if len(lines) == 0:
        return out
    blocks = block_of_line[lines]
    new_run = np.ones(len(lines), dtype=bool)
    new_run[1:] = (blocks[1:] != blocks[:-1]) | (connection[1:] != connection[:-1])
    run_starts = np.flatnonzero(new_run)
    run_ends = np.append(run_starts[1:], len(lines))
    run_connection, run_block = connection[run_starts], blocks[run_starts]
    # The runs in order of connection, then of visits; each connection's first n of them.
    by_visit = np.lexsort((visit[run_block], run_connection))
    first_of = np.searchsorted(run_connection[by_visit], run_connection[by_visit], side="left")
    chosen = by_visit[np.arange(len(by_visit)) - first_of < n]
    # Within a run (a stable sort of the runs, which keeps each where it is, and of the
    # values): the strongest value first, then the earliest line.
    order = np.lexsort((-values, np.cumsum(new_run)))
    line_list, value_list = lines[order].tolist(), values[order].tolist()
    run_starts, run_ends = run_starts.tolist(), run_ends.tolist()
    run_connection, run_block = run_connection.tolist(), run_block.tolist()
    for r in chosen.tolist():
        lo, hi = run_starts[r], run_ends[r]
        out[run_connection[r]].append((run_block[r], line_list[lo:hi], value_list[lo:hi]))
    return out


def _spread(runs: list, starts: np.ndarray, ends: np.ndarray, unit: np.ndarray, n: int) -> list:
    """Up to ``n`` of one connection's contributing lines, spread over conversations and units.

    ``runs`` are the connection's first conversations with a contributing line, in the
    seeded order of visits, each ``(k, positions, values)`` with its lines in order of
    preference (:func:`_first_runs`); conversation ``k`` holds lines ``starts[k]`` to
    ``ends[k] - 1``. The conversations are visited round after round; each visit takes
    one of the conversation's lines, preferring a unit not taken yet and, among those,
    the strongest value (then the earliest line).
    """
    left = [(int(starts[k]), int(ends[k]), (positions, values)) for k, positions, values in runs]
    taken, units_taken = [], set()
    while len(taken) < n:
        took = False
        for s, e, rest in left:
            if not rest[0]:
                continue
            taken.append((s, e, *_take(rest, unit, units_taken)))
            took = True
            if len(taken) == n:
                break
        if not took:
            break
    return taken


def _contributing(lines, ids, starts, ends, window, wanted_columns, conversations=None):
    """Each line's own value, before binary clamps it, in the connections asked for, where
    positive: the values of the stanza kernel run on the line's conversation alone.

    For some ``conversations`` only their lines are handed to the kernel (a line's value
    depends on its own conversation's lines only), and the positions found are mapped back
    to all lines': a batch costs its own lines, not a reading of every line. ``window`` is
    ``(window_back, window_forward, ordered)``.
    """
    back, forward, ordered = window
    wanted = np.asarray(wanted_columns, dtype=np.int64)
    if conversations is None:
        return _libtav.contributing_lines(
            np.asfortranarray(lines.codes, dtype=np.float64), ids, wanted, window_back=back,
            window_forward=forward, binary=False, ordered=ordered)
    sizes = ends[conversations] - starts[conversations]
    rows = (np.arange(int(sizes.sum()), dtype=np.int64)
            + np.repeat(starts[conversations] - (np.cumsum(sizes) - sizes), sizes))
    offset, at, values = _libtav.contributing_lines(
        np.asfortranarray(lines.codes[rows], dtype=np.float64), ids[rows], wanted,
        window_back=back, window_forward=forward, binary=False, ordered=ordered)
    return offset, rows[at], values


def excerpt_rows(model, connections: list, choices: list, *, n: Optional[int] = 5,
                 seed: Optional[int] = 0, op: str = "excerpts") -> list:
    """The rows of :func:`excerpts` for several connections and choices of units at once.

    ``rows[c][u]`` holds, as dicts keyed by the columns of :func:`excerpts`, the
    rows that ``excerpts(model, connections[c], units=choices[u], n=n, seed=seed)``
    returns. The lines' values come from the kernel
    :func:`zu_tav.kernels.contributing_lines`, for every connection at once: one pass
    over all the lines for ``n=None``, else over the conversations in their seeded
    order of visits, a growing batch at a time, until each connection has lines in
    ``n`` conversations. Python only selects and ranks them.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> from zu_tav.method.excerpts import excerpt_rows
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc)
    >>> rows = excerpt_rows(model, ["Claim & Evidence", "Data & Claim"], [None], n=2)
    >>> [[row["line"] for row in rows[c][0]] for c in range(2)] == [
    ...     model.excerpts(c, n=2)["line"].tolist() for c in ["Claim & Evidence", "Data & Claim"]]
    True
    """
    acc = model.accumulation
    lines = acc.lines
    if lines is None:
        raise ValueError(
            f"{op}: the accumulation kept no lines; accumulate with keep_lines=True to read excerpts"
        )
    if n is not None:
        n = check_int(n, "n", op, low=1)
    if seed is not None:
        seed = check_int(seed, "seed", op, low=0)
    labels = [str(c) for c in acc.connection_counts.columns]
    columns = [_connection_column(acc, connection, op, labels) for connection in connections]
    masks = [unit_mask(model, units, op) for units in choices]

    ids = np.ascontiguousarray(lines.conversation, dtype=np.int64)
    starts = np.flatnonzero(ids[1:] != ids[:-1]) + 1
    starts = np.concatenate([[0], starts]) if len(ids) else starts
    ends = np.append(starts[1:], len(ids))
    back, forward, ordered = int(acc.window_back), int(acc.window_forward), bool(acc.ordered)

    def contributing(wanted_columns, conversations=None):
        return _contributing(lines, ids, starts, ends, (back, forward, ordered),
                             wanted_columns, conversations)

    # The conversation (its place among all of them) of every line.
    block_of_line = np.repeat(np.arange(len(starts)), ends - starts)
    found_of = {}  # (connection, choice) -> its focal lines (block start, end, position, value)
    # The units left out by min_lines are numbered after the others in the lines' record
    # and are never chosen.
    left_out = np.zeros(acc.units_left_out, dtype=bool)
    every = contributing(columns) if n is None else None
    for u, chosen_units in enumerate(masks):
        chosen_lines = np.concatenate([chosen_units, left_out])[lines.unit]
        if n is None:
            offset, at_all, value_all = every
            chosen = chosen_lines[at_all]
            for c in range(len(columns)):
                keep = slice(offset[c], offset[c + 1])
                at, values = at_all[keep][chosen[keep]], value_all[keep][chosen[keep]]
                blocks = block_of_line[at]
                found_of[c, u] = list(zip(starts[blocks].tolist(), ends[blocks].tolist(),
                                          at.tolist(), values.tolist()))
            continue
        # The conversations where a chosen unit speaks, visited in a seeded order. They are
        # read a batch at a time (n, then each batch four times the last) until every
        # connection has lines in n conversations (or every conversation has been read): the
        # first n conversations with a line, in the order of visits, are then known.
        wanted = np.flatnonzero(np.logical_or.reduceat(chosen_lines, starts)
                                if len(ids) else np.zeros(0, bool))
        order = wanted[np.random.default_rng(seed).permutation(len(wanted))]
        visit_of_block = np.full(len(starts), -1, dtype=np.int64)
        visit_of_block[order] = np.arange(len(order))
        pieces = []  # per batch: its chosen lines' positions, values and connections
        with_lines = np.zeros(len(columns), dtype=np.int64)  # conversations read with lines
        short = np.arange(len(columns))
        first, size = 0, n
        while len(short) and first < len(order):
            batch = np.sort(order[first:first + size])
            first, size = first + size, 4 * size
            offset, at, values = contributing([columns[c] for c in short.tolist()], batch)
            connection = np.repeat(short, np.diff(offset))
            chosen = chosen_lines[at]
            at, values, connection = at[chosen], values[chosen], connection[chosen]
            pieces.append((at, values, connection))
            # The batch's conversations are in line order, and so are each connection's
            # lines: a new conversation of a connection starts where either changes.
            blocks = block_of_line[at]
            starts_here = np.ones(len(at), dtype=bool)
            starts_here[1:] = (blocks[1:] != blocks[:-1]) | (connection[1:] != connection[:-1])
            with_lines += np.bincount(connection[starts_here], minlength=len(columns))
            short = short[with_lines[short] < n]
        # Connection after connection, batch after batch (a stable sort): each
        # conversation's lines stay together and in order.
        at, values, connection = (np.concatenate([piece[part] for piece in pieces]) if pieces
                                  else np.zeros(0, dtype=kind)
                                  for part, kind in enumerate((np.int64, np.float64, np.int64)))
        by_connection = np.argsort(connection, kind="stable")
        runs = _first_runs(at[by_connection], values[by_connection], connection[by_connection],
                           len(columns), block_of_line, visit_of_block, n)
        for c in range(len(columns)):
            found_of[c, u] = sorted(_spread(runs[c], starts, ends, lines.unit, n),
                                    key=lambda f: f[2])
    rows = _rows(acc, [(found_of[c, u], int(acc.key[0][column]), int(acc.key[1][column]))
                       for c, column in enumerate(columns) for u in range(len(masks))])
    return [rows[c * len(masks):(c + 1) * len(masks)] for c in range(len(columns))]


def _plain(label):
    """An index label with NumPy scalars made Python ones (``(2121, 'B')``, not
    ``(np.int64(2121), 'B')``), so that it prints as it reads."""
    if isinstance(label, tuple):
        return tuple(_plain(part) for part in label)
    return label.item() if isinstance(label, np.generic) else label


def _line_numbers(lines, positions: np.ndarray, starts: np.ndarray) -> list:
    """Each line's number in its conversation: its ``line_order`` value where the
    accumulation was given one, else its place from 1 (``starts``: the first line of
    each line's conversation)."""
    if lines.order is not None:
        return [_plain(v) for v in lines.order[positions]]
    return (positions - starts + 1).tolist()


def _rows(acc, searches: list) -> list:
    """The excerpts' rows of the focal lines found, with their window lines, for each
    search ``(found, a, b)`` of the connection of codes ``a`` and ``b``.

    The window lines' labels, speakers, numbers and texts of every search are looked
    up in one go, and each conversation's and unit's label once.
    """
    lines = acc.lines
    back, forward = int(acc.window_back), int(acc.window_forward)
    unit_index = acc.connection_counts.index
    focal = [(s, e, i, a, b) for found, a, b in searches for s, e, i, _ in found]
    if not focal:
        return [[] for _ in searches]
    partners = _window_lines(lines.codes, *zip(*focal), back, forward, bool(acc.ordered))
    every = np.concatenate(partners)
    window_lines = list(lines.index[every])
    window_text = list(lines.text[every]) if lines.text is not None else None
    block_start = np.repeat(np.asarray([f[0] for f in focal], dtype=np.int64),
                            [len(p) for p in partners])
    window_numbers = _line_numbers(lines, every, block_start)
    focal_numbers = _line_numbers(lines, np.asarray([f[2] for f in focal], dtype=np.int64),
                                  np.asarray([f[0] for f in focal], dtype=np.int64))
    conversations, units = {}, {}

    def unit_of(uid: int):
        if uid not in units:
            # Units left out by min_lines follow the others in the lines' numbering.
            units[uid] = _plain(unit_index[uid] if uid < len(unit_index)
                                else acc.left_out[uid - len(unit_index)])
        return units[uid]

    window_units = [unit_of(uid) for uid in lines.unit[every].tolist()]
    at = np.asarray([f[2] for f in focal], dtype=np.int64)
    focal_conversations, focal_units = lines.conversation[at].tolist(), lines.unit[at].tolist()
    # A RangeIndex's label of a line is a plain int, worked out here for every line at once.
    index = lines.index
    labels = ((index.start + index.step * at).tolist() if isinstance(index, pd.RangeIndex)
              else [index[i] for i in at.tolist()])
    out, k, taken = [], 0, 0
    for found, _, _ in searches:
        rows = []
        for s, e, i, value in found:
            start, taken = taken, taken + len(partners[k])
            cid, uid = focal_conversations[k], focal_units[k]
            if cid not in conversations:
                conversations[cid] = _plain(acc.conversations[cid])
            row = {
                "conversation": conversations[cid],
                "unit": unit_of(uid),
                "line": labels[k],
                "line_number": focal_numbers[k],
                "value": 1.0 if acc.binary else value,
                "window_lines": window_lines[start:taken],
                "window_units": window_units[start:taken],
                "window_line_numbers": window_numbers[start:taken],
            }
            k += 1
            if window_text is not None:
                row["text"] = lines.text[i]
                row["window_text"] = window_text[start:taken]
            rows.append(row)
        out.append(rows)
    return out


def excerpts(model, connection: str, *, units: Any = None, n: Optional[int] = 5,
             seed: Optional[int] = 0) -> pd.DataFrame:
    """The lines that produced a connection for the chosen units.

    A focal line contributes when its own connection value (its row of
    :func:`zu_tav.accumulate_stanza` on its conversation, with the model's
    window, ``binary`` and ``ordered`` settings) is positive in that connection.
    With it come the window lines that took part in that value: for ``"A & B"``
    every other window line holding A or B that is paired with a line holding the
    other code (with the focal line, across it, or, where the window's end is
    clipped at the conversation's last line or reaches it, among the earlier
    lines); for ``"A > B"`` the earlier window lines holding the ground code A
    (the focal line is the response, holding B).

    Parameters
    ----------
    model : Model
        Fitted from an accumulation that kept its lines (``keep_lines=True``).
    connection : str
        A connection label, ``"A & B"`` (either order) or ``"A > B"`` for
        ordered networks.
    units : None, boolean mask, list of unit labels or dict, optional
        The units whose lines are searched: all (None), a mask over the units,
        their labels, or metadata values such as ``{"condition": "treatment"}``.
    n : int or None, default 5
        The most excerpts to return, spread across the corpus: the conversations
        are visited in a seeded random order, round after round, and each visit
        takes one line of the conversation, preferring a unit not taken yet and
        then the strongest line (the largest connection value before ``binary``
        clamps it; the earliest of equals). None returns every contributing line.
    seed : int or None, default 0
        The seed of the conversations' order: the same seed gives the same
        excerpts. None draws a fresh order each call.

    Returns
    -------
    pandas.DataFrame
        One row per chosen focal line, in table order: ``conversation``,
        ``unit`` (its speaker), ``line`` (the focal line's row label),
        ``line_number`` (its number in its conversation, from 1, or its
        ``line_order`` value when the accumulation was given one), ``value``
        (its connection value), ``window_lines`` (list of the row labels of the
        window lines it connected with), ``window_units`` and
        ``window_line_numbers`` (their speakers and numbers, likewise) and, when
        the accumulation was given a text column, ``text`` and ``window_text``
        (the focal line's text and a list of the window lines' texts). Labels
        hold Python values, not NumPy scalars.

    Raises
    ------
    TypeError
        ``n`` or ``seed`` is neither an int nor None.
    ValueError
        The accumulation kept no lines, the connection is unknown (the message
        shows valid labels), the units choose nothing, ``n`` is below 1 or
        ``seed`` negative.

    Examples
    --------
    >>> import pandas as pd
    >>> import zu_tav
    >>> table = pd.DataFrame({
    ...     "talk": [1, 1, 1, 1], "speaker": ["ann", "bob", "ann", "bob"],
    ...     "said": ["we plan", "we test", "it works", "done"],
    ...     "A": [1, 0, 0, 1], "B": [0, 1, 1, 0]})
    >>> acc = zu_tav.accumulate(table, units="speaker", conversation="talk",
    ...                         codes=["A", "B"], window_back=2, text="said")
    >>> import warnings
    >>> with warnings.catch_warnings():  # fewer units than codes: the node fit is underdetermined
    ...     warnings.simplefilter("ignore", RuntimeWarning)
    ...     model = zu_tav.fit(acc, normalize=False)
    >>> model.excerpts("A & B")[["unit", "line", "line_number", "window_units", "text"]]
      unit  line  line_number window_units     text
    0  bob     1            2        [ann]  we test
    1  bob     3            4        [ann]     done
    """
    rows = excerpt_rows(model, [connection], [units], n=n, seed=seed)[0][0]
    columns = ["conversation", "unit", "line", "line_number", "value", "window_lines",
               "window_units", "window_line_numbers"]
    if model.accumulation.lines.text is not None:
        columns += ["text", "window_text"]
    return pd.DataFrame(rows, columns=columns)
