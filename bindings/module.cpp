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
            const arma::mat c = to_mat(centroids);
            const arma::mat p = to_mat(points);
            return from_mat(zu::tav_correlation(p, c, conf_level));
        },
        "points"_a, "centroids"_a, "conf_level"_a = 0.95,
        "Pearson correlation + CI between unit points and centroids.\n"
        "Returns (n_dims × 3) array: columns are [r, ci_lower, ci_upper].");

    // 2 node_positions

    // 3 directed_node_positions

    // 4 directed_node_positions_combine_pairs

    // 5 move_nodes_to_unit_circle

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

    // 8 node_weights_by_key

    // 9 node_positions_by_key

    // 10 node_centroids_by_key

    // 11 move_nodes_to_unit_circle_by_key

    // 12 tav_svd

    // 13 deflate

    // 14 orthogonal_svd

    // 15 complete_rotation

    // 16 means_rotation

    // 17 generalized_means_rotation

    // 18
    m.def(
        "ccd_window",
        [](const nb::list& conversations, int max_window, int min_overlap) {
            return window_result_to_dict(
                zu::conversation_window(parse_conversations(conversations), max_window, min_overlap));
        },
        "conversations"_a, "max_window"_a = 20, "min_overlap"_a = 10);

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
