// The studentized statistics of a permutation test: Welch's t per column under many
// random relabellings of the rows (or under given ones), or, for pairs, the paired t
// of the pair differences with their signs flipped at random. Each relabelling needs
// only the group's sums and sums of squares, so a block of relabellings costs one
// matrix product of the values (and their squares) with the block's memberships.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "blas_memory.hpp"
#include "errors.hpp"
#include "libtav/statistics.hpp"

namespace zu {

namespace {

// Memberships expanded to float64 at once before a product (32 MB); a block never holds
// fewer than one word (64 relabellings), so with very many rows the rows are taken in
// chunks.
constexpr double chunk_entries = 4.0e6;
constexpr arma::uword word_bits = 64;

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Permutation `index` of the stream of `seed`: the same numbered draws as
// permuted_differences takes, so that the two kernels relabel alike for one seed (a test
// may take both statistics from the same relabellings).
struct Draws {
    std::uint64_t state;
    std::uint32_t spare = 0;
    bool has_spare = false;
    Draws(std::uint64_t seed, std::uint64_t index) {
        std::uint64_t at = seed + index * 0x9e3779b97f4a7c15ULL;
        state = splitmix(at);
    }
    std::uint64_t next() { return splitmix(state); }
    std::uint32_t next32() {
        if (has_spare) {
            has_spare = false;
            return spare;
        }
        const std::uint64_t both = next();
        spare = static_cast<std::uint32_t>(both >> 32);
        has_spare = true;
        return static_cast<std::uint32_t>(both);
    }
    std::uint32_t below(std::uint32_t bound) {
        std::uint64_t product = static_cast<std::uint64_t>(next32()) * bound;
        std::uint32_t low = static_cast<std::uint32_t>(product);
        if (low < bound) {
            const std::uint32_t threshold = (0u - bound) % bound;
            while (low < threshold) {
                product = static_cast<std::uint64_t>(next32()) * bound;
                low = static_cast<std::uint32_t>(product);
            }
        }
        return static_cast<std::uint32_t>(product >> 32);
    }
};

// Words from .. to of `bits` (n rows each, word-major): bit j of row r of word w is set
// when permutation first + 64 w + j puts row r in group a (independent) or flips its
// sign (paired). Permutations past `count` are left clear.
void draw_words(std::vector<std::uint64_t>& bits, std::vector<std::uint32_t>& order,
                arma::uword n, arma::uword from, arma::uword to, std::uint64_t seed,
                std::uint64_t first, arma::uword count, arma::uword n_a, bool paired) {
    const bool a_smaller = !paired && n_a <= n - n_a;
    const arma::uword drawn = paired ? 0 : (a_smaller ? n_a : n - n_a);
    for (arma::uword w = from; w < to; ++w) {
        std::uint64_t* word = bits.data() + w * n;
        std::fill(word, word + n, a_smaller || paired ? 0ULL : ~0ULL);
        for (arma::uword j = 0; j < word_bits && w * word_bits + j < count; ++j) {
            const std::uint64_t bit = 1ULL << j;
            Draws draws(seed, first + w * word_bits + j);
            if (paired) {
                for (arma::uword i = 0; i < n; i += 64) {
                    std::uint64_t signs = draws.next();
                    const arma::uword end = std::min<arma::uword>(n, i + 64);
                    for (arma::uword r = i; r < end; ++r, signs >>= 1)
                        if (signs & 1) word[r] |= bit;
                }
                continue;
            }
            std::uint32_t* rows = order.data();
            for (arma::uword r = 0; r < n; ++r) rows[r] = static_cast<std::uint32_t>(r);
            for (arma::uword i = 0; i < drawn; ++i) {
                const arma::uword pick = i + draws.below(static_cast<std::uint32_t>(n - i));
                std::swap(rows[i], rows[pick]);
                word[rows[i]] ^= bit;  // the drawn rows form the smaller group
            }
        }
    }
}

// Welch's t (or the paired t) from the relabelled sums; 0 where a relabelling leaves no
// spread and no difference, +-inf where it leaves no spread but a difference.
struct Totals {
    arma::rowvec sum, squares, scale;
};

double studentized(double difference, double se2, double scale) {
    const double tiny = 1e-10 * scale;
    if (!(se2 > tiny * tiny)) {
        if (std::abs(difference) <= tiny) return 0.0;
        return difference > 0 ? std::numeric_limits<double>::infinity()
                              : -std::numeric_limits<double>::infinity();
    }
    return difference / std::sqrt(se2);
}

// Column j of `out` from the products `sums` (rows 0..k-1: sums in group a, or of the
// signed differences; rows k..2k-1 for independent groups: sums of squares in group a).
void statistics_of(arma::mat& out, arma::uword column, const arma::mat& sums, arma::uword j,
                   const Totals& totals, double n, double n_a, bool paired) {
    const arma::uword k = out.n_rows;
    for (arma::uword c = 0; c < k; ++c) {  // a loop: each column's few scalars
        if (paired) {
            const double mean = sums(c, j) / n;
            const double var = std::max(0.0, (totals.squares(c) - n * mean * mean) / (n - 1.0));
            out(c, column) = studentized(mean, var / n, totals.scale(c));
            continue;
        }
        const double n_b = n - n_a;
        const double sa = sums(c, j), qa = sums(k + c, j);
        const double sb = totals.sum(c) - sa, qb = totals.squares(c) - qa;
        const double mean_a = sa / n_a, mean_b = sb / n_b;
        const double var_a = std::max(0.0, (qa - sa * mean_a) / (n_a - 1.0));
        const double var_b = std::max(0.0, (qb - sb * mean_b) / (n_b - 1.0));
        out(c, column) = studentized(mean_a - mean_b, var_a / n_a + var_b / n_b, totals.scale(c));
    }
}

// The values a product takes: for independent groups the columns centred (t does not
// change with a shift, and the sums of squares lose less to rounding) beside their
// squares; for pairs the differences as they are.
arma::mat prepared(const arma::mat& values, bool paired, Totals& totals) {
    arma::mat work = values;
    if (!paired) work.each_row() -= arma::mean(values, 0);
    totals.scale = arma::max(arma::abs(work), 0);
    totals.sum = arma::sum(work, 0);
    totals.squares = arma::sum(arma::square(work), 0);
    if (paired) return work;
    return arma::join_rows(work, arma::square(work));
}

void check_rows(const char* op, arma::uword n) {
    if (n >= std::numeric_limits<std::uint32_t>::max())
        detail::throw_invalid(op, "values must have fewer than 2**32 - 1 rows, got " +
                                      std::to_string(n));
}

}  // namespace

arma::mat permuted_t(const arma::mat& values, std::int64_t n_a, std::uint64_t seed,
                     std::int64_t first, std::int64_t count, bool paired) {
    constexpr const char* op = "permuted_t";
    const arma::uword n = values.n_rows, k = values.n_cols;
    if (count < 0)
        detail::throw_invalid(op, "count must be at least 0, got " + std::to_string(count));
    if (first < 0)
        detail::throw_invalid(op, "first must be at least 0, got " + std::to_string(first));
    if (count > std::numeric_limits<std::int64_t>::max() - first)
        detail::throw_invalid(op, "first + count must stay below 2**63");
    check_rows(op, n);
    if (paired) {
        if (n < 2) detail::throw_invalid(op, "values must have at least two rows (pairs)");
    } else if (n_a < 2 || n < 4 || static_cast<std::uint64_t>(n_a) > n - 2) {
        detail::throw_invalid(op, "n_a must be in [2, n_rows - 2] so that both groups have "
                                  "two rows, got n_a " + std::to_string(n_a) + " of " +
                                  std::to_string(n) + " rows");
    }
    if (!values.is_finite()) detail::throw_invalid(op, "values must not contain NaN or Inf");
    const arma::uword permutations = static_cast<arma::uword>(count);
    const arma::uword width = paired ? k : 2 * k;
    const arma::uword total_words = (permutations + word_bits - 1) / word_bits;
    // Words a block draws, and the rows a product takes at once, within the chunk budget.
    const arma::uword words = std::max<arma::uword>(1, std::min<arma::uword>(
        total_words, static_cast<arma::uword>(chunk_entries / (word_bits * std::max<arma::uword>(n, 1)))));
    const arma::uword block = words * word_bits;
    const arma::uword chunk_rows = std::max<arma::uword>(1, std::min<arma::uword>(
        n, static_cast<arma::uword>(chunk_entries / static_cast<double>(block))));
    const double nd = static_cast<double>(n);
    detail::require_memory_with_blas(
        op, 8.0 * (nd * width + static_cast<double>(k) * permutations +
                   static_cast<double>(chunk_rows) * block + 2.0 * width * block +
                   nd * words) + 8.0 * nd);

    arma::mat result(k, permutations);
    if (permutations == 0 || k == 0) return result;
    Totals totals;
    const arma::mat work = prepared(values, paired, totals);
    std::vector<std::uint64_t> bits(n * words);
    const bool two_threads = std::thread::hardware_concurrency() > 1;
    std::vector<std::uint32_t> order(paired ? 0 : n), helper_order(paired || !two_threads ? 0 : n);
    arma::mat expanded(chunk_rows, block), sums(width, block);
    for (arma::uword start = 0; start < permutations; start += block) {
        const arma::uword size = std::min(block, permutations - start);
        const arma::uword used = (size + word_bits - 1) / word_bits;
        const std::uint64_t at = static_cast<std::uint64_t>(first) + start;
        // A second thread draws the later words; nothing in draw_words allocates or throws.
        arma::uword own = used;
        std::thread helper;
        if (two_threads && used > 1) {
            try {
                helper = std::thread(draw_words, std::ref(bits), std::ref(helper_order), n,
                                     used / 2, used, seed, at, size,
                                     static_cast<arma::uword>(paired ? 0 : n_a), paired);
                own = used / 2;
            } catch (const std::system_error&) {
            }
        }
        draw_words(bits, order, n, 0, own, seed, at, size,
                   static_cast<arma::uword>(paired ? 0 : n_a), paired);
        if (helper.joinable()) helper.join();
        sums.zeros();
        for (arma::uword r0 = 0; r0 < n; r0 += chunk_rows) {
            const arma::uword rows = std::min(chunk_rows, n - r0);
            for (arma::uword j = 0; j < size; ++j) {  // a loop: bits to numbers
                const std::uint64_t* word = bits.data() + (j / word_bits) * n + r0;
                const std::uint64_t bit = 1ULL << (j % word_bits);
                double* column = expanded.colptr(j);
                for (arma::uword r = 0; r < rows; ++r)
                    column[r] = (word[r] & bit) ? (paired ? -1.0 : 1.0) : (paired ? 1.0 : 0.0);
            }
            sums.cols(0, size - 1) +=
                work.rows(r0, r0 + rows - 1).t() * expanded(arma::span(0, rows - 1), arma::span(0, size - 1));
        }
        arma::mat part(k, size);
        for (arma::uword j = 0; j < size; ++j)
            statistics_of(part, j, sums, j, totals, nd, static_cast<double>(n_a), paired);
        result.cols(start, start + size - 1) = part;
    }
    return result;
}

arma::mat relabelled_t(const arma::mat& values, const arma::mat& labels, bool paired) {
    constexpr const char* op = "relabelled_t";
    const arma::uword n = values.n_rows, k = values.n_cols, m = labels.n_cols;
    check_rows(op, n);
    if (labels.n_rows != n)
        detail::throw_invalid(op, "labels must have one row per row of values (" +
                                      std::to_string(n) + "), got " +
                                      std::to_string(labels.n_rows));
    if (paired && n < 2) detail::throw_invalid(op, "values must have at least two rows (pairs)");
    if (!values.is_finite()) detail::throw_invalid(op, "values must not contain NaN or Inf");
    arma::rowvec in_a(m, arma::fill::zeros);
    for (arma::uword j = 0; j < m; ++j) {  // a loop: each entry is checked
        for (arma::uword r = 0; r < n; ++r) {
            const double v = labels(r, j);
            const bool valid = paired ? (v == 1.0 || v == -1.0) : (v == 0.0 || v == 1.0);
            if (!valid)
                detail::throw_invalid(op, paired ? "labels must be +1 or -1 (a sign per pair)"
                                                 : "labels must be 1 (group a) or 0 (group b)");
            in_a(j) += v;
        }
        if (!paired && (in_a(j) < 2 || in_a(j) > static_cast<double>(n) - 2))
            detail::throw_invalid(op, "every relabelling must put at least two rows in each "
                                      "group; relabelling " + std::to_string(j) + " puts " +
                                      std::to_string(static_cast<long long>(in_a(j))) +
                                      " of " + std::to_string(n) + " in group a");
    }
    const arma::uword width = paired ? k : 2 * k;
    detail::require_memory_with_blas(
        op, 8.0 * (static_cast<double>(n) * width + static_cast<double>(k) * m +
                   2.0 * static_cast<double>(width) * m));
    arma::mat result(k, m);
    if (m == 0 || k == 0) return result;
    Totals totals;
    const arma::mat work = prepared(values, paired, totals);
    const arma::mat sums = work.t() * labels;
    for (arma::uword j = 0; j < m; ++j)
        statistics_of(result, j, sums, j, totals, static_cast<double>(n), in_a(j), paired);
    return result;
}

}  // namespace zu
