// The extension module _libtav: its docstring and the one function table, in
// registration order. Each row converts its arguments, calls one core operation and
// converts the result; the names, defaults and docstrings here are the Python surface.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "convert.hpp"
#include "libtav/accumulation.hpp"
#include "libtav/node_model.hpp"
#include "libtav/rotations.hpp"
#include "libtav/statistics.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace zu::bind;

NB_MODULE(_libtav, m) {
    m.doc() = "_libtav — nanobind bindings for libtav (TAV rotations, node positions, CCD)";

    // 1 tav_correlation

    // 2
    m.def(
        "node_positions",
        [](const MatIn& adj_mats, const MatIn& t, int num_dims) {
            const arma::mat line_weights = to_mat(adj_mats), points = to_mat(t);
            check_finite(line_weights, "adj_mats");
            check_finite(points, "t");
            return node_positions_to_dict(zu::node_positions(line_weights, points, num_dims));
        },
        "adj_mats"_a, "t"_a, "num_dims"_a,
        "Multiobjective least-squares node positions for undirected TAV.");

    // 3
    m.def(
        "directed_node_positions",
        [](const MatIn& line_weights, const MatIn& points, int num_dims, double self_weight) {
            const arma::mat weights = to_mat(line_weights), targets = to_mat(points);
            check_finite(weights, "line_weights");
            check_finite(targets, "points");
            return node_positions_to_dict(
                zu::directed_node_positions(weights, targets, num_dims, false, self_weight));
        },
        "line_weights"_a, "points"_a, "num_dims"_a, "self_weight"_a = 2.0,
        "Least-squares node positions for directed (ordered) TAV.\n"
        "\n"
        "self_weight: weight of a self-connection (ground i -> response i) in its\n"
        "code's node weight -- 2 (default) = the node's row + column sum; 1 = once.");

    // 4
    m.def(
        "directed_node_positions_combine_pairs",
        [](const MatIn& line_weights, const MatIn& points, int num_dims, double self_weight) {
            const arma::mat weights = to_mat(line_weights), targets = to_mat(points);
            check_finite(weights, "line_weights");
            check_finite(targets, "points");
            return node_positions_to_dict(
                zu::directed_node_positions(weights, targets, num_dims, true, self_weight));
        },
        "line_weights"_a, "points"_a, "num_dims"_a, "self_weight"_a = 2.0,
        "Directed node positions with paired ground+response rows combined before solving.");

    // 5
    m.def(
        "move_nodes_to_unit_circle",
        [](const MatIn& line_weights, const MatIn& nodes, int dim_x, int dim_y,
           const std::string& mode, bool directed, double self_weight) {
            zu::check_unit_circle_dimensions(dim_x, dim_y);
            static_cast<void>(zu::unit_circle_mode(mode));  // a bad mode before the copies
            return moved_nodes_to_dict(zu::move_nodes_to_unit_circle(
                to_mat(line_weights), to_mat(nodes), dim_x, dim_y, mode, directed, self_weight));
        },
        "line_weights"_a, "nodes"_a, "dim_x"_a = 0, "dim_y"_a = 1, "mode"_a = "equal",
        "directed"_a = false, "self_weight"_a = 2.0,
        "Post-fit move of the nodes onto a circle in the plane of two dimensions,\n"
        "with the centroids recomputed for the moved nodes.\n"
        "\n"
        "The circle's radius is the longest node's length in that plane. mode\n"
        "'equal' spaces the nodes 2*pi/n apart, keeping their order around the\n"
        "origin, the longest node fixed; 'radial' moves each node out along its\n"
        "own ray. Nodes of length zero in the plane, and the other dimensions,\n"
        "are unchanged. Centroids are the fit's node weights (from the line\n"
        "weights, as node_positions / directed_node_positions weight them) times\n"
        "the moved nodes. = umbrix's move_nodes_to_unit_circle_with_equal_space()\n"
        "('equal') and move_nodes_to_unit_circle() ('radial').\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "line_weights : ndarray (n_units × n_connections) — the model's line weights;\n"
        "               choose(n_codes, 2) columns, or n_codes² when directed\n"
        "nodes        : ndarray (n_codes × n_dims) — the model's node positions\n"
        "dim_x, dim_y : 0-based columns of nodes spanning the plane\n"
        "mode         : 'equal' (default) or 'radial'\n"
        "directed     : ordered (directed) networks\n"
        "\n"
        "Returns MovedNodes (nodes, centroids).");

    // 6
    m.def(
        "undirected_connection_key",
        [](int n_codes, bool diagonal) {
            return key_to_tuple(zu::undirected_connection_key(n_codes, diagonal));
        },
        "n_codes"_a, "diagonal"_a = false,
        "(from, to) code indices of the undirected columns: A & B, A & C, B & C, ...;\n"
        "with diagonal A & A, A & B, B & B, ...");

    // 7
    m.def(
        "directed_connection_key",
        [](int n_codes) { return key_to_tuple(zu::directed_connection_key(n_codes)); },
        "n_codes"_a,
        "(from, to) of the ordered columns: column j*n+i is ground i -> response j.");

    // 8
    m.def(
        "node_weights_by_key",
        [](const MatIn& line_weights, const std::vector<int>& from_, const std::vector<int>& to,
           int n_codes, double self_weight) {
            const zu::ConnectionKey key = key_from_lists(from_, to);
            return from_mat(
                zu::node_weights_by_key(to_mat(line_weights), key, n_codes, self_weight));
        },
        "line_weights"_a, "from_"_a, "to"_a, "n_codes"_a, "self_weight"_a = 2.0,
        "Layout-agnostic node weights: each column counts toward each code it connects\n"
        "(from_[k], to[k]); a self-connection (from_ == to) self_weight times; rows "
        "L1-normalised.");

    // 9
    m.def(
        "node_positions_by_key",
        [](const MatIn& line_weights, const MatIn& points, int num_dims,
           const std::vector<int>& from_, const std::vector<int>& to, int n_codes,
           double self_weight) {
            const arma::mat weights = to_mat(line_weights), targets = to_mat(points);
            check_finite(weights, "line_weights");
            check_finite(targets, "points");
            const zu::ConnectionKey key = key_from_lists(from_, to);
            return node_positions_to_dict(zu::node_positions_by_key(
                weights, targets, num_dims, key, n_codes, self_weight));
        },
        "line_weights"_a, "points"_a, "num_dims"_a, "from_"_a, "to"_a, "n_codes"_a,
        "self_weight"_a = 2.0,
        "Layout-agnostic least-squares node positions with node_weights_by_key: matches\n"
        "node_positions (undirected key) and directed_node_positions (ordered key).");

    // 10
    m.def(
        "node_centroids_by_key",
        [](const MatIn& line_weights, const MatIn& nodes, const std::vector<int>& from_,
           const std::vector<int>& to, double self_weight) {
            const zu::ConnectionKey key = key_from_lists(from_, to);
            return from_mat(zu::node_centroids_by_key(to_mat(line_weights), to_mat(nodes), key,
                                                      self_weight));
        },
        "line_weights"_a, "nodes"_a, "from_"_a, "to"_a, "self_weight"_a = 2.0,
        "node_weights_by_key(...) @ nodes.");

    // 11
    m.def(
        "move_nodes_to_unit_circle_by_key",
        [](const MatIn& line_weights, const MatIn& nodes, int dim_x, int dim_y,
           const std::string& mode, const std::vector<int>& from_, const std::vector<int>& to,
           double self_weight) {
            zu::check_unit_circle_dimensions(dim_x, dim_y);
            const zu::ConnectionKey key = key_from_lists(from_, to);
            static_cast<void>(zu::unit_circle_mode(mode));  // a bad mode before the copies
            return moved_nodes_to_dict(zu::move_nodes_to_unit_circle_by_key(
                to_mat(line_weights), to_mat(nodes), dim_x, dim_y, mode, key, self_weight));
        },
        "line_weights"_a, "nodes"_a, "dim_x"_a, "dim_y"_a, "mode"_a, "from_"_a, "to"_a,
        "self_weight"_a = 2.0,
        "move_nodes_to_unit_circle with centroids from node_centroids_by_key.");

    // 12 tav_svd

    // 13 deflate

    // 14 orthogonal_svd

    // 15 complete_rotation

    // 16 means_rotation

    // 17 generalized_means_rotation

    // 18 ccd_window

    // 19
    m.def(
        "accumulate_stanza",
        [](const MatIn& codes, int window_back, int window_forward, bool binary, bool ordered) {
            return from_mat_by_row(zu::accumulate_stanza_by_row(
                to_mat(codes), window_back, window_forward, binary, ordered));
        },
        "codes"_a, "window_back"_a = 1, "window_forward"_a = 0, "binary"_a = true,
        "ordered"_a = false,
        "Stanza-window accumulation.\n"
        "ordered=False (default): upper-tri co-occurrences, returns (n_rows × choose_two(n_codes)).\n"
        "ordered=True: directed — focal row as response, prior window rows as ground,\n"
        "returns (n_rows × n_codes²). window_forward is ignored when ordered=True.");
}
