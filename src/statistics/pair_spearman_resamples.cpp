// Spearman's rank correlation of the points' and the centroids' pairwise differences,
// over unit pairs taken in both orders, for many reweightings of the units at once
// (the resamples of a bootstrap over units).
//
// Taking every pair in both orders makes the set of differences symmetric about 0: a
// difference d and its mirror -d are both in it. The centred average rank of d in such
// a set is then sign(d) times the weight of the pairs whose |difference| is below |d|
// plus half the weight of those with the same |difference| (0 for d = 0), and the two
// orders of a pair contribute the same products. So each resample's correlation needs
// only the pairs' |differences| in sorted order, which is the same for every resample:
// it is sorted once per dimension, and a resample is two linear walks over it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "memory.hpp"
#include "libtav/statistics.hpp"

namespace zu {

namespace {

constexpr const char* op = "pair_spearman_resamples";

// Pair positions and unit indices are held in 32 bits.
constexpr std::int64_t max_count = std::numeric_limits<std::uint32_t>::max();

constexpr std::uint8_t negative = 1, group_start = 2, zero = 4;

// One side (points or centroids) of one dimension: the pairs in the order of their
// |difference|, with the sign and the start of each run of equal |differences|.
struct SortedSide {
    std::vector<std::uint32_t> position, first, second;
    std::vector<std::uint8_t> flags;
    explicit SortedSide(std::size_t m) : position(m), first(m), second(m), flags(m) {}

    void sort(const double* x, const std::vector<std::uint32_t>& a,
              const std::vector<std::uint32_t>& b, std::vector<double>& magnitude) {
        const std::size_t m = a.size();
        for (std::size_t k = 0; k < m; ++k) magnitude[k] = std::fabs(x[a[k]] - x[b[k]]);
        std::iota(position.begin(), position.end(), 0u);
        std::sort(position.begin(), position.end(), [&](std::uint32_t u, std::uint32_t v) {
            return magnitude[u] < magnitude[v] || (magnitude[u] == magnitude[v] && u < v);
        });
        for (std::size_t t = 0; t < m; ++t) {
            const std::uint32_t k = position[t];
            first[t] = a[k];
            second[t] = b[k];
            const double d = x[a[k]] - x[b[k]];
            std::uint8_t f = d < 0 ? negative : 0;
            if (magnitude[k] == 0) f |= zero;
            if (t == 0 || magnitude[k] != magnitude[position[t - 1]]) f |= group_start;
            flags[t] = f;
        }
    }
};

// The end of the run of equal |differences| that starts at t.
inline std::size_t run_end(const SortedSide& s, std::size_t t) {
    const std::size_t m = s.flags.size();
    std::size_t end = t + 1;
    while (end < m && !(s.flags[end] & group_start)) ++end;
    return end;
}

// The correlation under the unit weights w (one per unit); `ranks` is scratch, one per pair.
// The points' ranking is written in their own order; in_p[u] is where the centroids'
// u-th pair stands in it.
double weighted_rho(const SortedSide& p, const SortedSide& c, const std::vector<std::uint32_t>& in_p,
                    const double* w, std::vector<double>& ranks) {
    const std::size_t m = p.flags.size();
    double below = 0;
    for (std::size_t t = 0; t < m;) {
        const std::size_t end = run_end(p, t);
        double run = 0;
        for (std::size_t u = t; u < end; ++u) run += w[p.first[u]] * w[p.second[u]];
        const double rank = (p.flags[t] & zero) ? 0.0 : below + 0.5 * run;
        for (std::size_t u = t; u < end; ++u) ranks[u] = (p.flags[u] & negative) ? -rank : rank;
        below += run;
        t = end;
    }
    double pc = 0, pp = 0, cc = 0;
    below = 0;
    for (std::size_t t = 0; t < m;) {
        const std::size_t end = run_end(c, t);
        double run = 0;
        for (std::size_t u = t; u < end; ++u) run += w[c.first[u]] * w[c.second[u]];
        const double rank = (c.flags[t] & zero) ? 0.0 : below + 0.5 * run;
        for (std::size_t u = t; u < end; ++u) {
            const double weight = w[c.first[u]] * w[c.second[u]];
            const double rc = (c.flags[u] & negative) ? -rank : rank;
            const double rp = ranks[in_p[u]];
            pc += weight * rp * rc;
            pp += weight * rp * rp;
            cc += weight * rc * rc;
        }
        below += run;
        t = end;
    }
    return pp > 0 && cc > 0 ? pc / std::sqrt(pp * cc) : arma::datum::nan;
}

}  // namespace

arma::mat pair_spearman_resamples(const arma::mat& points, const arma::mat& centroids,
                                  const std::vector<std::int64_t>& first,
                                  const std::vector<std::int64_t>& second,
                                  const arma::mat& weights) {
    if (points.n_rows != centroids.n_rows || points.n_cols != centroids.n_cols)
        detail::throw_invalid(op, "points and centroids must have the same shape (points " +
                                      std::to_string(points.n_rows) + " x " +
                                      std::to_string(points.n_cols) + ", centroids " +
                                      std::to_string(centroids.n_rows) + " x " +
                                      std::to_string(centroids.n_cols) + ")");
    if (!points.is_finite() || !centroids.is_finite())
        detail::throw_invalid(op, "input matrices must not contain NaN or Inf");
    const arma::uword n = points.n_rows, dims = points.n_cols;
    if (static_cast<std::int64_t>(n) > max_count)
        detail::throw_invalid(op, "at most " + std::to_string(max_count) + " units, got " +
                                      std::to_string(n));
    if (first.size() != second.size())
        detail::throw_invalid(op, "first and second must have the same length (" +
                                      std::to_string(first.size()) + " and " +
                                      std::to_string(second.size()) + ")");
    const std::size_t m = first.size();
    if (static_cast<std::int64_t>(m) > max_count)
        detail::throw_invalid(op, "at most " + std::to_string(max_count) + " pairs, got " +
                                      std::to_string(m));
    for (std::size_t k = 0; k < m; ++k) {
        const std::int64_t i = first[k], j = second[k];
        if (i < 0 || j < 0 || i >= static_cast<std::int64_t>(n) || j >= static_cast<std::int64_t>(n))
            detail::throw_invalid(op, "pair " + std::to_string(k) + " (" + std::to_string(i) +
                                          ", " + std::to_string(j) + ") is not a pair of the " +
                                          std::to_string(n) + " units");
        if (i == j)
            detail::throw_invalid(op, "pair " + std::to_string(k) + " joins unit " +
                                          std::to_string(i) + " with itself");
    }
    if (weights.n_cols != n)
        detail::throw_invalid(op, "weights must have one column per unit (" + std::to_string(n) +
                                      "), got " + std::to_string(weights.n_cols));
    if (!weights.is_finite() || (weights.n_elem > 0 && weights.min() < 0))
        detail::throw_invalid(op, "weights must be finite and not negative");
    const arma::uword resamples = weights.n_rows;

    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t n_threads =
        std::min<std::size_t>({4, hardware, std::max<arma::uword>(resamples, 1)});
    // Two sorted sides (13 bytes a pair each), the magnitudes (8), the pairs and their
    // places (16), a scratch ranking per thread (8), and the weights twice.
    detail::require_memory(op, static_cast<double>(m) *
                                   (50.0 + 8.0 * static_cast<double>(n_threads)) +
                               8.0 * static_cast<double>(weights.n_elem) * 2.0);

    arma::mat result(resamples, dims);
    result.fill(arma::datum::nan);
    if (m == 0 || resamples == 0 || dims == 0) return result;

    std::vector<std::uint32_t> a(m), b(m);
    for (std::size_t k = 0; k < m; ++k) {
        a[k] = static_cast<std::uint32_t>(first[k]);
        b[k] = static_cast<std::uint32_t>(second[k]);
    }
    // One resample's unit weights contiguous.
    const arma::mat by_unit = weights.t();
    SortedSide p(m), c(m);
    std::vector<double> magnitude(m);
    std::vector<std::uint32_t> at_p(m), in_p(m);
    std::vector<std::vector<double>> scratch(n_threads, std::vector<double>(m));

    for (arma::uword d = 0; d < dims; ++d) {
        p.sort(points.colptr(d), a, b, magnitude);
        c.sort(centroids.colptr(d), a, b, magnitude);
        for (std::size_t t = 0; t < m; ++t) at_p[p.position[t]] = static_cast<std::uint32_t>(t);
        for (std::size_t t = 0; t < m; ++t) in_p[t] = at_p[c.position[t]];
        // The resamples are shared out by turns; nothing in the loop allocates or throws.
        const auto run = [&](std::size_t thread) {
            for (arma::uword r = thread; r < resamples; r += n_threads)
                result(r, d) = weighted_rho(p, c, in_p, by_unit.colptr(r), scratch[thread]);
        };
        // A helper the system cannot start leaves its share to this thread.
        std::vector<std::thread> helpers;
        std::size_t started = 1;
        try {
            for (; started < n_threads; ++started) helpers.emplace_back(run, started);
        } catch (const std::system_error&) {
        }
        for (std::size_t t = started; t < n_threads; ++t) run(t);
        run(0);
        for (std::thread& helper : helpers) helper.join();
    }
    return result;
}

}  // namespace zu
