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

    // 1
    m.def(
        "tav_correlation",
        [](const MatIn& points, const MatIn& centroids, double conf_level) {
            CallScope call("tav_correlation");
            const arma::mat c = to_mat(centroids);
            const arma::mat p = to_mat(points);
            return from_mat(call.done(zu::tav_correlation(p, c, conf_level)));
        },
        "points"_a, "centroids"_a, "conf_level"_a = 0.95,
        "Pearson correlation + CI between unit points and centroids.\n"
        "Returns (n_dims × 3) array: columns are [r, ci_lower, ci_upper].");

    // 2
    m.def(
        "node_positions",
        [](const MatIn& adj_mats, const MatIn& t, int num_dims) {
            CallScope call("node_positions");
            const arma::mat line_weights = to_mat(adj_mats), points = to_mat(t);
            check_finite(line_weights, "adj_mats");
            check_finite(points, "t");
            return node_positions_to_dict(
                call.done(zu::node_positions(line_weights, points, num_dims)));
        },
        "adj_mats"_a, "t"_a, "num_dims"_a,
        "Multiobjective least-squares node positions for undirected TAV.");

    // 3
    m.def(
        "directed_node_positions",
        [](const MatIn& line_weights, const MatIn& points, int num_dims, double self_weight) {
            CallScope call("directed_node_positions");
            const arma::mat weights = to_mat(line_weights), targets = to_mat(points);
            check_finite(weights, "line_weights");
            check_finite(targets, "points");
            return node_positions_to_dict(call.done(
                zu::directed_node_positions(weights, targets, num_dims, false, self_weight)));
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
            CallScope call("directed_node_positions_combine_pairs");
            const arma::mat weights = to_mat(line_weights), targets = to_mat(points);
            check_finite(weights, "line_weights");
            check_finite(targets, "points");
            return node_positions_to_dict(call.done(
                zu::directed_node_positions(weights, targets, num_dims, true, self_weight)));
        },
        "line_weights"_a, "points"_a, "num_dims"_a, "self_weight"_a = 2.0,
        "Directed node positions with paired ground+response rows combined before solving.");

    // 5
    m.def(
        "move_nodes_to_unit_circle",
        [](const MatIn& line_weights, const MatIn& nodes, int dim_x, int dim_y,
           const std::string& mode, bool directed, double self_weight) {
            CallScope call("move_nodes_to_unit_circle");
            zu::check_unit_circle_dimensions(dim_x, dim_y);
            static_cast<void>(zu::unit_circle_mode(mode));  // a bad mode before the copies
            return moved_nodes_to_dict(call.done(zu::move_nodes_to_unit_circle(
                to_mat(line_weights), to_mat(nodes), dim_x, dim_y, mode, directed, self_weight)));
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
            CallScope call("undirected_connection_key");
            return key_to_tuple(call.done(zu::undirected_connection_key(n_codes, diagonal)));
        },
        "n_codes"_a, "diagonal"_a = false,
        "(from, to) code indices of the undirected columns: A & B, A & C, B & C, ...;\n"
        "with diagonal A & A, A & B, B & B, ...");

    // 7
    m.def(
        "directed_connection_key",
        [](int n_codes) {
            CallScope call("directed_connection_key");
            return key_to_tuple(call.done(zu::directed_connection_key(n_codes)));
        },
        "n_codes"_a,
        "(from, to) of the ordered columns: column j*n+i is ground i -> response j.");

    // 8
    m.def(
        "node_weights_by_key",
        [](const MatIn& line_weights, const std::vector<int>& from_, const std::vector<int>& to,
           int n_codes, double self_weight) {
            CallScope call("node_weights_by_key");
            const zu::ConnectionKey key = key_from_lists(from_, to);
            return from_mat(call.done(
                zu::node_weights_by_key(to_mat(line_weights), key, n_codes, self_weight)));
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
            CallScope call("node_positions_by_key");
            const arma::mat weights = to_mat(line_weights), targets = to_mat(points);
            check_finite(weights, "line_weights");
            check_finite(targets, "points");
            const zu::ConnectionKey key = key_from_lists(from_, to);
            return node_positions_to_dict(call.done(zu::node_positions_by_key(
                weights, targets, num_dims, key, n_codes, self_weight)));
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
            CallScope call("node_centroids_by_key");
            const zu::ConnectionKey key = key_from_lists(from_, to);
            return from_mat(call.done(
                zu::node_centroids_by_key(to_mat(line_weights), to_mat(nodes), key, self_weight)));
        },
        "line_weights"_a, "nodes"_a, "from_"_a, "to"_a, "self_weight"_a = 2.0,
        "node_weights_by_key(...) @ nodes.");

    // 11
    m.def(
        "move_nodes_to_unit_circle_by_key",
        [](const MatIn& line_weights, const MatIn& nodes, int dim_x, int dim_y,
           const std::string& mode, const std::vector<int>& from_, const std::vector<int>& to,
           double self_weight) {
            CallScope call("move_nodes_to_unit_circle_by_key");
            zu::check_unit_circle_dimensions(dim_x, dim_y);
            const zu::ConnectionKey key = key_from_lists(from_, to);
            static_cast<void>(zu::unit_circle_mode(mode));  // a bad mode before the copies
            return moved_nodes_to_dict(call.done(zu::move_nodes_to_unit_circle_by_key(
                to_mat(line_weights), to_mat(nodes), dim_x, dim_y, mode, key, self_weight)));
        },
        "line_weights"_a, "nodes"_a, "dim_x"_a, "dim_y"_a, "mode"_a, "from_"_a, "to"_a,
        "self_weight"_a = 2.0,
        "move_nodes_to_unit_circle with centroids from node_centroids_by_key.");

    // 12
    m.def(
        "tav_svd",
        [](const MatIn& points) {
            CallScope call("tav_svd");
            const arma::mat x = to_mat(points);
            check_finite(x, "points");
            return rotation_to_dict(call.done(zu::tav_svd(x)));
        },
        "points"_a,
        "SVD rotation matching prcomp(retx=F, scale=F, center=F, tol=0).\n"
        "\n"
        "Caller is responsible for centering upstream. Eigenvalues are stored\n"
        "as sdev^2 to match umbrix's tav.svd.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "points : ndarray (n_units × n_dims)\n"
        "\n"
        "Returns RotationResult with column_names = ['SVD1', ..., 'SVDp'].\n"
        "\n"
        "Sign convention: none. Signs come from LAPACK's SVD, matching umbrix's\n"
        "long-standing behavior. A deterministic sign rule may be added later.");

    // 13
    m.def(
        "deflate",
        [](const MatIn& data, const VecIn& axis) {
            CallScope call("deflate");
            const arma::vec a = to_vec(axis);
            return from_mat(call.done(zu::deflate(to_mat(data), a)));
        },
        "data"_a, "axis"_a,
        "Project `data` onto the hyperplane orthogonal to a unit-norm axis:\n"
        "  data - (data @ axis) @ axis.T\n"
        "\n"
        "Caller is responsible for normalizing `axis`.\n"
        "\n"
        "Returns a matrix of the same shape as `data`.");

    // 14
    m.def(
        "orthogonal_svd",
        [](const MatIn& data, const MatIn& weights, const std::vector<std::string>& named_labels) {
            CallScope call("orthogonal_svd");
            return rotation_to_dict(
                call.done(zu::orthogonal_svd(to_mat(data), to_mat(weights), named_labels)));
        },
        "data"_a, "weights"_a, "named_labels"_a,
        "Orthonormalize named axes via QR, fill the rest from SVD.\n"
        "\n"
        "Mirrors umbrix's orthogonal_svd() in tav.rotate.by.mean. The named\n"
        "axes in the OUTPUT are the orthonormalized Q columns, not the\n"
        "original `weights` columns — use complete_rotation() to keep the\n"
        "named axes verbatim.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "data         : ndarray (n_units × n_dims)\n"
        "weights      : ndarray (n_dims × k)   — columns are the named axes\n"
        "named_labels : list[str] of length k  — labels for the named axes\n"
        "\n"
        "Returns RotationResult with column_names = named_labels + ['SVD{k+1}'..'SVDp'].");

    // 15
    m.def(
        "complete_rotation",
        [](const MatIn& data, const MatIn& named_axes,
           const std::vector<std::string>& named_labels) {
            CallScope call("complete_rotation");
            return rotation_to_dict(
                call.done(zu::complete_rotation(to_mat(data), to_mat(named_axes), named_labels)));
        },
        "data"_a, "named_axes"_a, "named_labels"_a,
        "Keep named axes verbatim, fill remaining axes from an SVD of the\n"
        "data deflated by all named axes in parallel:\n"
        "  defA = data - data @ named_axes @ named_axes.T\n"
        "\n"
        "Mirrors the tail of tav.rotate.by.generalized. The deflation is *parallel*\n"
        "(each projection comes off the original data), matching umbrix's\n"
        "literal expression `defA <- A - A %*% v1 %*% t(v1) - A %*% v2 %*% t(v2)`.\n"
        "For mutually orthogonal axes this equals sequential deflation.\n"
        "On rank-deficient data (e.g. an all-zero connection column) the\n"
        "trailing axes that come from the deflated data's null space are\n"
        "orthogonalised against the named axes, so the rotation is orthonormal\n"
        "whenever the named axes are.\n"
        "\n"
        "Caller is responsible for ensuring each column of `named_axes` is\n"
        "unit-norm. Orthonormality between columns is NOT assumed.\n"
        "\n"
        "Conventional labels for generalized rotation are 'GMR1', 'GMR2',\n"
        "then 'SVD{k+1}'..'SVDp'.");

    // 16
    m.def(
        "means_rotation",
        [](const MatIn& points, const nb::list& group_pairs) {
            CallScope call("means_rotation");
            const std::vector<zu::GroupPair> pairs = parse_group_pairs(group_pairs);
            return rotation_to_dict(call.done(zu::means_rotation(to_mat(points), pairs)));
        },
        "points"_a, "group_pairs"_a,
        "Means rotation matching tav.rotate.by.mean.\n"
        "\n"
        "For each group pair, computes a normalized mean-difference axis on\n"
        "the progressively-deflated data and finishes with orthogonal_svd.\n"
        "The input is column-centered first, matching umbrix's\n"
        "  scale(data, scale=F, center=T)\n"
        "at the top of tav.rotate.by.mean.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "points      : ndarray (n_units × n_dims)\n"
        "group_pairs : list of length k; each element is (a, b) where a and\n"
        "              b are 0-based integer index sequences into `points`.\n"
        "\n"
        "Returns RotationResult with column_names = ['MR1', ..., 'MRk',\n"
        "'SVD{k+1}', ..., 'SVDp'].\n"
        "\n"
        "A group pair whose mean difference is zero or non-finite raises ValueError.");

    // 17
    m.def(
        "generalized_means_rotation",
        [](const MatIn& V, const MatIn& x_model, const VecIn& x_target,
           const std::vector<int>& x1_cols, bool x_categorical, int x_n_groups,
           const std::vector<int>& x_subset, bool has_y, const MatIn& y_model,
           const VecIn& y_target, const std::vector<int>& y1_cols, bool y_categorical,
           int y_n_groups, int n_lambda, int k_folds, double lasso_eps) {
            CallScope call("generalized_means_rotation");
            zu::GeneralizedMeansParams params;
            params.x_model = to_mat(x_model);
            params.x_target = to_vec(x_target);
            params.x1_cols = to_index_vector(x1_cols);
            params.x_subset = to_index_vector(x_subset);
            params.y_model = to_mat(y_model);
            params.y_target = to_vec(y_target);
            params.y1_cols = to_index_vector(y1_cols);
            params.x_categorical = x_categorical;
            params.x_n_groups = x_n_groups;
            params.has_y = has_y;
            params.y_categorical = y_categorical;
            params.y_n_groups = y_n_groups;
            params.n_lambda = n_lambda;
            params.k_folds = k_folds;
            params.lasso_eps = lasso_eps;
            return rotation_to_dict(call.done(zu::generalized_means_rotation(to_mat(V), params)));
        },
        "V"_a, "x_model"_a, "x_target"_a, "x1_cols"_a, "x_categorical"_a, "x_n_groups"_a,
        "x_subset"_a, "has_y"_a, "y_model"_a, "y_target"_a, "y1_cols"_a, "y_categorical"_a,
        "y_n_groups"_a, "n_lambda"_a = 50, "k_folds"_a = 5, "lasso_eps"_a = 0.01,
        "Generalized Means Rotation (GMR) with Lasso-based covariate adjustment.\n"
        "\n"
        "Mirrors umbrix's ``tav.rotate.by.generalized()``. The x axis is the direction\n"
        "in TAV space most explained by ``x_target`` after controlling for covariates\n"
        "via Lasso (coordinate-descent, k-fold CV). The y axis is either a second GMR\n"
        "axis (``has_y=True``) or the leading SVD of the x-deflated space.\n"
        "\n"
        "All index lists (``x1_cols``, ``x_subset``, ``y1_cols``) are **0-based int**.\n"
        "Pass an empty list ``[]`` for ``x_subset`` to use all rows.\n"
        "Pass empty arrays/lists for all ``y_*`` arguments when ``has_y=False``.\n"
        "\n"
        "Parameters\n"
        "----------\n"
        "V            : ndarray (n_units × n_dims)   TAV point matrix\n"
        "x_model      : ndarray (n_units × p)        model matrix for x axis\n"
        "x_target     : ndarray (n_units,)            target variable\n"
        "x1_cols      : list[int]  0-based target column indices in x_model\n"
        "x_categorical: bool\n"
        "x_n_groups   : int   number of groups (only used when x_categorical=True)\n"
        "x_subset     : list[int]  0-based row indices; [] = use all rows\n"
        "has_y        : bool  True → compute second GMR axis; False → SVD fallback\n"
        "y_model      : ndarray (n_units × p)  (ignored when has_y=False)\n"
        "y_target     : ndarray (n_units,)     (ignored when has_y=False)\n"
        "y1_cols      : list[int]              (ignored when has_y=False)\n"
        "y_categorical: bool                   (ignored when has_y=False)\n"
        "y_n_groups   : int                    (ignored when has_y=False)\n"
        "n_lambda     : int    lambda path length (default 50)\n"
        "k_folds      : int    CV folds for lambda selection (default 5)\n"
        "lasso_eps    : float  lambda_min = lasso_eps * lambda_max (default 0.01)\n"
        "\n"
        "Returns RotationResult with column_names = ['GMR1', 'GMR2'|'SVD2',\n"
        "'SVD3', ..., 'SVDp'].\n"
        "\n"
        "Reference: R. Tibshirani (1996), Regression shrinkage and selection via the lasso, "
        "J. R. Statist. Soc. B 58(1), 267-288.");

    // 18
    m.def(
        "ccd_window",
        [](const nb::list& conversations, int max_window, int min_overlap) {
            CallScope call("ccd_window");
            return window_result_to_dict(call.done(zu::conversation_window(
                parse_conversations(conversations), max_window, min_overlap)));
        },
        "conversations"_a, "max_window"_a = 20, "min_overlap"_a = 10);

    // 19
    m.def(
        "accumulate_stanza",
        [](const MatIn& codes, int window_back, int window_forward, bool binary, bool ordered) {
            CallScope call("accumulate_stanza");
            return from_mat_by_row(call.done(zu::accumulate_stanza_by_row(
                to_mat(codes), window_back, window_forward, binary, ordered)));
        },
        "codes"_a, "window_back"_a = 1, "window_forward"_a = 0, "binary"_a = true,
        "ordered"_a = false,
        "Stanza-window accumulation.\n"
        "ordered=False (default): upper-tri co-occurrences, returns (n_rows × choose_two(n_codes)).\n"
        "ordered=True: directed — focal row as response, prior window rows as ground,\n"
        "returns (n_rows × n_codes²). window_forward is ignored when ordered=True.");
}
