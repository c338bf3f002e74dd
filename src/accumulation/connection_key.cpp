/*
 * Builds the tables that say which two codes each connection column joins: entry c of from_ and to
 * holds the code indices of column c. Both builders bound the code count first, then check memory,
 * then allocate at full size and fill. Without the diagonal, and in the directed case, the column
 * order is the one node_weights and directed_node_weights assume when they walk line weights
 * without a key.
 */
#include <cstdint>
#include <string>

#include "errors.hpp"
#include "memory.hpp"
#include "libtav/accumulation.hpp"

namespace zu {

namespace {

// The largest code counts whose column counts n(n-1)/2, n(n+1)/2 and n^2 are
// formed without overflowing 32-bit signed arithmetic.
constexpr std::int32_t max_codes_undirected = 46341;
constexpr std::int32_t max_codes_with_diagonal = 46340;
constexpr std::int32_t max_codes_directed = 46340;

void check_code_count(const char* operation, std::int32_t n_codes, std::int32_t limit) {
    if (n_codes < 0) detail::throw_invalid(operation, "n_codes must be >= 0");
    if (n_codes > limit)
        detail::throw_invalid(operation, "n_codes must be at most " + std::to_string(limit) +
                                             " so that the column count fits a 32-bit integer");
}

}  // namespace

ConnectionKey undirected_connection_key(std::int32_t n_codes, bool diagonal) {
    check_code_count("undirected_connection_key", n_codes,
                     diagonal ? max_codes_with_diagonal : max_codes_undirected);
    const std::int32_t n = n_codes;
    // The product is formed before it is halved, so it must itself fit 32 bits: 46341 * 46340 =
    // 2147441940 does. Zero codes give an empty key.
    const std::int32_t m = diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
    // The key's two vectors and the caller's copies of them.
    detail::require_memory("undirected_connection_key", 4.0 * m * sizeof(arma::uword));
    ConnectionKey key{arma::uvec(m), arma::uvec(m)};
    arma::uword c = 0;
    for (std::int32_t j = 0; j < n; ++j) {
        // With k < j the pair (k, j) lands at j(j-1)/2 + k, so three codes give (0,1), (0,2),
        // (1,2). The diagonal adds (j, j) as the last entry of each j.
        const std::int32_t limit = diagonal ? j + 1 : j;
        for (std::int32_t k = 0; k < limit; ++k, ++c) {
            key.from_[c] = static_cast<arma::uword>(k);
            key.to[c] = static_cast<arma::uword>(j);
        }
    }
    return key;
}

ConnectionKey directed_connection_key(std::int32_t n_codes) {
    check_code_count("directed_connection_key", n_codes, max_codes_directed);
    const arma::uword n = static_cast<arma::uword>(n_codes);
    // The key's two vectors and the caller's copies of them.
    detail::require_memory("directed_connection_key", 4.0 * double(n) * double(n) * sizeof(arma::uword));
    ConnectionKey key{arma::uvec(n * n), arma::uvec(n * n)};
    for (arma::uword i = 0; i < n; ++i) {
        for (arma::uword j = 0; j < n; ++j) {
            // The from_ index varies fastest: two codes give from_ 0,1,0,1 and to 0,0,1,1.
            key.from_[i * n + j] = j;
            key.to[i * n + j] = i;
        }
    }
    return key;
}

}  // namespace zu
