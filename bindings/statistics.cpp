// The statistics of the function table: the correlation of points and centroids
// (Pearson with an interval, Spearman over pairs) and the conversation-window
// analysis, with their names, defaults and docstrings.
// Each row converts its arguments, calls one core operation and converts the result.
// Docstrings are numpydoc, flush left in raw strings so that help() and the generated
// stub show them as they are; their Examples run as doctests (tests/test_docs.py).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "convert.hpp"
#include "libtav/statistics.hpp"

namespace zu::bind {

using namespace nanobind::literals;

// Registers the statistics functions on a Python module, one m.def per bind function. When Python
// calls one, nanobind first converts the arguments to the lambda's parameter types; the lambda
// then opens a CallScope, converts the data for the core, runs one zu:: operation as the argument
// of call.done and builds the Python result from what comes back. The functions share no state
// here. Names and defaults attach to the lambda's parameters by position, so both lists must
// change together. The permutation functions are tied by numbering: permuted_t uses the
// relabellings that permuted_differences draws, while relabelled_t takes them from its caller.
void bind_correlation(nb::module_& m) {
    // The docstring's first row can be traced by hand: 5 units give N = 10 pairs and r = 0.904, so
    // z = atanh(r) is about 1.494. At conf_level 0.9 the half-width is 1.645 / sqrt(10 - 3), about
    // 0.622, and tanh(1.494 - 0.622) and tanh(1.494 + 0.622) give the bounds 0.703 and 0.971. The
    // division by sqrt(N - 3) is also why 3 units leave the whole range (-1, 1).
    m.def(
        "tav_correlation",
        [](const MatIn& points, const MatIn& centroids, double conf_level) {
            // Declared before the matrices, so it is destroyed after them and spans both the
            // conversions and the core call. Arguments that nanobind cannot convert raise
            // TypeError before the lambda starts, hence before this object exists. The text
            // repeats the registered name by hand; a rename has to change both.
            CallScope call("tav_correlation");
            // The centroids are converted first, so if both conversions were to throw, the caller
            // would see the error for the centroids. The core call below takes the points first;
            // both matrices have the same type, so the compiler would not notice a swap.
            const arma::mat centroid_matrix = to_mat(centroids);
            const arma::mat point_matrix = to_mat(points);
            // The calls run from the inside out: the core finishes before done is entered, and
            // from_mat sees only what done returns. If the core throws, neither of the outer two
            // runs and the exception leaves through the destructors of the locals.
            return from_mat(
                call.done(zu::tav_correlation(point_matrix, centroid_matrix, conf_level)));
        },
        "points"_a, "centroids"_a, "conf_level"_a = 0.95,
        R"doc(Pearson correlation + CI between unit points and centroids.

Returns (n_dims × 3) array: columns are [r, ci_lower, ci_upper].

For every dimension, the differences between the points of every pair of
units (the earlier row minus the later row) are correlated with the same
differences of the centroids. The interval comes from Fisher's
z-transformation with the number of unit pairs, N = n_units*(n_units-1)/2,
as the sample size, so it narrows much faster with the number of units than
an interval based on n_units would. The result depends on the order of the
units, because each pair's difference is taken in row order.

Parameters
----------
points : ndarray of float64, shape (n_units, n_dims)
    The units' points.
centroids : ndarray of float64, shape (n_units, n_dims)
    The units' centroids, one row per unit in the order of `points`.
    Rows or columns beyond those of `points` are not used.
conf_level : float, default 0.95
    Two-sided confidence level. It is not checked: 0 gives both bounds
    equal to r, a negative value gives a lower bound above the upper one,
    and 1, -1 or a value outside [-1, 1] gives NaN bounds.

Returns
-------
ndarray of float64, shape (n_dims, 3)
    Row d is (r, ci_lower, ci_upper) of dimension d. A dimension along
    which all points, or all centroids, are equal has r and both bounds
    NaN. With 3 units (N = 3) the interval of |r| < 1 is (-1, 1).
    NaN or infinite input values spread into the rows they enter.

Raises
------
ValueError
    `centroids` has another shape than `points` (the message names both).
IndexError
    There are too few units for a correlation (fewer than 2; exactly 2
    with more than one dimension).
TypeError
    An argument cannot be converted to its declared type (for example a
    nested list instead of an array, or None).

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> points = np.array([[0.0, 1.0], [1.0, 0.5], [3.0, -1.0], [4.0, 2.0], [6.0, 0.0]])
>>> centroids = np.array([[0.2, 0.8], [1.5, 0.2], [2.5, -0.5], [4.5, 1.5], [5.5, 0.5]])
>>> print(np.round(zu_tav.tav_correlation(points, centroids, conf_level=0.9), 3))
[[0.904 0.703 0.971]
 [0.973 0.91  0.992]])doc");
}

// In the docstring's example two conversations of 8 lines give 8 - l row pairs each at lag l, so
// the total weight falls from 16 to 10 over lags 0 to 3. The peak is 0.469 at lag 2; lag 3 still
// holds 0.4409, above half the peak (0.2345), so the window is the last finite lag, 3. With the
// default min_overlap of 10 these short conversations would take part in no lag, leaving NaN
// norms, peak_lag 0 and window_size 1.
void bind_conversation_window(nb::module_& m) {
    // The list is the only container accepted: nanobind rejects a tuple or a single array with
    // TypeError. What the list holds is not checked at that stage, so a bad item shows up only
    // when the lambda parses it, as a different exception.
    m.def(
        "ccd_window",
        [](const nb::list& conversations, int max_window, int min_overlap) {
            CallScope call("ccd_window");
            // The parsed conversations are a temporary that lives until the end of this full
            // expression, so the core can read them for its whole run without a named local.
            // Parsing comes before the core starts, so a bad item stops the call with no lag
            // computed.
            return window_result_to_dict(call.done(zu::conversation_window(
                parse_conversations(conversations), max_window, min_overlap)));
        },
        "conversations"_a, "max_window"_a = 20, "min_overlap"_a = 10,
        R"doc(Conversation-window analysis: where the lagged co-variation of lines peaks and decays.

For each lag l = 0 ... max_window, the rows of every conversation are
paired with the rows l lines later; the lag-l cross-covariance matrix of
each conversation (divisor h, the number of row pairs) is pooled over the
conversations weighted by h, and the squared Frobenius norm of the pooled
matrix is corrected for the bias that finite samples add: the h-weighted
sum of the products of the total variances of the two row blocks, divided
by the squared total weight. A conversation takes part in lag l when it
has at least `min_overlap` row pairs there (n_rows - l >= min_overlap).
`peak_lag` is the lag >= 1 with the largest positive signed corrected norm
(ties go to the smaller lag); `window_size` is the first lag from the peak
on at which that value has fallen to half of the peak or below, or else
the last lag with a finite value.

Parameters
----------
conversations : list of ndarray of float64, each of shape (n_rows_c, n_codes)
    One array per conversation: rows are its lines in order, columns the
    per-line variables (for example code counts), the same columns in
    every conversation (an array without columns is left out). Values are
    used as given.
max_window : int, default 20
    The largest lag L; a value <= 0 computes lag 0 only.
min_overlap : int, default 10
    The smallest number of lagged row pairs with which a conversation
    takes part in a lag; at least 2.

Returns
-------
dict
    ``"window_size"`` (int): the suggested window, 1 when there is no
    peak. ``"peak_lag"`` (int): the lag of the peak, 0 when there is none.
    Then ndarrays of shape (L + 1,), one entry per lag: ``"lag"`` (0, 1,
    ..., L as floats); ``"frob"``, the Frobenius norm of the pooled
    cross-covariance; ``"frob_sq_unbiased"``, its square minus the bias
    term; ``"frob_unbiased_signed"``, sign(e) * sqrt(abs(e)) of that value
    e; ``"total_weight"``, the total number of row pairs that took part.
    Lags in which no conversation takes part hold NaN in the three norm
    arrays and 0 in ``total_weight``.

Raises
------
ValueError
    `min_overlap` is below 2; conversations have different numbers of
    columns.
RuntimeError
    An item of `conversations` cannot be converted to a 2-D array of
    float64 ("std::bad_cast").
MemoryError
    The per-lag arrays of `max_window` cannot fit in memory.
TypeError
    `conversations` is not a list, or another argument cannot be
    converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> lines = np.array([[0, 1], [1, 0]] * 4, dtype=float)  # 8 lines, 2 codes
>>> result = zu_tav.ccd_window([lines, lines], max_window=3, min_overlap=2)
>>> result["peak_lag"], result["window_size"]
(2, 3)
>>> print(result["total_weight"])
[16. 14. 12. 10.]
>>> print(np.round(result["frob_unbiased_signed"], 4))
[0.4792 0.4654 0.469  0.4409])doc");
}

// Whether pairs are sampled depends on the number of units: with the default limit of 100,000, 447
// units make 99,681 pairs and use them all, while 448 make 100,128 and are sampled. At least 4
// pairs must be drawn because the standard error divides by m - 3. For 50,000 pairs and rho =
// 0.646 it is (1 - 0.417) * sqrt(1.06 / 49997), about 0.0027.
void bind_pairwise_spearman(nb::module_& m) {
    // The pair counts are 64-bit because their documented upper limit, 4294967295, does not fit a
    // signed 32-bit integer. The seed is unsigned, so a negative one fails in the argument
    // conversion with TypeError. Everything after kw_only must be passed by name, which keeps the
    // two neighbouring counts from being swapped by position.
    m.def(
        "pairwise_spearman",
        [](const MatIn& points, const MatIn& centroids, std::int64_t max_exact_pairs,
           std::int64_t sample_pairs, std::uint64_t seed) {
            CallScope call("pairwise_spearman");
            const arma::mat point_matrix = to_mat(points), centroid_matrix = to_mat(centroids);
            // Kept in a named record because four of its fields are read below; the other
            // functions pass their result straight on to a converter.
            const zu::PairSpearman fit = call.done(zu::pairwise_spearman(
                point_matrix, centroid_matrix, max_exact_pairs, sample_pairs, seed));
            // Python objects are made only from here on, after the core has returned plain C++
            // data. The keys are what callers look up, so changing one breaks them even where the
            // C++ field keeps its name.
            nb::dict result;
            // The record ends with this call while the arrays in the dict live on, so they must
            // not refer to its memory.
            result["rho"] = from_vec(fit.rho);
            result["standard_error"] = from_vec(fit.standard_error);
            // This tells the caller how many pairs stand behind rho: n_units * (n_units - 1) / 2
            // when all are used, such as 10 for 5 units, and otherwise the number drawn, in which
            // a pair can occur more than once.
            result["pairs"] = fit.pairs;
            // Needed beside the standard error, which is 0 when every pair was used but also comes
            // out as 0 for a sample whose rho is exactly 1 or -1.
            result["sampled"] = fit.sampled;
            return result;
        },
        "points"_a, "centroids"_a, nb::kw_only(), "max_exact_pairs"_a = 100000,
        "sample_pairs"_a = 50000, "seed"_a = 0,
        R"doc(Spearman correlation of the pairwise differences of points and centroids.

For every dimension, the differences between the points of a pair of
units (the earlier row minus the later row) are ranked, so are the same
differences of the centroids, and the two rankings are correlated (ties
share their average rank, as in ``scipy.stats.spearmanr``). With at most
`max_exact_pairs` unit pairs every pair is used; above that, `sample_pairs`
pairs of two different units, every pair equally likely (drawn with
replacement from a generator seeded with `seed`, the same on every
machine). Such a sampled rho estimates the all-pairs value with the
standard error (1 - rho**2) * sqrt(1.06 / (m - 3)) for m pairs (Fieller,
Hartley and Pearson's variance of Spearman's rho on Fisher's z scale):
about 0.0046 * (1 - rho**2) for 50,000 pairs. Ranking is a radix sort,
linear in the pairs; two threads share the dimensions.

Parameters
----------
points : ndarray of float64, shape (n_units, n_dims)
centroids : ndarray of float64, shape (n_units, n_dims)
max_exact_pairs : int, default 100000
    Up to this many pairs, n_units * (n_units - 1) / 2, every pair is used;
    at most 4294967295.
sample_pairs : int, default 50000
    The number of pairs drawn above it; 4 to 4294967295.
seed : int, default 0
    The seed of the pair sample.

Returns
-------
dict
    ``rho``: ndarray of shape (n_dims,), NaN for a dimension along which
    the points or the centroids do not vary (and for fewer than 2 units);
    ``standard_error``: ndarray of shape (n_dims,), 0 when every pair was
    used; ``pairs``: int, the pairs used; ``sampled``: bool.

Raises
------
ValueError
    Shapes that differ, NaN or Inf, a pair count out of range.
MemoryError
    The rankings cannot fit in memory (48 bytes a pair per thread).
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> points = np.array([[0.0], [1.0], [3.0], [4.0], [6.0]])
>>> centroids = np.array([[0.2], [1.5], [2.5], [4.5], [5.5]])
>>> fit = zu_tav.pairwise_spearman(points, centroids)   # 5 units: every one of 10 pairs
>>> print(np.round(fit["rho"], 3), fit["pairs"], fit["sampled"])
[0.876] 10 False

600 units make 179,700 pairs: a sample of 50,000 lies within about one
standard error of the value over every pair.

>>> rng = np.random.default_rng(0)
>>> points = rng.normal(size=(600, 2))
>>> centroids = points + rng.normal(size=(600, 2))
>>> sampled = zu_tav.pairwise_spearman(points, centroids)
>>> print(np.round(sampled["rho"], 3), np.round(sampled["standard_error"], 4), sampled["pairs"])
[0.646 0.684] [0.0027 0.0024] 50000
>>> every = zu_tav.pairwise_spearman(points, centroids, max_exact_pairs=200_000)
>>> print(np.round(every["rho"], 3), every["pairs"])
[0.649 0.68 ] 179700)doc");
}

// A weight acts as a number of copies of a unit. With the row (2, 1, 0) over three units, pair (0,
// 1) counts 2 * 1 = 2 times in each order, and both pairs with unit 2 count 0 and drop out. Copies
// of the same unit are never paired with each other, since a pair must name two different units.
// As each pair enters with its mirror, exchanging `first` and `second` leaves the result
// unchanged.
void bind_pair_spearman_resamples(nb::module_& m) {
    m.def(
        "pair_spearman_resamples",
        [](const MatIn& points, const MatIn& centroids, const IdsIn& first, const IdsIn& second,
           const MatIn& weights) {
            CallScope call("pair_spearman_resamples");
            const arma::mat point_matrix = to_mat(points), centroid_matrix = to_mat(centroids);
            // Here a row is one weighting and a column one unit, so the result has a row per
            // weighting. The labels of relabelled_t are laid out the other way, one relabelling
            // per column.
            const arma::mat weight_matrix = to_mat(weights);
            // Reads shape(0) consecutive ids starting at data(), which relies on IdsIn being
            // one-dimensional with no gaps between elements. An empty array gives an empty vector.
            const std::vector<std::int64_t> a(first.data(), first.data() + first.shape(0));
            // The length comes from `second` itself and not from `first`, so arrays of unequal
            // length are each read within their own bounds and the mismatch is left for the core
            // to reject.
            const std::vector<std::int64_t> b(second.data(), second.data() + second.shape(0));
            return from_mat(call.done(
                zu::pair_spearman_resamples(point_matrix, centroid_matrix, a, b, weight_matrix)));
        },
        "points"_a, "centroids"_a, "first"_a, "second"_a, "weights"_a,
        R"doc(Spearman correlation over unit pairs in both orders, for many weightings of the units.

For every dimension and every row of `weights`, the differences between
the points of the pairs (first[k], second[k]) are ranked together with
their mirrors (the same pair in the other order), so are the centroids'
differences, and the two rankings are correlated, each pair counted with
the product of its two units' weights (ties share their average rank, as
in ``scipy.stats.spearmanr`` over the pairs repeated by their weights).
Taking both orders makes the result independent of the order of the
units. A row of ones gives the correlation itself; rows of a bootstrap's
multiplicities give its resamples, each the correlation over the pairs of
two different units of the resample. The |differences| are sorted once per
dimension; each row is then two linear passes over the pairs, shared out
over up to four threads.

Parameters
----------
points : ndarray of float64, shape (n_units, n_dims)
centroids : ndarray of float64, shape (n_units, n_dims)
first, second : ndarray of int64, shape (n_pairs,)
    The pairs' units, 0-based; the two units of a pair must differ.
weights : ndarray of float64, shape (n_rows, n_units)
    Finite, not negative.

Returns
-------
ndarray of float64, shape (n_rows, n_dims)
    NaN where the points' or the centroids' differences of the weighted
    pairs do not vary.

Raises
------
ValueError
    Shapes that do not match, NaN or Inf, a pair outside the units or of
    one unit with itself, negative weights.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> from scipy.stats import spearmanr
>>> rng = np.random.default_rng(0)
>>> points = rng.normal(size=(6, 1))
>>> centroids = points + rng.normal(size=(6, 1))
>>> i, j = np.triu_indices(6, 1)
>>> rho = zu_tav.pair_spearman_resamples(points, centroids, i, j, np.ones((1, 6)))
>>> dp = np.r_[points[i, 0] - points[j, 0], points[j, 0] - points[i, 0]]
>>> dc = np.r_[centroids[i, 0] - centroids[j, 0], centroids[j, 0] - centroids[i, 0]]
>>> bool(np.isclose(rho[0, 0], spearmanr(dp, dc).statistic))
True)doc");
}

// With values 1, 2, 3, 10 and n_a = 3, a draw is settled by the row left for group b: leaving out
// 10 gives 2 - 10 = -8, leaving out 1 gives 5 - 1 = 4, leaving out 2 gives 14/3 - 2 = 2.667 and
// leaving out 3 gives 13/3 - 3 = 1.333. Because permutations are numbered, first = 1000 with count
// = 1000 repeats rows 1000 to 1999 of a single call with count = 2000.
void bind_permuted_differences(nb::module_& m) {
    // `n_a` has no default, so a paired call must still pass an integer even though the value is
    // ignored. `first` and `count` are signed, which lets a negative value reach the core and be
    // reported as ValueError instead of failing in the argument conversion.
    m.def(
        "permuted_differences",
        [](const MatIn& values, std::int64_t n_a, std::uint64_t seed, std::int64_t first,
           std::int64_t count, bool paired) {
            CallScope call("permuted_differences");
            const arma::mat value_matrix = to_mat(values);
            // Row i of the returned array must be permutation first + i, the order that lets a
            // caller stack the chunks of a long test. The converter is from_mat_by_row, not the
            // from_mat of the correlation functions; the two are not interchangeable when a
            // binding is copied.
            return from_mat_by_row(call.done(
                zu::permuted_differences(value_matrix, n_a, seed, first, count, paired)));
        },
        "values"_a, "n_a"_a, nb::kw_only(), "seed"_a = 0, "first"_a = 0, "count"_a = 10000,
        "paired"_a = false,
        R"doc(Differences of group means under random relabellings: a permutation test's draws.

Independent groups (``paired=False``): the rows of `values` are the `n_a`
units of group a, then those of group b. Each permutation takes `n_a` rows
at random as group a (every subset equally likely) and gives, per column,
the mean of those rows less the mean of the others. Paired
(``paired=True``): the rows are the differences a - b within pairs; each
permutation flips the sign of every row at random (the two units of a pair
swap groups) and gives the mean per column.

The permutations are numbered: permutation i is drawn from its own stream of
a splitmix64 generator, started from `seed` and i, the same on every machine.
`first` and `count` choose permutations first ... first + count - 1, so a
long test can be taken in chunks that draw the same relabellings as one
call (their differences equal up to rounding in the last digit). The
relabellings are built as a matrix of contrasts, a block at a time on two
threads, and applied with one matrix product per block. NaN in `values`
spreads to the differences of its column.

Parameters
----------
values : ndarray of float64, shape (n_rows, n_columns)
n_a : int
    Rows of group a, in [1, n_rows - 1]; ignored when `paired`.
seed : int, default 0
first : int, default 0
    Number of the first permutation.
count : int, default 10000
    Permutations to draw.
paired : bool, default False

Returns
-------
ndarray of float64, shape (count, n_columns)
    Row i: the differences under permutation first + i.

Raises
------
ValueError
    `n_a` leaves a group empty, `count` or `first` is negative.
MemoryError
    The result and one block of contrasts do not fit in the memory the call may take.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> values = np.array([[1.0], [2.0], [3.0], [10.0]])   # group a: 1, 2, 3; group b: 10
>>> draws = zu_tav.permuted_differences(values, 3, count=2000, seed=1)
>>> draws.shape
(2000, 1)

Each draw puts one of the four rows in group b, every row equally often.

>>> print(np.unique(np.round(draws[:, 0], 3)))
[-8.     1.333  2.667  4.   ]
>>> bool(abs(np.mean(draws[:, 0] == -8.0) - 0.25) < 0.03)
True

Chunks draw the same relabellings as one call:

>>> tail = zu_tav.permuted_differences(values, 3, count=1000, first=1000, seed=1)
>>> bool(np.allclose(tail, draws[1000:], rtol=1e-12, atol=0))
True)doc");
}

// For the docstring's values the observed groups have means 2 and 11.333 and variances 1 and
// 2.333, so t = -9.333 / sqrt(1/3 + 2.333/3) = -8.854. Of the 20 ways to choose 3 rows out of 6,
// only this one and its mirror reach that size, hence the share of 2/20 = 0.1. Each group needs
// two rows because a variance divides by its size less one.
void bind_permuted_t(nb::module_& m) {
    // The parameters, their order and their defaults match permuted_differences, so the same
    // arguments give both statistics for the same relabellings, row by row. That holds only while
    // the two signatures and defaults are changed together.
    m.def(
        "permuted_t",
        [](const MatIn& values, std::int64_t n_a, std::uint64_t seed, std::int64_t first,
           std::int64_t count, bool paired) {
            CallScope call("permuted_t");
            const arma::mat value_matrix = to_mat(values);
            // Infinite entries can be legitimate results here: a relabelling without spread in its
            // groups but with a difference between them gives +-inf, so code after this call must
            // not treat them as failures.
            return from_mat_by_row(
                call.done(zu::permuted_t(value_matrix, n_a, seed, first, count, paired)));
        },
        "values"_a, "n_a"_a, nb::kw_only(), "seed"_a = 0, "first"_a = 0, "count"_a = 10000,
        "paired"_a = false,
        R"doc(Welch's t under random relabellings: a studentized permutation test's draws.

Independent groups (``paired=False``): the rows of `values` are the `n_a`
units of group a, then those of group b (at least two in each). Each
permutation takes `n_a` rows at random as group a, the same relabelling that
:func:`permuted_differences` draws with this `seed` and number, and gives, per
column, Welch's t of those rows against the others. Paired
(``paired=True``): the rows are the differences a - b within pairs; each
permutation flips the sign of every row at random and gives the paired t (the
mean over its standard error).

A relabelling whose groups have no spread gives 0 where its difference is 0
(within 1e-10 of the column's largest centred value) and +-inf otherwise. The
relabellings are kept as bits, 64 to a word, and applied to the values and
their squares with one matrix product per block (the rows in chunks when there
are very many).

Parameters
----------
values : ndarray of float64, shape (n_rows, n_columns)
    Finite values.
n_a : int
    Rows of group a, in [2, n_rows - 2]; ignored when `paired`.
seed : int, default 0
first : int, default 0
    Number of the first permutation.
count : int, default 10000
    Permutations to draw.
paired : bool, default False

Returns
-------
ndarray of float64, shape (count, n_columns)
    Row i: the statistics under permutation first + i.

Raises
------
ValueError
    `n_a` outside its range, fewer than two pairs, NaN or Inf in `values`, a
    negative `count` or `first`, or not enough memory.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> values = np.array([[1.0], [2.0], [3.0], [10.0], [11.0], [13.0]])
>>> draws = zu_tav.kernels.permuted_t(values, 3, count=4000, seed=1)
>>> draws.shape
(4000, 1)

Twenty relabellings are possible; the observed one, |t| = 8.85, is the largest
along with its mirror image, drawn about a tenth of the time:

>>> bool(abs(np.mean(np.abs(draws[:, 0]) >= 8.85) - 0.1) < 0.02)
True)doc");
}

// Takes no seed, `first` or `count`, since the caller supplies the relabellings; the number of
// result rows is the number of label columns. In the example the second column exchanges the
// groups of the first, which only turns the sign, from -8.854 to 8.854. An exact test of those 6
// rows in groups of 3 would pass all 20 columns.
void bind_relabelled_t(nb::module_& m) {
    // `paired` changes what a label means: 0 or 1 names a group, while -1 or +1 is the sign given
    // to a pair's difference. Leaving it at false with sign labels is an error, not another
    // reading of the same data.
    m.def(
        "relabelled_t",
        [](const MatIn& values, const MatIn& labels, bool paired) {
            CallScope call("relabelled_t");
            const arma::mat value_matrix = to_mat(values);
            // The labels are converted whole, as doubles, so memory grows with rows times
            // relabellings; for a large exact test the caller can pass the columns in several
            // calls, as each result row depends on its own column.
            const arma::mat label_matrix = to_mat(labels);
            // Result row j belongs to label column j, so the caller's own order of relabellings is
            // kept and the observed one can be found again by its position.
            return from_mat_by_row(
                call.done(zu::relabelled_t(value_matrix, label_matrix, paired)));
        },
        "values"_a, "labels"_a, nb::kw_only(), "paired"_a = false,
        R"doc(Welch's t (or the paired t) under given relabellings, as :func:`permuted_t` computes it.

For an exact permutation test, which takes every relabelling once.

Parameters
----------
values : ndarray of float64, shape (n_rows, n_columns)
    Finite values, as in :func:`permuted_t`.
labels : ndarray of float64, shape (n_rows, n_relabellings)
    Column j: 1 where relabelling j puts the row in group a and 0 where in
    group b (at least two rows in each); paired, the sign +1 or -1 of each
    pair's difference.
paired : bool, default False

Returns
-------
ndarray of float64, shape (n_relabellings, n_columns)

Raises
------
ValueError
    `labels` with another number of rows, an entry other than 0/1 (or +-1
    paired), a relabelling with fewer than two rows in a group, NaN or Inf in
    `values`, or not enough memory.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> values = np.array([[1.0], [2.0], [3.0], [10.0], [11.0], [13.0]])
>>> labels = np.array([[1, 1, 1, 0, 0, 0], [0, 0, 0, 1, 1, 1]], dtype=float).T
>>> np.round(zu_tav.kernels.relabelled_t(values, labels)[:, 0], 3)
array([-8.854,  8.854]))doc");
}

}  // namespace zu::bind
