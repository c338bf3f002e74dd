"""The permutation tests of the comparisons: the plan (random draws, or every distinct
relabelling once), the relabellings, and the p values of blocks of values over them.

The tests permute Welch's t (the paired t for pairs), so that groups of unequal
size and unequal spread keep the level, or take the length of the vector of mean
differences. Their draws come from the core (:func:`zu_tav.kernels.permuted_t`,
beside :func:`zu_tav.kernels.permuted_differences` for the distance in the full
space): a block of relabellings costs one matrix product. When the design has no
more distinct relabellings (or sign patterns) than the permutations asked for,
each is taken once and the p value is exact.
"""

from __future__ import annotations

import itertools
import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional, Sequence

import numpy as np

from zu_tav import _libtav
from zu_tav._validation import check_int

if TYPE_CHECKING:
    from zu_tav.stats.design import Design

__all__ = ["PermutationPlan", "permutation_plan", "permutation_blocks", "permutation_p"]

#: Statistics of permuted relabellings held at once by a permutation test (float64: about 32 MB).
PERMUTATION_CHUNK_ENTRIES = 4_000_000

#: A relabelled statistic within this share of the observed one counts as a hit (a tie), so
#: that rounding in the last bits (of one machine or another) never decides.
TIE_TOLERANCE = 1e-9

#: The ranges of relabellings a permutation test on a cluster is cut into, at most.
CLUSTER_RANGES = 32

#: The level at which a result says that its smallest reachable p value is too large.
ALPHA = 0.05


@dataclass(frozen=True)
class PermutationPlan:
    """How a permutation test is taken: random draws, or every distinct relabelling once.

    ``count`` is the number of relabellings the p values are counted over;
    ``exact`` when those are every distinct relabelling (or sign pattern) of the
    design, each once, then p = hits / count, else p = (hits + 1) / (count + 1).
    ``n_relabellings`` is the number of distinct relabellings (-1 when too many to
    count); ``min_p`` is the smallest p value the design can give.
    """

    count: int
    seed: int
    exact: bool
    n_relabellings: int
    min_p: float


def permutation_plan(layout: Design, permutations: int, seed: int) -> Optional[PermutationPlan]:
    """The plan of a test of ``permutations`` relabellings; None with no permutations."""
    if permutations <= 0:
        return None
    n = layout.n_test_rows
    if layout.paired:
        distinct = 2 ** n if n < 63 else None
        mirrored = True
    else:
        k = layout.n_test_a
        # The count itself only when it may be small: an exact binomial coefficient of many
        # units takes long to compute.
        log_count = math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)
        distinct = math.comb(n, k) if log_count < math.log(permutations) + 1.0 else None
        mirrored = 2 * k == n
    if distinct is not None and distinct <= permutations:
        # A relabelling and its mirror image (groups swapped, or every sign flipped) give
        # the same two-sided statistic, so the observed one never stands alone.
        return PermutationPlan(distinct, seed, True, distinct, (2 if mirrored else 1) / distinct)
    return PermutationPlan(permutations, seed, False, distinct if distinct is not None else -1,
                           1.0 / (permutations + 1))


def _enumerated_labels(layout: Design, subsets, start: int, stop: int) -> np.ndarray:
    """Relabellings start ... stop - 1 of the design's distinct ones, as :func:`relabelled_t`
    takes them (rows x relabellings): sign patterns by number, or the next subsets of group
    a's size from ``subsets`` (one iterator over them, taken in order)."""
    n = layout.n_test_rows
    if layout.paired:
        patterns = np.arange(start, stop, dtype=np.uint64)
        bits = (patterns[None, :] >> np.arange(n, dtype=np.uint64)[:, None]) & np.uint64(1)
        return np.where(bits == 1, -1.0, 1.0)
    labels = np.zeros((n, stop - start))
    for j, rows in enumerate(itertools.islice(subsets, stop - start)):
        labels[list(rows), j] = 1.0
    return labels


def _identity_labels(layout: Design) -> np.ndarray:
    if layout.paired:
        return np.ones((layout.n_test_rows, 1))
    labels = np.zeros((layout.n_test_rows, 1))
    labels[:layout.n_test_a] = 1.0
    return labels


def _norm_differences(values: np.ndarray, labels: np.ndarray, layout: Design) -> np.ndarray:
    """The mean differences under given relabellings (relabellings x columns)."""
    if layout.paired:
        return (labels.T @ values) / len(values)
    in_a = labels.sum(axis=0)[:, None]
    return (labels.T @ values) / in_a - ((1.0 - labels).T @ values) / (len(values) - in_a)


def permutation_blocks(blocks: Sequence, layout: Design, plan: PermutationPlan) -> list:
    """Two-sided permutation p values of several blocks of values over the same relabellings.

    Each block is ``(values, statistic)`` with rows ordered as
    :meth:`Design.ordered` orders them. ``"t"``: per column, Welch's t (the paired
    t for pairs) compared in size with the observed one. ``"max t"``: one p value,
    the largest |t| over the block's columns compared with the largest observed
    (so that choosing the column of largest |t| is accounted for). ``"norm"``: one
    p value, the length of the block's vector of mean differences. A relabelled statistic
    within a relative :data:`TIE_TOLERANCE` (1e-9) of the observed one counts as a hit, so that ties are
    not lost to rounding; the observed statistics are computed as the relabelled
    ones are. Every block sees the same relabellings: those the kernels draw for
    ``plan.seed`` (or, exact, every distinct one).
    """
    t_values, max_spans = _t_columns(blocks, layout)
    norm_values = [np.ascontiguousarray(v, dtype=np.float64) for v, kind in blocks if kind == "norm"]
    t_width = t_values.shape[1]
    usable = t_width > 0 and (layout.n_pairs >= 2 if layout.paired else
                              min(layout.n_test_a, layout.n_test_rows - layout.n_test_a) >= 2)
    identity = _identity_labels(layout)
    t_threshold, max_thresholds = np.zeros(t_width), []
    if usable:
        observed_t = np.abs(_libtav.relabelled_t(t_values, identity, paired=layout.paired)[0])
        t_threshold = observed_t * (1.0 - TIE_TOLERANCE)
        max_thresholds = [np.nanmax(observed_t[span]) * (1.0 - TIE_TOLERANCE)
                          for span in max_spans]
    draws = _Draws(t_values if usable else None, norm_values, layout.n_test_a, layout.paired,
                   plan.seed, t_threshold, max_spans, max_thresholds,
                   _norm_thresholds(norm_values, identity, layout))
    chunk = _chunk_size(max(t_width + sum(v.shape[1] for v in norm_values), 1),
                        max(layout.n_test_rows, 1), plan.exact)
    from zu_tav.method.cluster import current_client

    connected = None if plan.exact else current_client()
    if connected is not None:
        t_hits, max_hits, norm_hits = _hits_on_cluster(connected, draws, plan.count, chunk)
    else:
        t_hits, max_hits, norm_hits = draws.empty()
        subsets = itertools.combinations(range(layout.n_test_rows), layout.n_test_a)
        for start in range(0, plan.count, chunk):
            size = min(chunk, plan.count - start)
            found = (draws.hits(start, size) if not plan.exact else
                     draws.enumerated_hits(_enumerated_labels(layout, subsets, start,
                                                              start + size), layout))
            t_hits, max_hits, norm_hits = (t_hits + found[0], max_hits + found[1],
                                           norm_hits + found[2])
    return _block_p_values(blocks, plan, usable, t_hits, max_hits, norm_hits)


@dataclass(frozen=True)
class _Draws:
    """What counting the hits of a range of relabellings needs: the values, the observed
    statistics less the tie tolerance (the thresholds), and the seed. The kernels draw
    relabelling number i of a seed the same whatever range it is drawn in, so ranges can be
    counted anywhere (on a cluster's workers) and added up."""

    t_values: Optional[np.ndarray]  # None: no usable t columns
    norm_values: list
    n_a: int
    paired: bool
    seed: int
    t_threshold: np.ndarray
    max_spans: list
    max_thresholds: list
    norm_thresholds: list

    def empty(self) -> tuple:
        return (np.zeros(len(self.t_threshold), dtype=np.int64),
                np.zeros(len(self.max_spans), dtype=np.int64),
                np.zeros(len(self.norm_values), dtype=np.int64))

    def _count(self, permuted, differences) -> tuple:
        t_hits, max_hits, norm_hits = self.empty()
        if permuted is not None:
            t_hits += (np.abs(permuted) >= self.t_threshold).sum(axis=0)
            for i, span in enumerate(self.max_spans):
                largest = np.nanmax(np.abs(permuted[:, span]), axis=1)
                max_hits[i] += int((largest >= self.max_thresholds[i]).sum())
        for i, found in enumerate(differences):
            norm_hits[i] += int((np.linalg.norm(found, axis=1) >= self.norm_thresholds[i]).sum())
        return t_hits, max_hits, norm_hits

    def hits(self, start: int, size: int) -> tuple:
        """The hits of drawn relabellings start ... start + size - 1."""
        permuted = None
        if self.t_values is not None:
            permuted = _libtav.permuted_t(self.t_values, self.n_a, seed=self.seed, first=start,
                                          count=size, paired=self.paired)
        differences = [_libtav.permuted_differences(values, self.n_a, seed=self.seed,
                                                    first=start, count=size, paired=self.paired)
                       for values in self.norm_values]
        return self._count(permuted, differences)

    def enumerated_hits(self, labels: np.ndarray, layout: Design) -> tuple:
        """The hits of the given relabellings (rows x relabellings)."""
        permuted = None
        if self.t_values is not None:
            permuted = _libtav.relabelled_t(self.t_values, labels, paired=self.paired)
        return self._count(permuted, [_norm_differences(values, labels, layout)
                                      for values in self.norm_values])


def _count_range(draws: _Draws, start: int, size: int) -> tuple:
    return draws.hits(start, size)


def _hits_on_cluster(connected, draws: _Draws, count: int, chunk: int) -> tuple:
    """The hits of drawn relabellings 0 ... count - 1, counted on the workers in ranges.

    The ranges are whole words of 64 relabellings, up to :data:`CLUSTER_RANGES` of them
    (each at most ``chunk``, at least one word); each worker draws its range's
    relabellings from the seed and the range's first number, as the local loop does, and
    only the hit counts come back.
    """
    words = -(-count // 64)
    size = min(chunk, 64 * max(1, -(-words // CLUSTER_RANGES)))
    values = (draws.t_values.nbytes if draws.t_values is not None else 0) + sum(
        v.nbytes for v in draws.norm_values)
    # Large values are sent to each worker once; small ones travel with each range.
    shared = connected.scatter(draws, broadcast=True) if values > 2**20 else draws
    futures = [connected.submit(_count_range, shared, start, min(size, count - start),
                                pure=False)
               for start in range(0, count, size)]
    total = draws.empty()
    for found in connected.gather(futures):
        total = tuple(a + b for a, b in zip(total, found))
    return total


def _t_columns(blocks: Sequence, layout: Design) -> tuple:
    """The columns of the "t" and "max t" blocks side by side (rows x columns), and where each
    "max t" block's columns lie among them (slices)."""
    t_kinds = ("t", "max t")
    t_blocks = [np.asarray(v, dtype=np.float64) for v, kind in blocks if kind in t_kinds]
    max_spans, at = [], 0
    for v, kind in blocks:
        if kind in t_kinds:
            if kind == "max t":
                max_spans.append(slice(at, at + np.shape(v)[1]))
            at += np.shape(v)[1]
    t_values = (np.ascontiguousarray(np.concatenate(t_blocks, axis=1)) if t_blocks
                else np.zeros((layout.n_test_rows, 0)))
    return t_values, max_spans


def _norm_thresholds(norm_values: list, identity: np.ndarray, layout: Design) -> list:
    """The length of each "norm" block's observed vector of mean differences, less the
    rounding within which a relabelled one counts as a hit."""
    thresholds = []
    for values in norm_values:
        observed = _norm_differences(values, identity, layout)[0]
        scale = np.abs(values).max(axis=0) if len(values) else np.zeros(values.shape[1])
        size, size_scale = np.linalg.norm(observed), np.linalg.norm(scale)
        thresholds.append(size - TIE_TOLERANCE * max(size, size_scale))
    return thresholds


def _chunk_size(width: int, rows: int, exact: bool) -> int:
    """The relabellings taken at once: whole words of 64, as the core draws them, with about
    :data:`PERMUTATION_CHUNK_ENTRIES` statistics held; enumerated relabellings are held here
    too (rows x chunk), drawn ones only inside the core."""
    return max(64, (PERMUTATION_CHUNK_ENTRIES // (max(width, rows) if exact else width))
               // 64 * 64)


def _block_p_values(blocks: Sequence, plan: PermutationPlan, usable: bool, t_hits: np.ndarray,
                    max_hits: np.ndarray, norm_hits: np.ndarray) -> list:
    """The hits counted into p values, one array per block in the blocks' order."""
    if plan.exact:
        to_p = lambda hits: hits / plan.count  # noqa: E731 - the observed relabelling is among them
    else:
        to_p = lambda hits: (hits + 1.0) / (plan.count + 1.0)  # noqa: E731
    t_p = to_p(t_hits.astype(np.float64)) if usable else np.full(len(t_hits), np.nan)
    found, t_at, norm_at, max_at = [], 0, 0, 0
    for values, kind in blocks:
        if kind == "t":
            width_here = np.shape(values)[1]
            found.append(t_p[t_at:t_at + width_here])
            t_at += width_here
        elif kind == "max t":
            t_at += np.shape(values)[1]
            found.append(np.array([to_p(float(max_hits[max_at])) if usable else np.nan]))
            max_at += 1
        else:
            found.append(np.array([to_p(float(norm_hits[norm_at]))]))
            norm_at += 1
    return found


def permutation_p(values: np.ndarray, layout: Design, permutations: int, seed: int,
                  norm: bool = False) -> np.ndarray:
    """Two-sided permutation p values per column of ``values`` (rows as :meth:`Design.ordered`
    orders them): Welch's t (the paired t for pairs), or with ``norm`` the length of the
    vector of mean differences (one p value). See :func:`permutation_blocks`."""
    plan = permutation_plan(layout, permutations, seed)
    return permutation_blocks([(values, "norm" if norm else "t")], layout, plan)[0]


def checked_permutations(permutations, seed, op: str):
    permutations = check_int(permutations, "permutations", op, low=0)
    seed = check_int(seed, "seed", op, low=0)
    return permutations, seed


def plan_notes(plan: Optional[PermutationPlan], alpha: float = ALPHA) -> list:
    if plan is None:
        return []
    notes = []
    if plan.exact:
        notes.append(f"exact permutation test: each of the {plan.count:,} distinct relabellings "
                     "of the design taken once")
    if plan.min_p > alpha:
        notes.append(f"the smallest p value this design can reach is {plan.min_p:.3g}, above "
                     f"{alpha:g}: no permutation p value of it can fall below {alpha:g}")
    return notes
