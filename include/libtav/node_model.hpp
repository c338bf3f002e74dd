// Node model: node weights from line weights, least-squares node positions,
// centroids, and the unit-circle move of the nodes.
#pragma once

#include <cstdint>
#include <string>

#include "libtav/records.hpp"

namespace zu {

// Node weights, n_units x n_codes, each row divided by max(sum of |entries|, 0.0001).
arma::mat node_weights(const arma::mat& line_weights);
arma::mat directed_node_weights(const arma::mat& line_weights, double self_weight);
arma::mat node_weights_by_key(const arma::mat& line_weights, const ConnectionKey& key,
                              std::int32_t n_codes, double self_weight);

// Least-squares node positions: per dimension, the nodes whose weighted means come
// closest to the units' points.
NodePositions node_positions(const arma::mat& line_weights, const arma::mat& points,
                             std::int32_t num_dims);
NodePositions directed_node_positions(const arma::mat& line_weights, const arma::mat& points,
                                      std::int32_t num_dims, bool combine_pairs,
                                      double self_weight);
NodePositions node_positions_by_key(const arma::mat& line_weights, const arma::mat& points,
                                    std::int32_t num_dims, const ConnectionKey& key,
                                    std::int32_t n_codes, double self_weight);

// node_positions (directed_node_positions without combined pairs when `directed`) of
// units held one per column: line weights n_connections x n_units and points
// n_point_dims x n_units, read as they are; the centroids (when asked for) come back in
// that layout and nothing of the units' size is copied but the node weights.
UnitNodeFit node_positions_of_units(const arma::mat& line_weights, const arma::mat& points,
                                    std::int32_t num_dims, bool directed, double self_weight,
                                    bool with_centroids = true);
// The centroids node_positions_of_units gives, num_dims x n_units, for given nodes
// (n_codes x num_dims) and the units' line weights held one per column.
arma::mat node_centroids_of_units(const arma::mat& line_weights, const arma::mat& nodes,
                                  bool directed, double self_weight);

// Centroids of given nodes: node weights times nodes.
arma::mat node_centroids(const arma::mat& line_weights, const arma::mat& nodes, bool directed,
                         double self_weight);
arma::mat node_centroids_by_key(const arma::mat& line_weights, const arma::mat& nodes,
                                const ConnectionKey& key, double self_weight);

// The post-fit move of the nodes onto a circle in the plane of two dimensions.
enum class UnitCircleMode { equal, radial };

UnitCircleMode unit_circle_mode(const std::string& mode);
// The first check of both moves, run by a caller before it builds its key.
void check_unit_circle_dimensions(std::int32_t dim_x, std::int32_t dim_y);
arma::mat unit_circle_nodes(const arma::mat& nodes, arma::uword dim_x, arma::uword dim_y,
                            UnitCircleMode mode);
MovedNodes move_nodes_to_unit_circle(const arma::mat& line_weights, const arma::mat& nodes,
                                     std::int32_t dim_x, std::int32_t dim_y,
                                     const std::string& mode, bool directed, double self_weight);
MovedNodes move_nodes_to_unit_circle_by_key(const arma::mat& line_weights, const arma::mat& nodes,
                                            std::int32_t dim_x, std::int32_t dim_y,
                                            const std::string& mode, const ConnectionKey& key,
                                            double self_weight);

}  // namespace zu
