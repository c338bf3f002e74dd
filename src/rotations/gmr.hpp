// The steps of the generalized means rotation below its public operation: one axis
// of the rotation and the direction of adjusted points explained by a target. Not part
// of what the core offers its callers; the C++ tests reach them here.
#pragma once

#include <armadillo>
#include <cstdint>

namespace zu {

// Unit direction of adjusted points A explained by a continuous or categorical target.
arma::vec gmr_direction(const arma::mat& A, const arma::vec& target, bool categorical,
                        std::int64_t n_groups);
arma::mat between_group_scatter(const arma::mat& A, const arma::uvec& labels,
                                std::int64_t n_groups);

// One generalized axis: rows restricted, points adjusted for covariates, direction taken.
arma::vec gmr_axis(const arma::mat& V, const arma::mat& model, const arma::vec& target,
                   const arma::uvec& target_cols, bool categorical, double lasso_eps,
                   std::int64_t n_groups, const arma::uvec& subset, std::int32_t n_lambda,
                   std::int32_t k_folds);

}  // namespace zu
