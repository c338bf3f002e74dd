// Numbers as text, for the tables a run writes.
#pragma once

#include <armadillo>
#include <string>
#include <vector>

namespace zu {

// Each row of `values` as one line of comma-separated fields: every number as the shortest
// text that reads back to it, laid out as Python's repr lays a float out ("0.1", "1e-05",
// "1e+16", "2.0", "-0.0", "inf"); NaN as an empty field.
std::vector<std::string> number_rows(const arma::mat& values);

}  // namespace zu
