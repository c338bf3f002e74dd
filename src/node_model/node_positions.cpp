#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "errors.hpp"
#include "blas_memory.hpp"
#include "libtav/node_model.hpp"

namespace zu {

namespace {

std::string shape(const arma::mat& m) {
    return std::to_string(m.n_rows) + " x " + std::to_string(m.n_cols);
}

// The checks every fit makes before it sizes anything by num_dims or by the units.
void check_inputs(const char* operation, const arma::mat& line_weights, const arma::mat& points,
                  std::int32_t num_dims) {
    if (!line_weights.is_finite() || !points.is_finite())
        detail::throw_invalid(operation, "input matrices must not contain NaN or Inf");
    if (num_dims < 0) detail::throw_invalid(operation, "num_dims must be >= 0");
    if (static_cast<arma::uword>(num_dims) > points.n_cols)
        detail::throw_invalid(operation, "num_dims is " + std::to_string(num_dims) +
                                             " but points has only " +
                                             std::to_string(points.n_cols) + " columns");
    // Row i of both is unit i: the node weights of the line weights are fitted to the points.
    if (line_weights.n_rows != points.n_rows)
        detail::throw_invalid(operation,
                              "line_weights and points must have the same number of rows "
                              "(line_weights " + shape(line_weights) + ", points " +
                                  shape(points) + ")");
}

// Per dimension, the least-squares x of weights * x ~ points.col(i) through the
// normal equations, all sharing one normal matrix. The nodes are n_codes x num_dims.
// With `points_by_column` the points are n_point_dims x n_units (dimension i a row).
arma::mat fit_nodes(const char* operation, const arma::mat& weights, const arma::mat& points,
                    std::int32_t num_dims, bool points_by_column = false) {
    const arma::uword n_dims = static_cast<arma::uword>(num_dims);
    // The normal matrix, the solver's copy of it and (on a singular one) the
    // least-squares fallback's; the nodes and centroids and the caller's copies of them.
    const double codes = weights.n_cols, units = weights.n_rows;
    detail::require_memory_with_blas(operation, sizeof(double) * (3.0 * codes * codes +
                                                        2.0 * (codes + units) * n_dims));
    arma::mat nodes(weights.n_cols, n_dims, arma::fill::zeros);
    // Without codes there is nothing to place.
    if (weights.n_cols == 0) return nodes;
    const arma::mat gram = weights.t() * weights;
    arma::vec x;
    for (arma::uword i = 0; i < n_dims; ++i) {
        // Without units every right-hand side is zero (and the points have no column
        // to view).
        const arma::vec rhs =
            weights.n_rows == 0 ? arma::vec(weights.n_cols, arma::fill::zeros)
            : points_by_column  ? arma::vec(weights.t() * arma::vec(points.row(i).t()))
                                : arma::vec(weights.t() * points.col(i));
        // On an exactly singular normal matrix (a code without weight in every row)
        // the fast solver gives way to the minimum-norm solution, after the library's
        // warning on standard error; such a code gets position 0.
        if (!arma::solve(x, gram, rhs, arma::solve_opts::fast))
            throw std::runtime_error("solve(): solution not found");
        nodes.col(i) = x;
    }
    return nodes;
}

// The record of a fit: the centroids of every row come from the row's own weights,
// also where the nodes were fitted to combined rows.
NodePositions assembled(arma::mat nodes, arma::mat weights, const arma::mat& points) {
    NodePositions result;
    result.centroids = weights * nodes;
    result.nodes = std::move(nodes);
    result.weights = std::move(weights);
    result.points = points;
    return result;
}

NodePositions fitted(const char* operation, arma::mat weights, const arma::mat& points,
                     std::int32_t num_dims) {
    arma::mat nodes = fit_nodes(operation, weights, points, num_dims);
    return assembled(std::move(nodes), std::move(weights), points);
}

}  // namespace

NodePositions node_positions(const arma::mat& line_weights, const arma::mat& points,
                             std::int32_t num_dims) {
    check_inputs("node_positions", line_weights, points, num_dims);
    return fitted("node_positions", node_weights(line_weights), points, num_dims);
}

NodePositions directed_node_positions(const arma::mat& line_weights, const arma::mat& points,
                                      std::int32_t num_dims, bool combine_pairs,
                                      double self_weight) {
    constexpr const char* op = "directed_node_positions";
    check_inputs(op, line_weights, points, num_dims);
    arma::mat weights = directed_node_weights(line_weights, self_weight);
    if (!combine_pairs) return fitted(op, std::move(weights), points, num_dims);

    // Rows 2k and 2k+1 are the ground and the response row of one pair, fitted as
    // one row, with the sum of the pair's points.
    const arma::uword n_rows = weights.n_rows;
    if (n_rows % 2 != 0)
        detail::throw_invalid(op, "paired rows need an even number of rows; line_weights has " +
                                      std::to_string(n_rows));
    if (points.n_cols != static_cast<arma::uword>(num_dims))
        detail::throw_invalid(op, "paired rows need points of exactly num_dims columns; points has " +
                                      std::to_string(points.n_cols) + ", num_dims is " +
                                      std::to_string(num_dims));
    // Whole-row selections: also right for matrices without columns, which have no
    // row to view.
    const arma::uvec ground =
        n_rows > 0 ? arma::regspace<arma::uvec>(0, 2, n_rows - 2) : arma::uvec();
    const arma::uvec response = ground + 1;
    const arma::mat pair_weights = weights.rows(ground) + weights.rows(response);
    const arma::mat pair_points = points.rows(ground) + points.rows(response);
    return assembled(fit_nodes(op, pair_weights, pair_points, num_dims), std::move(weights),
                     points);
}

namespace {

// The node weights (n_units x n_codes) of units held as columns, block by block of units,
// so that only a block of line weights is ever in row layout; each unit's weights come
// from the additions of the whole table's. The memory check counts them with `more`
// bytes of the caller's.
arma::mat unit_weights(const char* op, const arma::mat& line_weights, bool directed,
                       double self_weight, double more) {
    const auto weigh = [&](const arma::mat& rows) {
        return directed ? directed_node_weights(rows, self_weight) : node_weights(rows);
    };
    // The empty table checks the column count and gives the number of codes.
    const arma::uword n = line_weights.n_cols;
    const arma::uword n_codes = weigh(arma::mat(0, line_weights.n_rows)).n_cols;
    detail::require_memory_with_blas(op, sizeof(double) * double(n) * double(n_codes) + more);
    arma::mat weights(n, n_codes);
    constexpr arma::uword block = 4096;
    for (arma::uword start = 0; start < n; start += block) {
        const arma::uword end = std::min(n, start + block) - 1;
        weights.rows(start, end) = weigh(line_weights.cols(start, end).t());
    }
    return weights;
}

}  // namespace

UnitNodeFit node_positions_of_units(const arma::mat& line_weights, const arma::mat& points,
                                    std::int32_t num_dims, bool directed, double self_weight,
                                    bool with_centroids) {
    const char* op = directed ? "directed_node_positions" : "node_positions";
    if (!line_weights.is_finite() || !points.is_finite())
        detail::throw_invalid(op, "input matrices must not contain NaN or Inf");
    if (num_dims < 0) detail::throw_invalid(op, "num_dims must be >= 0");
    if (static_cast<arma::uword>(num_dims) > points.n_rows)
        detail::throw_invalid(op, "num_dims is " + std::to_string(num_dims) +
                                      " but points has only " + std::to_string(points.n_rows) +
                                      " columns");
    if (line_weights.n_cols != points.n_cols)
        detail::throw_invalid(op, "line_weights and points must have the same number of rows "
                                  "(line_weights " + std::to_string(line_weights.n_cols) +
                                      ", points " + std::to_string(points.n_cols) + ")");
    const double centroid_bytes =
        with_centroids ? sizeof(double) * double(line_weights.n_cols) * double(num_dims) : 0.0;
    const arma::mat weights = unit_weights(op, line_weights, directed, self_weight, centroid_bytes);
    UnitNodeFit result;
    result.nodes = fit_nodes(op, weights, points, num_dims, true);
    if (with_centroids) result.centroids = result.nodes.t() * weights.t();
    return result;
}

arma::mat node_centroids_of_units(const arma::mat& line_weights, const arma::mat& nodes,
                                  bool directed, double self_weight) {
    const char* op = "node_centroids";
    if (!line_weights.is_finite() || !nodes.is_finite())
        detail::throw_invalid(op, "input matrices must not contain NaN or Inf");
    const arma::mat weights =
        unit_weights(op, line_weights, directed, self_weight,
                     sizeof(double) * double(line_weights.n_cols) * double(nodes.n_cols));
    if (weights.n_cols != nodes.n_rows)
        detail::throw_invalid(op, "nodes has " + std::to_string(nodes.n_rows) +
                                      " rows, the line weights' layout " +
                                      std::to_string(weights.n_cols) + " codes");
    // The product of node_positions_of_units, so that both give the same centroids.
    return nodes.t() * weights.t();
}

NodePositions node_positions_by_key(const arma::mat& line_weights, const arma::mat& points,
                                    std::int32_t num_dims, const ConnectionKey& key,
                                    std::int32_t n_codes, double self_weight) {
    constexpr const char* op = "node_positions_by_key";
    check_inputs(op, line_weights, points, num_dims);
    return fitted(op, node_weights_by_key(line_weights, key, n_codes, self_weight), points,
                  num_dims);
}

}  // namespace zu
