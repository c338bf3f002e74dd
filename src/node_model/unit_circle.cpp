#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "errors.hpp"
#include "libtav/node_model.hpp"

namespace zu {

namespace {

// The length of (x, y) as sqrt(x*x + y*y); where that sum overflows to infinity or
// underflows to zero for a point off the origin, the length without that loss.
double plane_length(double x, double y) {
    const double r = std::sqrt(x * x + y * y);
    if (std::isinf(r) || (r == 0.0 && (x != 0.0 || y != 0.0))) return std::hypot(x, y);
    return r;
}

}  // namespace

UnitCircleMode unit_circle_mode(const std::string& mode) {
    if (mode == "equal") return UnitCircleMode::equal;
    if (mode == "radial") return UnitCircleMode::radial;
    detail::throw_invalid("unit_circle_mode",
                          "mode must be \"equal\" or \"radial\", got \"" + mode + "\"");
}

void check_unit_circle_dimensions(std::int32_t dim_x, std::int32_t dim_y) {
    if (dim_x < 0 || dim_y < 0)
        detail::throw_invalid("move_nodes_to_unit_circle", "dimension indices must be >= 0");
}

arma::mat unit_circle_nodes(const arma::mat& nodes, arma::uword dim_x, arma::uword dim_y,
                            UnitCircleMode mode) {
    constexpr const char* op = "unit_circle_nodes";
    if (std::max(dim_x, dim_y) >= nodes.n_cols)
        detail::throw_invalid(op, "dimension index out of range (nodes have " +
                                      std::to_string(nodes.n_cols) + " columns)");
    if (dim_x == dim_y) detail::throw_invalid(op, "the two dimensions must differ");
    if (!nodes.is_finite()) detail::throw_invalid(op, "nodes must not contain NaN or Inf");

    arma::mat moved = nodes;
    // Without codes there is nothing to move (and no column of the nodes to view).
    if (nodes.n_rows == 0) return moved;
    const arma::vec x = nodes.col(dim_x), y = nodes.col(dim_y);
    const arma::uword n_codes = nodes.n_rows;
    std::vector<double> length(n_codes);
    std::vector<arma::uword> placed;
    double r_max = 0.0;
    for (arma::uword c = 0; c < n_codes; ++c) {
        length[c] = plane_length(x[c], y[c]);
        r_max = std::max(r_max, length[c]);
        // A node at the origin of the plane has no direction to move along.
        if (length[c] != 0.0) placed.push_back(c);
    }
    if (placed.empty()) return moved;

    if (mode == UnitCircleMode::radial) {
        for (const arma::uword c : placed) {
            const double scale = r_max / length[c];
            moved(c, dim_x) = x[c] * scale;
            moved(c, dim_y) = scale * y[c];
        }
        return moved;
    }

    // The order around the origin, counterclockwise from the positive x axis: the
    // upper half-plane (-0.0 included) by x descending, then the lower by x ascending.
    std::vector<arma::uword> order, lower;
    for (const arma::uword c : placed) (y[c] >= 0.0 ? order : lower).push_back(c);
    std::stable_sort(order.begin(), order.end(),
                     [&](arma::uword a, arma::uword b) { return x[a] > x[b]; });
    std::stable_sort(lower.begin(), lower.end(),
                     [&](arma::uword a, arma::uword b) { return x[a] < x[b]; });
    order.insert(order.end(), lower.begin(), lower.end());

    // The anchor, the lowest-indexed node of the largest length, keeps its place.
    arma::uword anchor = placed.front();
    for (const arma::uword c : placed) {
        if (length[c] == r_max) {
            anchor = c;
            break;
        }
    }
    const std::size_t n = order.size();
    const std::size_t k = static_cast<std::size_t>(
        std::find(order.begin(), order.end(), anchor) - order.begin());
    const double x_a = x[anchor], y_a = y[anchor];
    const double two_pi = 2.0 * arma::datum::pi;
    const double step = two_pi / static_cast<double>(n);
    for (std::size_t j = 0; j < n; ++j) {
        const arma::uword c = order[(k + j) % n];
        const double theta = static_cast<double>(j) * step;
        moved(c, dim_x) = x_a * std::cos(theta) - y_a * std::sin(theta);
        moved(c, dim_y) = x_a * std::sin(theta) + y_a * std::cos(theta);
    }
    return moved;
}

namespace {

// The first steps of both moves: the dimensions, the mode, then the moved nodes.
arma::mat moved_nodes(const arma::mat& nodes, std::int32_t dim_x, std::int32_t dim_y,
                      const std::string& mode) {
    check_unit_circle_dimensions(dim_x, dim_y);
    const UnitCircleMode parsed = unit_circle_mode(mode);
    return unit_circle_nodes(nodes, static_cast<arma::uword>(dim_x),
                             static_cast<arma::uword>(dim_y), parsed);
}

}  // namespace

MovedNodes move_nodes_to_unit_circle(const arma::mat& line_weights, const arma::mat& nodes,
                                     std::int32_t dim_x, std::int32_t dim_y,
                                     const std::string& mode, bool directed, double self_weight) {
    MovedNodes result;
    result.nodes = moved_nodes(nodes, dim_x, dim_y, mode);
    result.centroids = node_centroids(line_weights, result.nodes, directed, self_weight);
    return result;
}

MovedNodes move_nodes_to_unit_circle_by_key(const arma::mat& line_weights, const arma::mat& nodes,
                                            std::int32_t dim_x, std::int32_t dim_y,
                                            const std::string& mode, const ConnectionKey& key,
                                            double self_weight) {
    MovedNodes result;
    result.nodes = moved_nodes(nodes, dim_x, dim_y, mode);
    result.centroids = node_centroids_by_key(line_weights, result.nodes, key, self_weight);
    return result;
}

}  // namespace zu
