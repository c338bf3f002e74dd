// Helpers shared by the files of the node model.
#pragma once

#include <armadillo>
#include <string>

namespace zu::detail {

// Refuses a self_weight that is NaN, infinite or negative (-0.0 passes).
void check_self_weight(const std::string& operation, double self_weight);

}  // namespace zu::detail
