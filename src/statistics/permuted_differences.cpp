// The group differences of a permutation test: the mean of group a less the mean of
// group b, per column, under many random relabellings of the rows, or, for pairs, the
// mean of the pair differences with their signs flipped at random.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "blas_memory.hpp"
#include "blocks.hpp"
#include "errors.hpp"
#include "libtav/statistics.hpp"

namespace zu {

namespace {

constexpr const char* op = "permuted_differences";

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

// The group memberships of permutations first + from ... first + to - 1, one bit per
// row, word w of permutation j at bits[j * words + w]. Independent groups: n_a of the n
// rows chosen at random, every subset of n_a equally likely; the bits mark the smaller
// group's rows, drawn by the first steps of a Fisher-Yates shuffle of the row numbers
// in `order` (set afresh for every permutation, so that a permutation does not depend
// on the one before it). Pairs: a random sign per row, a set bit for a minus.
void draw_members(std::uint64_t* bits, arma::uword words, std::uint32_t* order, arma::uword n,
                  arma::uword from, arma::uword to, arma::uword step, std::uint64_t seed,
                  std::uint64_t first, arma::uword drawn, bool paired) {
    for (arma::uword j = from; j < to; j += step) {
        Draws draws(seed, first + j);
        std::uint64_t* member = bits + j * words;
        if (paired) {
            for (arma::uword w = 0; w < words; ++w) member[w] = draws.next();
            continue;
        }
        std::fill(member, member + words, std::uint64_t{0});
        for (arma::uword r = 0; r < n; ++r) order[r] = static_cast<std::uint32_t>(r);
        for (arma::uword i = 0; i < drawn; ++i) {
            const arma::uword pick = i + draws.below(static_cast<std::uint32_t>(n - i));
            std::swap(order[i], order[pick]);
            const std::uint32_t row = order[i];
            member[row >> 6] |= std::uint64_t{1} << (row & 63);
        }
    }
}

// Rows [r0, r1) of contrast columns from ... to - 1, column j at chunk + (j - from) * rows:
// `marked` where the permutation's bit is set, `other` elsewhere. r0 is a multiple of 64.
void expand(double* chunk, arma::uword rows, const std::uint64_t* bits, arma::uword words,
            arma::uword r0, arma::uword r1, arma::uword from, arma::uword to, double marked,
            double other) {
    for (arma::uword j = from; j < to; ++j) {
        const std::uint64_t* member = bits + j * words;
        double* column = chunk + (j - from) * rows;
        for (arma::uword r = r0; r < r1; r += 64) {
            const std::uint64_t word = member[r >> 6];
            const arma::uword end = std::min<arma::uword>(64, r1 - r);
            double* out = column + (r - r0);
            for (arma::uword b = 0; b < end; ++b) out[b] = ((word >> b) & 1) ? marked : other;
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
    if (k > static_cast<arma::uword>(std::numeric_limits<arma::blas_int>::max()))
        detail::throw_invalid(op, "values must have at most " +
                                      std::to_string(std::numeric_limits<arma::blas_int>::max()) +
                                      " columns, got " + std::to_string(k));
    if (paired) {
        if (n < 1) detail::throw_invalid(op, "values must have at least one row (pair)");
    } else if (n_a < 1 || static_cast<std::uint64_t>(n_a) >= n) {
        detail::throw_invalid(op, "n_a must be in [1, " + std::to_string(n == 0 ? 0 : n - 1) +
                                      "] so that both groups have a row, got " +
                                      std::to_string(n_a));
    }
    const arma::uword permutations = static_cast<arma::uword>(count);
    const detail::ProductBlocks blocks = detail::product_blocks(n, permutations);
    const arma::uword block = blocks.columns, rows = blocks.rows, words = (n + 63) / 64;
    // Small blocks are built by this thread alone: starting a team costs more.
    const double work = static_cast<double>(n) * static_cast<double>(block);
    const unsigned threads = work < 65536.0 ? 1u : detail::allowed_threads();
    // Where the units pass the product's 32-bit leading dimension, each chunk's values
    // are copied first.
    const bool copied = n > static_cast<arma::uword>(std::numeric_limits<arma::blas_int>::max());
    // The result (k x count), a block's memberships, a chunk of contrasts for every
    // thread's share of the block's columns (and of values where they are copied), and
    // the row numbers each thread shuffles.
    const double share = static_cast<double>((block + threads - 1) / threads);
    detail::require_memory_with_blas(
        op, 8.0 * (static_cast<double>(k) * static_cast<double>(permutations) +
                   static_cast<double>(words) * static_cast<double>(block) +
                   static_cast<double>(rows) * share * threads +
                   (copied ? static_cast<double>(rows) * static_cast<double>(k) * threads : 0.0)) +
                4.0 * static_cast<double>(paired ? 0 : n) * threads);

    arma::mat result(k, permutations);
    if (permutations == 0 || k == 0) return result;
    const bool a_smaller = paired || static_cast<arma::uword>(n_a) <= n - static_cast<arma::uword>(n_a);
    const arma::uword drawn =
        paired ? 0 : (a_smaller ? static_cast<arma::uword>(n_a) : n - static_cast<arma::uword>(n_a));
    const double in_a = paired ? 0.0 : 1.0 / static_cast<double>(n_a);
    const double in_b = paired ? 0.0 : -1.0 / static_cast<double>(n - static_cast<arma::uword>(n_a));
    const double marked = paired ? -1.0 / static_cast<double>(n) : (a_smaller ? in_a : in_b);
    const double other = paired ? 1.0 / static_cast<double>(n) : (a_smaller ? in_b : in_a);

    detail::Team team(threads);
    const unsigned members = team.size();
    // A team multiplies on its own threads, each member its share of the block's columns
    // over every chunk of units in order: each column's sum runs as one thread alone would
    // run it, whatever the team's size. Alone, this thread lends the product to the BLAS
    // library's threads.
    std::optional<detail::OneBlasThread> one_blas_thread;
    if (members > 1) one_blas_thread.emplace();
    const arma::uword per_member = (block + members - 1) / members;
    std::vector<std::uint64_t> bits(words * block);
    arma::mat contrasts(rows, per_member * members, arma::fill::none);
    arma::mat parts(copied ? rows : 0, copied ? k * members : 0, arma::fill::none);
    std::vector<std::uint32_t> orders(paired ? 0 : n * members);

    const arma::blas_int m_k = static_cast<arma::blas_int>(k);
    for (arma::uword start = 0; start < permutations; start += block) {
        const arma::uword size = std::min(block, permutations - start);
        const std::uint64_t at = static_cast<std::uint64_t>(first) + start;
        double* out = result.colptr(start);
        // Nothing in the tasks allocates or throws.
        auto draw = [&](unsigned member, unsigned team_size) {
            draw_members(bits.data(), words, paired ? nullptr : orders.data() + member * n, n,
                         member, size, team_size, seed, at, drawn, paired);
        };
        team.run(draw);
        auto multiply = [&](unsigned member, unsigned team_size) {
            const arma::uword each = (size + team_size - 1) / team_size;
            const arma::uword from = std::min<arma::uword>(size, member * each),
                              to = std::min<arma::uword>(size, from + each);
            if (from >= to) return;
            double* own = contrasts.colptr(member * per_member);
            for (arma::uword r0 = 0; r0 < n; r0 += rows) {
                const arma::uword r1 = std::min(n, r0 + rows), height = r1 - r0;
                expand(own, height, bits.data(), words, r0, r1, from, to, marked, other);
                const double* a = values.memptr() + r0;
                arma::blas_int lead = static_cast<arma::blas_int>(copied ? rows : n);
                if (copied) {
                    double* part = parts.colptr(member * k);
                    for (arma::uword c = 0; c < k; ++c)
                        std::copy(values.colptr(c) + r0, values.colptr(c) + r1, part + c * rows);
                    a = part;
                }
                // out columns [from, to) (+)= values(r0:r1, :).t() * own(0:height, :)
                const double one = 1.0, beta = r0 == 0 ? 0.0 : 1.0;
                const arma::blas_int m_width = static_cast<arma::blas_int>(to - from),
                                     m_height = static_cast<arma::blas_int>(height);
                arma::blas::gemm<double>("T", "N", &m_k, &m_width, &m_height, &one, a, &lead,
                                         own, &m_height, &beta, out + from * k, &m_k);
            }
        };
        team.run(multiply);
    }
    return result;
}

}  // namespace zu
