// The argument check shared by the rotations that take named axes.
#pragma once

#include <armadillo>
#include <string>
#include <vector>

#include "errors.hpp"

namespace zu::detail {

// Refuses named axes (one per column, axes_name in the messages) whose dimensions
// differ from the data's columns, and a label list of another length than the axes.
inline void check_named_axes(const char* operation, const arma::mat& data, const arma::mat& axes,
                             const char* axes_name, const std::vector<std::string>& labels) {
    if (data.n_cols != axes.n_rows)
        throw_runtime(operation, std::string("data.n_cols must equal ") + axes_name + ".n_rows");
    if (labels.size() != axes.n_cols)
        throw_runtime(operation,
                      std::string("named_labels.size() must equal ") + axes_name + ".n_cols");
}

}  // namespace zu::detail
