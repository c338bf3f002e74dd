// The groups of rows of the function table, one binding file per subsystem of the core.
// The module registers them in the table's order; a subsystem whose rows are not
// contiguous in the table registers them in more than one group.
#pragma once

#include <nanobind/nanobind.h>

namespace zu::bind {

// statistics.cpp
void bind_correlation(nanobind::module_& m);          // tav_correlation
void bind_conversation_window(nanobind::module_& m);  // ccd_window
void bind_pairwise_spearman(nanobind::module_& m);    // pairwise_spearman
void bind_permuted_differences(nanobind::module_& m);  // permuted_differences
void bind_permuted_t(nanobind::module_& m);            // permuted_t
void bind_relabelled_t(nanobind::module_& m);          // relabelled_t
void bind_pair_spearman_resamples(nanobind::module_& m);  // pair_spearman_resamples

// node_model.cpp
void bind_node_model(nanobind::module_& m);  // node positions and the unit-circle move
void bind_node_model_by_key(nanobind::module_& m);  // the same for any key, node weights
void bind_node_positions_of_rows(nanobind::module_& m);  // node_positions_of_rows

// accumulation.cpp
void bind_connection_keys(nanobind::module_& m);  // the undirected and directed keys
void bind_accumulation(nanobind::module_& m);     // accumulate_stanza, accumulate_units

// rotations.cpp
void bind_rotations(nanobind::module_& m);  // tav_svd ... generalized_means_rotation
void bind_thin_svd(nanobind::module_& m);   // tav_svd_thin
void bind_centred_svd(nanobind::module_& m);  // tav_svd_centred

// text.cpp
void bind_text(nanobind::module_& m);  // _number_rows (not in the table)

}  // namespace zu::bind
