"""How far back a window of lines should reach, read from the talk itself.

:func:`suggest_window` measures, lag by lag, how strongly the codes of a line
co-vary with the codes of the lines after it, pooled over the conversations (the
kernel :func:`zu_tav._libtav.ccd_window`), and turns the lag at which that
co-variation has fallen to half its peak into a ``window_back`` for
:func:`zu_tav.accumulate`. Only lags that enough of the corpus reaches count, and
the curve is set against the same curve on lines shuffled within their
conversations, so that a window read from noise, or from the few conversations
long enough to reach a lag, is reported as unreliable.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Hashable, Optional, Sequence, Union

import numpy as np
import pandas as pd

from zu_tav import _libtav
from zu_tav._validation import INT32_MAX, check_int, check_real
from zu_tav.method.coded_values import code_matrix
from zu_tav.method.table import (as_list, check_consecutive, in_line_order, label_ids,
                     labels_at)

__all__ = ["WindowSuggestion", "suggest_window"]

Columns = Union[Hashable, Sequence[Hashable]]

#: The false-alarm rate of the noise check: on talk whose lines have no order, a window is
#: called reliable at most this often.
NOISE_ALPHA = 0.05


@dataclass(frozen=True, eq=False)
class WindowSuggestion:
    """A suggested window and the curve it was read from.

    Attributes
    ----------
    window_back : int
        The suggested ``window_back`` for :func:`zu_tav.accumulate`: the focal
        line and the ``window_back - 1`` lines before it. It equals
        ``window_size`` (at least 1): the window holds the lags 0 ...
        ``window_size - 1``, the lags at which the co-variation has not yet
        fallen to half its peak. Read it together with ``reliable``.
    window_size : int
        The first lag at or after the peak whose corrected norm is at most half
        the peak's (when none is, the last lag examined); 1 when the curve has no
        positive peak. Only lags up to ``support_lag`` (and ``max_window``) are
        examined.
    peak_lag : int
        The lag >= 1, up to ``support_lag``, with the largest positive corrected
        norm; 0 when there is none.
    reached_half : bool
        Whether the curve fell to half its peak within the lags examined.
    reliable : bool
        Whether the suggestion is one to use: the curve's peak stands above
        ``noise_level`` (``noise_p`` is at most ``NOISE_ALPHA``), and the curve
        fell to half its peak before the last lag examined. When False, ``reason`` says why and
        ``window_back`` is only what the half-peak rule gives.
    reason : str
        Why the suggestion is not reliable; empty when it is.
    noise_level : float
        How high a curve without any order of lines reaches: among the peaks
        (the largest value from lag 1 to ``support_lag``) of the curves of the
        lines shuffled within their conversations, the one that the observed
        peak must stand above for ``noise_p`` to be at most ``NOISE_ALPHA``
        (with ``shuffles`` = 20, the highest; with 99, the fifth highest).
        The highest shuffled peak when ``shuffles`` is too few for any peak to
        pass (below 19). NaN when no lag >= 1 has support.
    noise_p : float
        The rank of the observed peak among the shuffled ones as a p value:
        (1 + the shuffled peaks at or above it) / (``shuffles`` + 1). Lines
        without any order make each rank equally likely, so the suggestion is
        called reliable on such talk at most ``NOISE_ALPHA`` of the time. NaN
        when no lag >= 1 has support.
    support_lag : int
        The last lag that at least ``min_conversation_share`` of the
        conversations used and ``min_pair_share`` of their lines reach (0 when
        no lag >= 1 does).
    curve : pandas.DataFrame
        One row per lag 0 ... ``max_window`` (index ``lag``; lags beyond the
        longest conversation's length less ``min_overlap`` are left out, as no
        conversation reaches them): ``frob`` (the Frobenius norm of the pooled
        lagged cross-covariance), ``frob_sq_unbiased`` (its square less the
        finite-sample bias), ``frob_unbiased_signed`` (the signed root of that,
        the curve the peak is read from), ``total_weight`` (the lagged line
        pairs pooled), ``conversations`` (the conversations that reach the lag
        with ``min_overlap`` pairs), ``supported`` (whether the lag is at most
        ``support_lag``). NaN where no conversation was long enough for the lag.
    n_conversations : int
        The conversations in the table.
    n_skipped : int
        Those shorter than ``min_overlap`` lines, left out.
    max_window, min_overlap : int
    min_conversation_share, min_pair_share : float
    shuffles, seed : int
        The settings used.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> suggestion = zu_tav.suggest_window(synthetic_corpus(seed=1), conversation="conversation",
    ...                                    codes=CODES)
    >>> suggestion.window_back == suggestion.window_size
    True
    >>> print(suggestion)  # doctest: +ELLIPSIS
    Window suggestion from 36 of 36 conversations (0 shorter than 10 lines skipped): ...
    """

    window_back: int
    window_size: int
    peak_lag: int
    reached_half: bool
    reliable: bool
    reason: str
    support_lag: int
    noise_level: float
    noise_p: float
    curve: pd.DataFrame = field(repr=False)
    n_conversations: int
    n_skipped: int
    max_window: int
    min_overlap: int
    min_conversation_share: float
    min_pair_share: float
    shuffles: int
    seed: int

    def __str__(self) -> str:
        used = self.n_conversations - self.n_skipped
        if self.peak_lag == 0:
            verdict = ("no positive co-variation between lines at any lag >= 1: "
                       "window_back=1 (each line alone)")
        else:
            verdict = (f"co-variation peaks at lag {self.peak_lag} and "
                       + (f"falls to half by lag {self.window_size}"
                          if self.reached_half else
                          f"stays above half up to lag {self.window_size}")
                       + f": window_back={self.window_back}")
        text = (f"Window suggestion from {used} of {self.n_conversations} conversations "
                f"({self.n_skipped} shorter than {self.min_overlap} lines skipped): {verdict}")
        if not self.reliable:
            text += f". No reliable window was found: {self.reason}"
        return text

    def __repr__(self) -> str:
        return (f"WindowSuggestion(window_back={self.window_back}, reliable={self.reliable}, "
                f"peak_lag={self.peak_lag}, noise_p={self.noise_p:.3g}, "
                f"conversations={self.n_conversations - self.n_skipped} of {self.n_conversations})")

    def _repr_html_(self) -> str:
        from zu_tav.reporting import display as _display

        rows = [("window_back", self.window_back), ("reliable", self.reliable)]
        if not self.reliable:
            rows.append(("why not", self.reason))
        rows += [("peak at lag", self.peak_lag), ("fell to half its peak", self.reached_half),
                 ("noise level", self.noise_level), ("noise p", self.noise_p),
                 ("last supported lag", self.support_lag),
                 ("conversations", f"{self.n_conversations - self.n_skipped} of "
                                   f"{self.n_conversations} ({self.n_skipped} shorter than "
                                   f"{self.min_overlap} lines skipped)"),
                 ("shuffles", f"{self.shuffles} (seed {self.seed})")]
        curve = _display.table(self.curve, caption="The co-variation by lag", max_rows=None,
                               what="lags")
        return _display.render("Window suggestion", rows, lines=[str(self)], tables=[curve])


def _ordinal_highest(rank: int) -> str:
    if rank == 1:
        return "highest"
    suffix = "th" if rank % 100 in (11, 12, 13) else {1: "st", 2: "nd", 3: "rd"}.get(rank % 10, "th")
    return f"{rank}{suffix} highest"


def _support(lengths: np.ndarray, last_lag: int, min_overlap: int):
    """Per lag 0 ... last_lag: the conversations that reach it and the line pairs they give."""
    ordered = np.sort(lengths).astype(np.int64)
    lags = np.arange(last_lag + 1, dtype=np.int64)
    # A conversation of n lines reaches lag l with n - l >= min_overlap pairs.
    first = np.searchsorted(ordered, lags + min_overlap, side="left")
    reaching = len(ordered) - first
    suffix = np.append(np.cumsum(ordered[::-1])[::-1], 0)
    return reaching, suffix[first] - reaching * lags


def suggest_window(
    data: pd.DataFrame,
    *,
    conversation: Columns,
    codes: Sequence[Hashable],
    max_window: int = 20,
    min_overlap: int = 10,
    min_conversation_share: float = 0.5,
    min_pair_share: float = 0.5,
    shuffles: int = 20,
    seed: int = 0,
    line_order: Optional[Hashable] = None,
) -> WindowSuggestion:
    """Suggest a ``window_back`` from how long the codes of a line echo in the next lines.

    For each lag from 0 to ``max_window`` the lines' code vectors are paired with
    those of the lines that many places later in the same conversation; the
    cross-covariance matrices of the conversations are pooled (weighted by their
    number of pairs) and the norm of the pooled matrix, corrected for the bias
    of finite samples, traces how strongly talk co-varies over that distance.
    The suggested window covers the lags before the curve has fallen to half
    its peak.

    Two guards keep the suggestion from reading noise:

    - A lag counts only while enough of the corpus reaches it: at least
      ``min_conversation_share`` of the conversations used (with
      ``min_overlap`` line pairs at the lag) and at least ``min_pair_share`` of
      their lines (the line pairs at the lag over those at lag 0). The last such
      lag is ``support_lag``; the peak and the window are read from lags up to
      it, so a lag that only a few long conversations reach cannot be the peak.
    - The same curve is computed on the lines shuffled within each conversation
      (``shuffles`` times, seeded by ``seed``): that keeps what each
      conversation says and removes the order in which it says it. The
      observed curve's peak is ranked among the shuffled curves' peaks:
      ``noise_p`` = (1 + the shuffled peaks at or above it) / (``shuffles`` +
      1). The suggestion is ``reliable`` only when ``noise_p`` is at most
      ``NOISE_ALPHA`` (0.05) and the curve falls to half its peak before the
      last lag examined; otherwise ``reason`` says what failed. On talk whose
      lines have no order, every rank is equally likely, so a window is called
      reliable at most 5% of the time.

    Parameters
    ----------
    data : pandas.DataFrame
        One row per line, the lines of each conversation consecutive and in
        their order of speech (as for :func:`zu_tav.accumulate`).
    conversation : column name or list of column names
        The columns whose combination identifies a conversation.
    codes : list of column names
        The code columns: numbers >= 0, no missing values.
    max_window : int, default 20
        The largest lag examined (>= 1).
    min_overlap : int, default 10
        The fewest lagged line pairs with which a conversation enters a lag
        (>= 2). Conversations with fewer lines than this are skipped and
        counted in ``n_skipped``.
    min_conversation_share : float, default 0.5
        The share of the conversations used, in (0, 1], that must reach a lag
        for it to count.
    min_pair_share : float, default 0.5
        The share of the lines, in (0, 1], that must still have a partner at a
        lag for it to count.
    shuffles : int, default 20
        How many times the lines are shuffled within their conversations for
        the comparison (>= 1); each shuffle is one kernel call. Below 19 no
        peak can reach ``noise_p`` <= 0.05 and the suggestion is never
        reliable; more shuffles let a weaker echo pass (with 20 the peak must
        stand above every shuffled one, with 99 above all but four).
    seed : int, default 0
        Seeds the shuffles (>= 0): the same table gives the same result.
    line_order : column name, optional
        The column that orders the lines within each conversation, as in
        :func:`zu_tav.accumulate`; by default the order of the rows.

    Returns
    -------
    WindowSuggestion
        ``window_back`` (what to pass to :func:`zu_tav.accumulate`),
        ``reliable`` and ``reason``, the ``curve`` per lag with its support,
        ``noise_level``, ``peak_lag``, ``support_lag``,
        ``n_conversations`` and ``n_skipped``.

    Raises
    ------
    TypeError
        A setting of the wrong type.
    ValueError
        Columns not in the table, an empty table, a code column that is not
        numeric or has a missing, infinite or negative value, a conversation
        whose lines are not consecutive, a setting out of range, or no
        conversation with ``min_overlap`` lines.

    Examples
    --------
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> suggestion = suggest_window(synthetic_corpus(seed=1), conversation="conversation", codes=CODES)
    >>> suggestion.window_back >= 1
    True
    >>> list(suggestion.curve.columns)  # doctest: +NORMALIZE_WHITESPACE
    ['frob', 'frob_sq_unbiased', 'frob_unbiased_signed', 'total_weight', 'conversations',
     'supported']
    >>> suggestion.reliable == (suggestion.reason == "")
    True
    """
    op = "suggest_window"
    conversation_columns, code_columns = _checked_columns(data, conversation, codes, op)
    max_window = check_int(max_window, "max_window", op, low=1, high=INT32_MAX)
    min_overlap = check_int(min_overlap, "min_overlap", op, low=2, high=INT32_MAX)
    min_conversation_share = check_real(min_conversation_share, "min_conversation_share", op,
                                        low=0.0, high=1.0, open_low=True)
    min_pair_share = check_real(min_pair_share, "min_pair_share", op, low=0.0, high=1.0,
                                open_low=True)
    shuffles = check_int(shuffles, "shuffles", op, low=1, high=100_000)
    seed = check_int(seed, "seed", op, low=0)
    if line_order is not None:
        data = in_line_order(data, conversation_columns, line_order, op)
    blocks, lengths, n_conversations = _conversation_blocks(data, conversation_columns,
                                                            code_columns, min_overlap, op)

    # No conversation reaches a lag beyond its length less min_overlap: those lags are not walked.
    last_lag = min(max_window, int(lengths.max()) - min_overlap)
    result = _libtav.ccd_window(blocks, last_lag, min_overlap)
    curve = pd.DataFrame(
        {name: np.asarray(result[name], dtype=np.float64)
         for name in ("frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight")},
        index=pd.Index(np.asarray(result["lag"]).astype(np.int64), name="lag"),
    )
    reaching, pairs = _support(lengths, last_lag, min_overlap)
    supported = ((reaching >= min_conversation_share * len(blocks))
                 & (pairs >= min_pair_share * pairs[0]))
    # Both counts only fall as the lag grows, so the supported lags run from 0 to one last lag.
    support_lag = int(np.flatnonzero(supported)[-1])
    curve["conversations"] = reaching.astype(np.int64)
    curve["supported"] = supported

    found = {"peak_lag": 0, "window_size": 1, "reached_half": False,
             "noise_level": float("nan"), "noise_p": float("nan")}
    if support_lag < 1:
        reason = (f"no lag of 1 or more is reached by {min_conversation_share:g} of the "
                  f"conversations and {min_pair_share:g} of their lines; the conversations are "
                  "too short for these shares (lower min_conversation_share or min_pair_share)")
    else:
        # Lags past the support are left out of the peak and the window, and of the shuffles.
        within = _libtav.ccd_window(blocks, support_lag, min_overlap) if support_lag < last_lag \
            else result
        found = _against_shuffles(within, blocks, support_lag, min_overlap, shuffles, seed)
        reason = _unreliable_because(found, support_lag, shuffles, max_window,
                                     min_conversation_share, min_pair_share)
    return WindowSuggestion(
        window_back=max(1, found["window_size"]),
        window_size=found["window_size"],
        peak_lag=found["peak_lag"],
        reached_half=found["reached_half"],
        reliable=reason == "",
        reason=reason,
        support_lag=support_lag,
        noise_level=found["noise_level"],
        noise_p=found["noise_p"],
        curve=curve,
        n_conversations=n_conversations,
        n_skipped=n_conversations - len(blocks),
        max_window=max_window,
        min_overlap=min_overlap,
        min_conversation_share=min_conversation_share,
        min_pair_share=min_pair_share,
        shuffles=shuffles,
        seed=seed,
    )


def _checked_columns(data, conversation, codes, op: str):
    """The conversation and code columns of a table that has them all and some rows."""
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"{op}: data must be a pandas DataFrame, not {type(data).__name__}")
    conversation_columns = as_list(conversation, "conversation", op)
    code_columns = list(codes) if not isinstance(codes, str) else [codes]
    if not code_columns:
        raise ValueError(f"{op}: no code columns given")
    missing = list(dict.fromkeys(c for c in conversation_columns + code_columns if c not in data.columns))
    if missing:
        raise ValueError(f"{op}: columns not in the table: " + ", ".join(repr(c) for c in missing))
    overlap = [c for c in code_columns if c in conversation_columns]
    if overlap:
        raise ValueError(f"{op}: columns used both as codes and as conversation: " + ", ".join(map(repr, overlap)))
    if len(data) == 0:
        raise ValueError(f"{op}: the table has no rows")
    return conversation_columns, code_columns


def _conversation_blocks(data, conversation_columns, code_columns, min_overlap: int, op: str):
    """The code matrix of each conversation of at least ``min_overlap`` lines, their lengths,
    and the number of conversations."""
    matrix = code_matrix(data, code_columns, op)
    ids, first_rows = label_ids(data, conversation_columns, "conversation", op)
    check_consecutive(data, ids, labels_at(data, conversation_columns, first_rows), op)

    # The lines of each conversation are one consecutive block, so block starts and
    # ends come from the positions where the id changes.
    starts = np.flatnonzero(np.diff(ids, prepend=-1) != 0)
    ends = np.append(starts[1:], len(ids))
    long_enough = (ends - starts) >= min_overlap
    blocks = [np.ascontiguousarray(matrix[s:e]) for s, e in zip(starts[long_enough], ends[long_enough])]
    if not blocks:
        raise ValueError(
            f"{op}: no conversation has at least min_overlap={min_overlap} lines "
            f"(the longest has {int((ends - starts).max())}); lower min_overlap"
        )
    return blocks, (ends - starts)[long_enough], len(starts)


def _against_shuffles(within: dict, blocks: list, support_lag: int, min_overlap: int,
                      shuffles: int, seed: int) -> dict:
    """The peak and the window of the supported lags, and the observed peak's standing among
    the peaks of the lines shuffled within their conversations."""
    peak_lag = int(within["peak_lag"])
    window_size = int(within["window_size"])
    signed = np.asarray(within["frob_unbiased_signed"], dtype=np.float64)
    reached_half = False
    if peak_lag > 0:
        reached_half = bool(signed[window_size] / signed[peak_lag] <= 0.5)
    rng = np.random.default_rng(seed)
    null = np.empty((shuffles, support_lag + 1))
    for k in range(shuffles):
        shuffled = [block[rng.permutation(len(block))] for block in blocks]
        null[k] = _libtav.ccd_window(shuffled, support_lag, min_overlap)["frob_unbiased_signed"]
    # The shuffled curves' peaks, not their values lag by lag: among many lags some
    # shuffled value is high by chance, and so would be some observed one.
    peaks = np.sort(np.nanmax(null[:, 1:], axis=1))[::-1]
    observed_peak = float(np.nanmax(signed[1:]))
    # The shuffled peaks the observed one may leave at or above it and still pass.
    allowed = int(np.floor(NOISE_ALPHA * (shuffles + 1) + 1e-9)) - 1
    return {"peak_lag": peak_lag, "window_size": window_size, "reached_half": reached_half,
            "noise_p": float((1 + np.sum(peaks >= observed_peak)) / (shuffles + 1)),
            "noise_level": float(peaks[max(allowed, 0)]), "allowed": allowed}


def _unreliable_because(found: dict, support_lag: int, shuffles: int, max_window: int,
                        min_conversation_share: float, min_pair_share: float) -> str:
    """Why the suggested window cannot be relied on, or "" when it can."""
    allowed = found["allowed"]
    if found["peak_lag"] == 0:
        return "the lines co-vary positively at no lag of 1 or more"
    if allowed < 0:
        return (f"with {shuffles} shuffles of the lines within their conversations even a "
                f"peak above all of them has p = 1/{shuffles + 1}, more than "
                f"{NOISE_ALPHA:g}: no echo can be told from noise (use shuffles >= "
                f"{int(np.ceil(1 / NOISE_ALPHA)) - 1})")
    if found["noise_p"] > NOISE_ALPHA:
        return (f"the co-variation's peak over lags 1 to {support_lag} does not stand above "
                f"{found['noise_level']:.3g}, the {_ordinal_highest(allowed + 1)} peak of "
                f"{shuffles} shuffles of the lines within their conversations (p = "
                f"{found['noise_p']:.3g} > {NOISE_ALPHA:g}): the order of the lines adds "
                "nothing that shuffled lines do not show")
    if not found["reached_half"] and found["window_size"] == support_lag:
        limit = ("the largest lag asked for (max_window)" if support_lag == max_window else
                 f"the last lag that {min_conversation_share:g} of the conversations and "
                 f"{min_pair_share:g} of their lines reach")
        return (f"the co-variation has not fallen to half its peak by lag {support_lag}, "
                f"{limit}; the window would only be a lower bound")
    return ""
