/*
 * Places each unit at the weighted combination of given node positions: line weights become a
 * units x codes weight matrix, which is multiplied by the codes x dimensions nodes. One entry
 * point infers the code pairs from the column order, the other reads them from a key. Both refuse
 * non-finite input before computing weights.
 */
#include <cstdint>
#include <limits>
#include <string>

#include "blas_memory.hpp"
#include "errors.hpp"
#include "libtav/node_model.hpp"

namespace zu {

namespace {

__extension__ typedef unsigned __int128 uint128;

// Decimal digits of a count that may exceed 64 bits: n*n for a nodes matrix of
// more than 2^32 rows (possible when it has no columns).
std::string to_decimal(uint128 value) {
    std::string digits;
    do {
        // Digits come out lowest first, hence the insertion at the front: 120 grows as "0", "20",
        // "120". The do loop runs once even for zero, giving "0".
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

}  // namespace

arma::mat node_centroids(const arma::mat& line_weights, const arma::mat& nodes, bool directed,
                         double self_weight) {
    constexpr const char* op = "node_centroids";
    const arma::uword n = nodes.n_rows;
    // A single node would need zero columns, from which node_weights infers zero codes, and the
    // product's inner sizes would then disagree.
    if (!directed && n < 2) detail::throw_invalid(op, "undirected networks need at least 2 codes");
    const uint128 wide_n = n;
    // The weight functions derive their code count from the columns alone; this match makes it
    // equal nodes.n_rows. Four nodes need 16 columns directed, 6 undirected.
    const uint128 need = directed ? wide_n * wide_n : wide_n * (wide_n - 1) / 2;
    if (static_cast<uint128>(line_weights.n_cols) != need)
        detail::throw_invalid(op, "line_weights has " + std::to_string(line_weights.n_cols) +
                                      " columns; " + std::to_string(n) + " nodes need " +
                                      to_decimal(need) +
                                      (directed ? " (n_codes², directed)"
                                                : " (choose(n_codes, 2), undirected)"));
    if (!line_weights.is_finite() || !nodes.is_finite())
        detail::throw_invalid(op, "input matrices must not contain NaN or Inf");
    // An undirected call ignores self_weight; the directed branch validates it.
    const arma::mat weights =
        directed ? directed_node_weights(line_weights, self_weight) : node_weights(line_weights);
    // Zero bytes of its own: the call is here to count and take the BLAS buffer before the product
    // needs it.
    detail::require_memory_with_blas(op, 0.0);
    return weights * nodes;
}

arma::mat node_centroids_by_key(const arma::mat& line_weights, const arma::mat& nodes,
                                const ConnectionKey& key, double self_weight) {
    constexpr const char* op = "node_centroids_by_key";
    if (!line_weights.is_finite() || !nodes.is_finite())
        detail::throw_invalid(op, "input matrices must not contain NaN or Inf");
    // The node count is passed on as a 32-bit n_codes; a nodes matrix without
    // columns can have more rows than that holds.
    constexpr arma::uword max_codes = std::numeric_limits<std::int32_t>::max();
    if (nodes.n_rows > max_codes)
        detail::throw_invalid(op, "nodes has " + std::to_string(nodes.n_rows) +
                                      " rows; at most " + std::to_string(max_codes) +
                                      " codes are supported");
    // Key length, index range and self_weight are checked inside this call, which also refuses
    // zero nodes. The cast relies on the row limit above.
    const arma::mat weights = node_weights_by_key(
        line_weights, key, static_cast<std::int32_t>(nodes.n_rows), self_weight);
    detail::require_memory_with_blas(op, 0.0);
    return weights * nodes;
}

}  // namespace zu
