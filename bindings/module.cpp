// The extension module _libtav: its docstring and the one function table. The rows live
// in one binding file per subsystem (accumulation.cpp, node_model.cpp, rotations.cpp,
// statistics.cpp); the calls below register them in the table's order, which the
// generated stub and help() follow.
#include <nanobind/nanobind.h>

#include "bindings.hpp"

using namespace zu::bind;

NB_MODULE(_libtav, m) {
    m.doc() = "_libtav — nanobind bindings for libtav (TAV rotations, node positions, CCD)";

    bind_correlation(m);
    bind_node_model(m);
    bind_connection_keys(m);
    bind_node_model_by_key(m);
    bind_rotations(m);
    bind_conversation_window(m);
    bind_accumulation(m);
    bind_thin_svd(m);
    bind_pairwise_spearman(m);
    bind_permuted_differences(m);
    bind_permuted_t(m);
    bind_relabelled_t(m);
    bind_pair_spearman_resamples(m);
    bind_centred_svd(m);
    bind_node_positions_of_rows(m);
    bind_text(m);
}
