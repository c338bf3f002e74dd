// The Lasso covariate adjustment of the generalized means rotation: a path solver that
// works from the Gram matrix of a standardized design with some columns unpenalized,
// and the k-fold cross-validation that picks its penalty.
#pragma once

#include <armadillo>
#include <cstdint>

namespace zu {

// A Lasso problem with the unpenalized columns solved out in closed form, so that
// coordinate descent only runs over the penalized ones. Read-only once built.
struct LassoProblem {
    arma::uvec pen_idx;        // penalized columns (pf >= 1e-12), ascending, q of them
    arma::uvec unpen_idx;      // unpenalized columns, ascending, u of them
    arma::mat gram_pen;        // q x q Gram of the penalized columns, unpenalized projected out
    arma::mat xty_pen;         // q x p cross-products after the same projection
    arma::mat unpen_on_pen;    // u x q: G(unpen, unpen) X = G(unpen, pen)
    arma::mat unpen_base;      // u x p: G(unpen, unpen) X = XtY(unpen, :)
    arma::vec pf_pen;          // penalty factors of the penalized columns
    double n_obs = 0.0;        // rows behind the Gram
};

// Z(rows, :)^T Z(rows, :) of the standardized design Z of the raw design P; sparse
// columns are accumulated from their non-zero raw entries only, dense ones by one product.
arma::mat standardized_gram(const arma::mat& P, const arma::mat& Z, const arma::rowvec& col_means,
                            const arma::rowvec& col_sds, const arma::uvec& sparse_cols,
                            const arma::uvec& dense_cols, const arma::uvec& rows);

// X with A X = B on the numerically independent part of the symmetric positive
// semi-definite A (greedy pivoted Cholesky, pivots below tol * max diagonal dropped).
arma::mat solve_psd_pivoted(const arma::mat& A, const arma::mat& B, double tol);

LassoProblem build_lasso_problem(const arma::mat& G, const arma::mat& XtY, const arma::vec& pf,
                                 double n_obs);

// Cyclic coordinate descent for one response, warm-started from w0 (zeros when empty).
arma::vec lasso_coordinate_descent(const arma::mat& S, const arma::vec& g, const arma::vec& pf,
                                   const arma::vec& w0, arma::uword max_iter, double n_obs,
                                   double lambda, double tol);

// The m x p standardized coefficients at one penalty; W (q x p) carries the penalized
// coefficients from one penalty of a path to the next.
arma::mat lasso_fit_at(const LassoProblem& problem, arma::uword m, arma::mat& W,
                       arma::uword max_iter, double lambda, double tol);

// Everything the cross-validation passes and the final fit share, built once per call.
struct LassoDesign {
    arma::uvec kept;           // surviving columns of the model matrix, ascending
    arma::mat raw;             // model.cols(kept), n x m
    arma::rowvec col_means;
    arma::rowvec col_sds;      // standard deviations, 1.0 where below 1e-12
    arma::mat z;               // standardized raw
    arma::mat y_centered;      // responses minus their column means, n x p
    arma::vec penalty;         // penalty factors of the kept columns
    arma::uvec sparse_cols;    // kept columns with at most a quarter non-zero raw entries
    arma::uvec dense_cols;
    arma::mat gram;            // standardized Gram over all rows
    arma::mat xty;             // z^T y_centered
    arma::uvec folds;          // fold of each row, by position
    arma::uword n_folds = 0;
    arma::vec lambdas;         // the penalty path, from lambda_max towards lasso_eps * lambda_max;
                               // empty when lambda_max is below 1e-12 (no path is walked)
    double lambda_max = 0.0;
};

// The design of a model matrix and its responses: screening, standardization, Gram,
// penalty path and folds. An empty `kept` means every column was screened out (and
// nothing else is filled in).
LassoDesign build_lasso_design(const arma::mat& M, const arma::mat& Y, const arma::vec& pf_mask,
                               std::int32_t n_lambda, double lasso_eps, std::int32_t k_folds);

// The part of Y explained by the target columns of M once the covariates (pf_mask 1)
// are accounted for by a cross-validated Lasso; n x p.
arma::mat lasso_cv_target_fit(const arma::mat& M, const arma::mat& Y, const arma::uvec& target_cols,
                              const arma::vec& pf_mask, std::int32_t n_lambda, double lasso_eps,
                              std::int32_t k_folds);

// Cross-validated mean squared error of the penalties 0 ... last of the path (later
// entries stay 0).
arma::vec lasso_cv_curve(const LassoDesign& design, arma::uword last, double tol);

}  // namespace zu
