// The group differences of a permutation test: the mean of group a less the mean of
// group b, per column, under many random relabellings of the rows, or, for pairs, the
// mean of the pair differences with their signs flipped at random.
#include <algorithm>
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

constexpr const char* op = "permuted_differences";

// Contrast entries built at once before they are multiplied with the values
// (float64: 32 MB).
constexpr double block_entries = 4.0e6;

std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// The generator of permutation `index` of the stream of `seed`: its own splitmix64
// stream, started from the index-th draw of the seed's stream, so that a permutation
// is the same whichever block or thread builds it.
struct Draws {
    std::uint64_t state;
    std::uint32_t spare = 0;
    bool has_spare = false;
    Draws(std::uint64_t seed, std::uint64_t index) {
        std::uint64_t at = seed + index * 0x9e3779b97f4a7c15ULL;
        state = splitmix(at);
    }
    std::uint64_t next() { return splitmix(state); }
    // 32 random bits: each 64-bit draw serves twice.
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
    // Uniform in [0, bound), 0 < bound < 2**32, without bias: the multiply-shift draw,
    // which rejects the few draws that would favour small results (the division that
    // finds them runs only when a draw is near them).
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

// Column j of `contrasts`: permutation first + j. Independent groups: n_a of the n rows
// chosen at random, every subset of n_a equally likely, weighted 1/n_a, the others
// -1/(n - n_a). The smaller group's rows are drawn by the first steps of a Fisher-Yates
// shuffle of the row numbers in `order` (set afresh for every permutation, so that a
// permutation does not depend on the one before it). Pairs: 1/n with a random sign per
// row.
void build(arma::mat& contrasts, std::vector<std::uint32_t>& order, arma::uword from,
           arma::uword to, std::uint64_t seed, std::uint64_t first, arma::uword n_a,
           bool paired) {
    const arma::uword n = contrasts.n_rows;
    const double in_a = paired ? 0.0 : 1.0 / static_cast<double>(n_a);
    const double in_b = paired ? 0.0 : -1.0 / static_cast<double>(n - n_a);
    const bool a_smaller = n_a <= n - n_a;
    const arma::uword drawn = a_smaller ? n_a : n - n_a;
    const double drawn_weight = a_smaller ? in_a : in_b, other_weight = a_smaller ? in_b : in_a;
    for (arma::uword j = from; j < to; ++j) {
        Draws draws(seed, first + j);
        double* column = contrasts.colptr(j);
        if (paired) {
            const double weight = 1.0 / static_cast<double>(n);
            for (arma::uword i = 0; i < n; i += 64) {
                std::uint64_t signs = draws.next();
                const arma::uword end = std::min<arma::uword>(n, i + 64);
                for (arma::uword r = i; r < end; ++r, signs >>= 1)
                    column[r] = (signs & 1) ? -weight : weight;
            }
            continue;
        }
        std::uint32_t* rows = order.data();
        for (arma::uword r = 0; r < n; ++r) {
            rows[r] = static_cast<std::uint32_t>(r);
            column[r] = other_weight;
        }
        for (arma::uword i = 0; i < drawn; ++i) {
            const arma::uword pick = i + draws.below(static_cast<std::uint32_t>(n - i));
            std::swap(rows[i], rows[pick]);
            column[rows[i]] = drawn_weight;
        }
    }
}

}  // namespace

arma::mat permuted_differences(const arma::mat& values, std::int64_t n_a, std::uint64_t seed,
                               std::int64_t first, std::int64_t count, bool paired) {
    const arma::uword n = values.n_rows, k = values.n_cols;
    if (count < 0)
        detail::throw_invalid(op, "count must be at least 0, got " + std::to_string(count));
    if (first < 0)
        detail::throw_invalid(op, "first must be at least 0, got " + std::to_string(first));
    if (count > std::numeric_limits<std::int64_t>::max() - first)
        detail::throw_invalid(op, "first + count must stay below 2**63");
    if (n >= std::numeric_limits<std::uint32_t>::max())
        detail::throw_invalid(op, "values must have fewer than 2**32 - 1 rows, got " +
                                      std::to_string(n));
    if (paired) {
        if (n < 1) detail::throw_invalid(op, "values must have at least one row (pair)");
    } else if (n_a < 1 || static_cast<std::uint64_t>(n_a) >= n) {
        detail::throw_invalid(op, "n_a must be in [1, " + std::to_string(n == 0 ? 0 : n - 1) +
                                      "] so that both groups have a row, got " +
                                      std::to_string(n_a));
    }
    const arma::uword permutations = static_cast<arma::uword>(count);
    const arma::uword block = static_cast<arma::uword>(std::max<double>(
        1.0, std::min<double>(static_cast<double>(permutations),
                              block_entries / static_cast<double>(std::max<arma::uword>(n, 1)))));
    // The result (k x count), one block of contrasts (n x block) and its product, and
    // the row numbers each thread shuffles.
    detail::require_memory_with_blas(
        op, 8.0 * (static_cast<double>(k) * static_cast<double>(permutations) +
                   static_cast<double>(n) * static_cast<double>(block) +
                   static_cast<double>(k) * static_cast<double>(block)) +
                8.0 * static_cast<double>(n));

    arma::mat result(k, permutations);
    if (permutations == 0 || k == 0) return result;
    arma::mat contrasts(n, block);
    const bool two_threads = std::thread::hardware_concurrency() > 1;
    const arma::uword groups = paired ? 0 : static_cast<arma::uword>(n_a);
    std::vector<std::uint32_t> order(paired ? 0 : n), helper_order(paired || !two_threads ? 0 : n);
    for (arma::uword start = 0; start < permutations; start += block) {
        const arma::uword size = std::min(block, permutations - start);
        const std::uint64_t at = static_cast<std::uint64_t>(first) + start;
        // A second thread builds the later half of the block; nothing in build allocates
        // or throws. Where no thread can be started, this one builds it all.
        arma::uword own = size;
        std::thread helper;
        if (two_threads && size > 1) {
            try {
                helper = std::thread(build, std::ref(contrasts), std::ref(helper_order), size / 2,
                                     size, seed, at, groups, paired);
                own = size / 2;
            } catch (const std::system_error&) {
            }
        }
        build(contrasts, order, 0, own, seed, at, groups, paired);
        if (helper.joinable()) helper.join();
        const arma::mat built(contrasts.memptr(), n, size, false, true);  // no copy
        result.cols(start, start + size - 1) = values.t() * built;
    }
    return result;
}

}  // namespace zu
