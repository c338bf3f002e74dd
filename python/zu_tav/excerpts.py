"""Back to the talk: the lines behind a connection of a model.

A unit's count of a connection is the sum, over the unit's lines, of each line's
own connection value in its window. :func:`excerpts` finds the focal lines whose
own value is positive and the window lines that take part, from the per-line
record the accumulation kept, running the stanza kernel only on the
conversations of the chosen units (and, for a few excerpts spread across the
corpus, only on the conversations visited).
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np
import pandas as pd

from . import _libtav
from ._selection import unit_mask
from ._validation import check_int
from .accumulate import WHOLE

__all__ = ["excerpts"]


def _connection_column(acc, connection, op: str) -> int:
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


def _window(i: int, n: int, back: int, forward: int, ordered: bool):
    """The window of focal line ``i`` in a conversation of ``n`` lines, as the kernel reads it.

    Returns ``(start, end, head, tail)``: the window's first and last line and the
    number of its first lines (the head) and of its last lines (the tail) whose
    pairs among themselves are not counted. Where the end is clipped at the last
    line (or reaches it, ``window_forward="whole"``) the head is shorter than the
    lines before the focal line, so pairs among the later of those lines count.
    """
    start = 0 if back == WHOLE else (i if back == 0 else max(0, i - back + 1))
    if ordered:
        return start, i, 0, 0
    if forward == WHOLE or i + forward >= n:
        end = n - 1
    else:
        end = i + forward if forward > 0 else i
    head = max(0, (end - start) - forward) if back > 1 and i > 0 else 0
    tail = end - i if forward > 0 else 0
    return start, end, head, tail


def _window_partners(codes: np.ndarray, i: int, window, a: int, b: int,
                     ordered: bool) -> np.ndarray:
    """Positions of the window lines other than the focal line that take part in the connection.

    Undirected, the kernel counts the pairs of codes between any two window lines
    (a line with itself included) except two lines both in the head or both in
    the tail: a line takes part when it holds one code of the pair and some line
    it may pair with holds the other. Ordered, the ground lines are the earlier
    window lines that hold the ground code (the focal line, the response, holds
    the other).
    """
    start, end, head, tail = window
    has_a = codes[start:end + 1, a] > 0
    has_b = codes[start:end + 1, b] > 0
    positions = np.arange(start, end + 1)
    focal = i - start
    if ordered:
        keep = has_a.copy()
        keep[focal:] = False
        return positions[keep]
    in_head = np.zeros(len(positions), dtype=bool)
    in_head[:head] = True
    in_tail = np.zeros(len(positions), dtype=bool)
    in_tail[len(positions) - tail:] = True

    def partnered(holds_other):
        # A head line pairs with every line outside the head, a tail line likewise;
        # any other line pairs with every line of the window.
        return np.where(in_head, holds_other[~in_head].any(),
                        np.where(in_tail, holds_other[~in_tail].any(), holds_other.any()))

    keep = (has_a & partnered(has_b)) | (has_b & partnered(has_a))
    keep[focal] = False
    return positions[keep]


def _spread(blocks: list, hits, unit: np.ndarray, n: int, rng: np.random.Generator) -> list:
    """Up to ``n`` contributing lines spread over conversations and units.

    The conversations are visited in a seeded order, round after round; each visit
    takes one of the conversation's lines, preferring a unit not taken yet and,
    among those, the strongest value (then the earliest line). A conversation is
    accumulated only when it is first visited.
    """
    left = {}  # block -> its lines not yet taken
    taken, units_taken = [], set()
    order = rng.permutation(len(blocks))
    while len(taken) < n:
        took = False
        for k in order.tolist():
            if k not in left:
                left[k] = hits(*blocks[k])
            if not left[k]:
                continue
            best = min(left[k], key=lambda h: (int(unit[h[0]]) in units_taken, -h[1], h[0]))
            left[k].remove(best)
            units_taken.add(int(unit[best[0]]))
            taken.append((*blocks[k], *best))
            took = True
            if len(taken) == n:
                break
        if not took:
            break
    return taken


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
        ``unit``, ``line`` (the focal line's row label), ``value`` (its
        connection value), ``window_lines`` (list of the row labels of the window
        lines it connected with) and, when the accumulation was given a text
        column, ``text`` and ``window_text`` (the focal line's text and a list of
        the window lines' texts).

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
    >>> model.excerpts("A & B")[["unit", "line", "window_lines", "text"]]
      unit  line window_lines     text
    0  bob     1          [0]  we test
    1  bob     3          [2]     done
    """
    op = "excerpts"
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
    column = _connection_column(acc, connection, op)
    a, b = int(acc.key[0][column]), int(acc.key[1][column])
    chosen_units = unit_mask(model, units, op)
    chosen_lines = chosen_units[lines.unit]

    ids = lines.conversation
    starts = np.flatnonzero(np.diff(ids, prepend=-1) != 0)
    ends = np.append(starts[1:], len(ids))
    # Only the conversations where a chosen unit speaks are accumulated again.
    wanted = np.add.reduceat(chosen_lines.astype(np.int64), starts) > 0 if len(ids) else np.zeros(0, bool)
    blocks = list(zip(starts[wanted].tolist(), ends[wanted].tolist()))

    back, forward = int(acc.window_back), int(acc.window_forward)

    def hits(s: int, e: int) -> list:
        """The contributing focal lines of one conversation: (position, value as counted)."""
        block = np.ascontiguousarray(lines.codes[s:e], dtype=np.float64)
        values = _libtav.accumulate_stanza(block, window_back=back, window_forward=forward,
                                           binary=False, ordered=bool(acc.ordered))[:, column]
        return [(s + int(h), float(values[h])) for h in np.flatnonzero((values > 0) & chosen_lines[s:e])]

    found = []  # (conversation block start, block end, focal position, value before binary)
    if n is None:
        for s, e in blocks:
            found.extend((s, e, i, value) for i, value in hits(s, e))
    else:
        found = _spread(blocks, hits, lines.unit, n, np.random.default_rng(seed))
    found.sort(key=lambda f: f[2])

    unit_index = acc.connection_counts.index
    rows = []
    for s, e, i, value in found:
        window = _window(i - s, e - s, back, forward, acc.ordered)
        partners = s + _window_partners(lines.codes[s:e], i - s, window, a, b, acc.ordered)
        row = {
            "conversation": acc.conversations[ids[i]],
            "unit": unit_index[lines.unit[i]],
            "line": lines.index[i],
            "value": 1.0 if acc.binary else value,
            "window_lines": list(lines.index[partners]),
        }
        if lines.text is not None:
            row["text"] = lines.text[i]
            row["window_text"] = list(lines.text[partners])
        rows.append(row)
    columns = ["conversation", "unit", "line", "value", "window_lines"]
    if lines.text is not None:
        columns += ["text", "window_text"]
    return pd.DataFrame(rows, columns=columns)
