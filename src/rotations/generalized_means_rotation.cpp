#include <cmath>
#include <string>
#include <vector>

#include "errors.hpp"
#include "blas_memory.hpp"
#include "rotations/svd_memory.hpp"
#include "group_labels.hpp"
#include "rotations/lasso.hpp"
#include "libtav/rotations.hpp"
#include "rotations/gmr.hpp"

namespace zu {

namespace {

constexpr const char* op = "generalized_means_rotation";

}  // namespace

arma::vec gmr_axis(const arma::mat& V, const arma::mat& model, const arma::vec& target,
                   const arma::uvec& target_cols, bool categorical, double lasso_eps,
                   std::int64_t n_groups, const arma::uvec& subset, std::int32_t n_lambda,
                   std::int32_t k_folds) {
    const arma::uvec rows =
        !subset.is_empty() ? subset
        : V.n_rows > 0     ? arma::regspace<arma::uvec>(0, 1, V.n_rows - 1)
                           : arma::uvec();
    const arma::mat Vs = V.rows(rows);
    const arma::mat Ms = model.rows(rows);
    const arma::vec Ts = target.elem(rows);

    arma::mat A;
    if (target_cols.n_elem < model.n_cols) {
        arma::vec mask(model.n_cols, arma::fill::ones);
        for (const arma::uword c : target_cols) mask(c) = 0.0;
        // The Lasso settings are read only where the Lasso runs, after the target
        // columns have been checked against the model.
        if (n_lambda < 0) detail::throw_invalid(op, "n_lambda must be >= 0");
        if (!std::isfinite(lasso_eps) || !(lasso_eps > 0.0))
            detail::throw_invalid(op, "lasso_eps must be a positive finite number");
        A = lasso_cv_target_fit(Ms, Vs, target_cols, mask, n_lambda, lasso_eps, k_folds);
    } else {
        const arma::vec tc = Ts - arma::mean(Ts);
        const double s = arma::dot(tc, tc);
        if (s > 1e-12)
            A = tc * ((tc.t() * Vs) / s);
        else
            A.zeros(Vs.n_rows, Vs.n_cols);
    }
    return gmr_direction(A, Ts, categorical, n_groups);
}

RotationResult generalized_means_rotation(const arma::mat& V, const GeneralizedMeansParams& params) {
    {
        // Per axis a between-group scatter and its eigenvectors (p x p each), the
        // deflated points, and the completion of the rotation.
        const double n = static_cast<double>(V.n_rows), p = static_cast<double>(V.n_cols);
        detail::require_memory_with_blas(op, sizeof(double) * (4.0 * p * p + 4.0 * n * p) +
                                       detail::svd_peak_bytes(V.n_rows, V.n_cols));
    }
    const arma::vec x = gmr_axis(V, params.x_model, params.x_target, params.x1_cols,
                                 params.x_categorical, params.lasso_eps, params.x_n_groups,
                                 params.x_subset, params.n_lambda, params.k_folds);
    const arma::mat Vx = V - (V * x) * x.t();

    // For a categorical first target, the second axis is also kept clear of the
    // contrast between groups 0 and 1 over all units.
    arma::vec m;
    if (params.x_categorical && params.x_n_groups >= 2) {
        std::vector<arma::uword> in0, in1;
        for (arma::uword i = 0; i < params.x_target.n_elem; ++i) {
            const arma::uword label = detail::group_label(params.x_target[i]);
            if (label == 0) in0.push_back(i);
            if (label == 1) in1.push_back(i);
        }
        if (!in0.empty() && !in1.empty()) {
            const arma::vec diff = (arma::mean(V.rows(arma::uvec(in0)), 0) -
                                    arma::mean(V.rows(arma::uvec(in1)), 0))
                                       .t();
            if (!diff.is_empty() && arma::norm(diff) > 1e-10) m = diff / arma::norm(diff);
        }
    }

    arma::vec y;
    std::string label2;
    if (params.has_y) {
        y = gmr_axis(Vx, params.y_model, params.y_target, params.y1_cols, params.y_categorical,
                     params.lasso_eps, params.y_n_groups, arma::uvec(), params.n_lambda,
                     params.k_folds);
        label2 = "GMR2";
    } else {
        y = tav_svd(Vx).rotation.col(0);
        label2 = "SVD2";
    }

    y -= arma::dot(y, x) * x;
    if (!m.is_empty()) y -= arma::dot(y, m) * m;
    const double length = y.is_empty() ? 0.0 : arma::norm(y);
    if (length < 1e-12) detail::throw_runtime(op, "y_vector has zero norm after orthogonalization");
    y /= length;

    // Both projections come off the undeflated points; Vx already holds the first.
    const arma::mat D = Vx - (V * y) * y.t();
    return complete_rotation(D, arma::join_rows(x, y), {"GMR1", label2});
}

}  // namespace zu
