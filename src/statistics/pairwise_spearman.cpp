#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "memory.hpp"
#include "libtav/statistics.hpp"

namespace zu {

namespace {

constexpr const char* op = "pairwise_spearman";

// The pair counts are sort positions held in 32 bits.
constexpr std::int64_t max_pairs = std::numeric_limits<std::uint32_t>::max();

// splitmix64: a small generator whose stream is the same on every machine and
// standard library, so a seed always draws the same pairs.
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, bound), bound > 0: the multiply-shift draw with rejection of the
    // few values that would favour small results, those below rejected(bound).
    static std::uint64_t rejected(std::uint64_t bound) { return (0 - bound) % bound; }
    std::uint64_t below(std::uint64_t bound, std::uint64_t threshold) {
        __extension__ typedef unsigned __int128 u128;
        for (;;) {
            const u128 product = static_cast<u128>(next()) * bound;
            if (static_cast<std::uint64_t>(product) >= threshold)
                return static_cast<std::uint64_t>(product >> 64);
        }
    }
};

// The sort's digits: 11 bits, whose 2048 running counts stay in the first-level cache
// while the values are scattered; three of them cover a 32-bit key.
constexpr int digit_bits = 11, digits = 3;
constexpr std::size_t buckets = std::size_t(1) << digit_bits;
constexpr std::uint32_t digit_mask = buckets - 1;

// What one thread ranks with: keys and positions, and their sorted copies.
struct Workspace {
    std::vector<std::uint32_t> keys, keys_out, index, index_out;
    std::vector<double> rank_p, rank_c, differences;
    std::vector<std::uint32_t> counts;  // one histogram per digit
    explicit Workspace(std::size_t m)
        : keys(m), keys_out(m), index(m), index_out(m), rank_p(m), rank_c(m),
          differences(2 * m), counts(digits * buckets) {}
};

// An order-preserving 32-bit key of a double: its rounding to float (monotone, so a
// smaller double never gets a larger key), negative values reversed below the
// positive ones. Different doubles may share a key; the sort then orders them itself.
inline std::uint32_t sortable(double value) {
    const float rounded = static_cast<float>(value);
    std::uint32_t bits;
    std::memcpy(&bits, &rounded, sizeof bits);
    return (bits >> 31) ? ~bits : bits | (std::uint32_t(1) << 31);
}

// Average ranks from 1 of the m values, ties (equal doubles) sharing the mean of their
// positions. A least-significant-digit radix sort of the 32-bit keys (a pass per digit,
// skipped where every value has the same digit), linear in m; the doubles that share
// a key, few as a rule, are then put in order by comparison.
void average_ranks(const double* values, std::size_t m, Workspace& w, double* ranks) {
    std::uint32_t* keys = w.keys.data();
    std::uint32_t* index = w.index.data();
    std::uint32_t* counts = w.counts.data();
    std::fill(w.counts.begin(), w.counts.end(), 0u);
    for (std::size_t k = 0; k < m; ++k) {
        const std::uint32_t key = sortable(values[k] + 0.0);  // -0 keyed as +0, its equal
        keys[k] = key;
        index[k] = static_cast<std::uint32_t>(k);
        for (int d = 0; d < digits; ++d) ++counts[d * buckets + ((key >> (digit_bits * d)) & digit_mask)];
    }
    std::uint32_t* from_keys = keys;
    std::uint32_t* from_index = index;
    std::uint32_t* to_keys = w.keys_out.data();
    std::uint32_t* to_index = w.index_out.data();
    for (int d = 0; d < digits; ++d) {
        std::uint32_t* count = counts + d * buckets;
        const int shift = digit_bits * d;
        if (count[(from_keys[0] >> shift) & digit_mask] == m) continue;  // one digit: in order
        std::uint32_t total = 0;
        for (std::size_t b = 0; b < buckets; ++b) {
            const std::uint32_t c = count[b];
            count[b] = total;
            total += c;
        }
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint32_t at = count[(from_keys[k] >> shift) & digit_mask]++;
            to_keys[at] = from_keys[k];
            to_index[at] = from_index[k];
        }
        std::swap(from_keys, to_keys);
        std::swap(from_index, to_index);
    }
    const auto by_value = [values](std::uint32_t a, std::uint32_t b) {
        return values[a] + 0.0 < values[b] + 0.0;
    };
    for (std::size_t start = 0; start < m;) {
        std::size_t end = start + 1;
        while (end < m && from_keys[end] == from_keys[start]) ++end;
        if (end - start == 1) {  // a key of its own: the common case, no value to compare
            ranks[from_index[start]] = static_cast<double>(start + 1);
            start = end;
            continue;
        }
        std::sort(from_index + start, from_index + end, by_value);
        // Within the run, equal doubles share the mean of their positions.
        for (std::size_t first = start; first < end;) {
            std::size_t last = first + 1;
            while (last < end && values[from_index[last]] == values[from_index[first]]) ++last;
            const double rank = 0.5 * (static_cast<double>(first + 1) + static_cast<double>(last));
            for (std::size_t k = first; k < last; ++k) ranks[from_index[k]] = rank;
            first = last;
        }
        start = end;
    }
}

// The Pearson correlation of two rankings of m values (each with mean (m + 1) / 2);
// NaN when either has no spread.
double rank_correlation(const double* a, const double* b, std::size_t m) {
    const double mean = 0.5 * (static_cast<double>(m) + 1.0);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t k = 0; k < m; ++k) {
        const double x = a[k] - mean, y = b[k] - mean;
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : arma::datum::nan;
}

}  // namespace

PairSpearman pairwise_spearman(const arma::mat& points, const arma::mat& centroids,
                               std::int64_t max_exact_pairs, std::int64_t sample_pairs,
                               std::uint64_t seed) {
    if (points.n_rows != centroids.n_rows || points.n_cols != centroids.n_cols)
        detail::throw_invalid(op, "points and centroids must have the same shape (points " +
                                      std::to_string(points.n_rows) + " x " +
                                      std::to_string(points.n_cols) + ", centroids " +
                                      std::to_string(centroids.n_rows) + " x " +
                                      std::to_string(centroids.n_cols) + ")");
    if (!points.is_finite() || !centroids.is_finite())
        detail::throw_invalid(op, "input matrices must not contain NaN or Inf");
    if (max_exact_pairs < 0 || max_exact_pairs > max_pairs)
        detail::throw_invalid(op, "max_exact_pairs must be in [0, " + std::to_string(max_pairs) +
                                      "], got " + std::to_string(max_exact_pairs));
    if (sample_pairs < 4 || sample_pairs > max_pairs)
        detail::throw_invalid(op, "sample_pairs must be in [4, " + std::to_string(max_pairs) +
                                      "], got " + std::to_string(sample_pairs));

    const arma::uword n = points.n_rows, dims = points.n_cols;
    PairSpearman result;
    result.rho.set_size(dims);
    result.rho.fill(arma::datum::nan);
    result.standard_error.zeros(dims);
    // In double: n (n - 1) / 2 overflows 64 bits for more than about 6e9 units.
    const double all_pairs = 0.5 * static_cast<double>(n) * (static_cast<double>(n) - 1.0);
    if (n < 2) return result;
    result.sampled = all_pairs > static_cast<double>(max_exact_pairs);
    const std::size_t m = result.sampled ? static_cast<std::size_t>(sample_pairs)
                                         : static_cast<std::size_t>(all_pairs);
    result.pairs = static_cast<std::int64_t>(m);

    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t n_threads = std::min<std::size_t>({2, hardware, std::max<arma::uword>(dims, 1)});
    // Per thread the keys, positions and their sorted copies, the two differences and
    // the two rankings (48 bytes a pair); the sampled pairs (16 bytes a pair).
    detail::require_memory(op, static_cast<double>(m) *
                                   (48.0 * static_cast<double>(n_threads) +
                                    (result.sampled ? 16.0 : 0.0)));
    if (dims == 0) return result;

    // Each pair (i, j) with i < j; the difference is row i minus row j.
    std::vector<arma::uword> first, second;
    if (result.sampled) {
        first.resize(m);
        second.resize(m);
        SplitMix random{seed};
        const std::uint64_t reject_i = SplitMix::rejected(n), reject_j = SplitMix::rejected(n - 1);
        for (std::size_t k = 0; k < m; ++k) {
            const std::uint64_t i = random.below(n, reject_i);
            std::uint64_t j = random.below(n - 1, reject_j);
            j += j >= i;  // a pair of two different units, every pair equally likely
            first[k] = std::min(i, j);
            second[k] = std::max(i, j);
        }
    }

    std::vector<Workspace> spaces;
    spaces.reserve(n_threads);
    for (std::size_t t = 0; t < n_threads; ++t) spaces.emplace_back(m);

    const auto run = [&](std::size_t thread) {
        Workspace& w = spaces[thread];
        double* dp = w.differences.data();
        double* dc = dp + m;
        for (arma::uword d = thread; d < dims; d += n_threads) {
            const double* p = points.colptr(d);
            const double* c = centroids.colptr(d);
            if (result.sampled) {
                for (std::size_t k = 0; k < m; ++k) {
                    dp[k] = p[first[k]] - p[second[k]];
                    dc[k] = c[first[k]] - c[second[k]];
                }
            } else {
                std::size_t k = 0;
                for (arma::uword i = 0; i + 1 < n; ++i)
                    for (arma::uword j = i + 1; j < n; ++j, ++k) {
                        dp[k] = p[i] - p[j];
                        dc[k] = c[i] - c[j];
                    }
            }
            average_ranks(dp, m, w, w.rank_p.data());
            average_ranks(dc, m, w, w.rank_c.data());
            result.rho[d] = rank_correlation(w.rank_p.data(), w.rank_c.data(), m);
        }
    };
    // The dimensions are shared out by turns; nothing in the loop allocates or throws.
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < n_threads; ++t) helpers.emplace_back(run, t);
    run(0);
    for (std::thread& helper : helpers) helper.join();

    if (result.sampled) {
        // The pairs are a random sample of all pairs: on Fisher's z scale Spearman's rho
        // of m pairs has the variance 1.06 / (m - 3), which the slope 1 - rho^2 of the
        // transformation carries back to rho.
        const double z_error = std::sqrt(1.06 / (static_cast<double>(m) - 3.0));
        result.standard_error = z_error * (1.0 - arma::square(result.rho));
    }
    return result;
}

}  // namespace zu
