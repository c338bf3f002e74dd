/*
 * Builds a rotation whose first two axes come from target variables and whose remaining axes are
 * filled in from the data. The first axis is found on the points themselves, the second on the
 * points with the first axis projected out, so that order is fixed. Both pass through gmr_axis,
 * which restricts rows, isolates the part of the points tied to the target columns and hands it to
 * gmr_direction. The second axis is then orthogonalized and rescaled before complete_rotation
 * places both and supplies the rest.
 */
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
    // An empty subset stands for every row. The row count is tested first because n_rows - 1 is
    // unsigned and would wrap around for a matrix without rows.
    const arma::uvec rows =
        !subset.is_empty() ? subset
        : V.n_rows > 0     ? arma::regspace<arma::uvec>(0, 1, V.n_rows - 1)
                           : arma::uvec();
    const arma::mat subset_points = V.rows(rows);
    const arma::mat subset_model = model.rows(rows);
    const arma::vec subset_target = target.elem(rows);

    arma::mat adjusted;
    // Fewer target columns than model columns means there are covariates. The mask is the penalty
    // factor of each column: 0 leaves a target column unpenalized, 1 lets the Lasso shrink a
    // covariate.
    if (target_cols.n_elem < model.n_cols) {
        arma::vec mask(model.n_cols, arma::fill::ones);
        for (const arma::uword c : target_cols) mask(c) = 0.0;
        // The Lasso settings are read only where the Lasso runs, after the target
        // columns have been checked against the model.
        if (n_lambda < 0) detail::throw_invalid(op, "n_lambda must be >= 0");
        if (!std::isfinite(lasso_eps) || !(lasso_eps > 0.0))
            detail::throw_invalid(op, "lasso_eps must be a positive finite number");
        adjusted = lasso_cv_target_fit(subset_model, subset_points, target_cols, mask, n_lambda,
                                       lasso_eps, k_folds);
    } else {
        // Without covariates the points are replaced by their least-squares fit on the centred
        // target, a matrix of rank one at most. Target (1, 3) centres to (-1, 1) with square sum
        // 2; a point column (0, 4) gives 4 / 2 = 2, so its fitted values are (-2, 2).
        const arma::vec centred_target = subset_target - arma::mean(subset_target);
        const double target_square_sum = arma::dot(centred_target, centred_target);
        if (target_square_sum > 1e-12)
            adjusted =
                centred_target * ((centred_target.t() * subset_points) / target_square_sum);
        else
            adjusted.zeros(subset_points.n_rows, subset_points.n_cols);
    }
    // The target is cut to the same rows as the adjusted points, so entry i of one still belongs
    // to row i of the other.
    return gmr_direction(adjusted, subset_target, categorical, n_groups);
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
    // Subtracting each row's projection this way relies on x having unit length, which
    // gmr_direction ensures.
    const arma::mat deflated_by_x = V - (V * x) * x.t();

    // For a categorical first target, the second axis is also kept clear of the
    // contrast between groups 0 and 1 over all units.
    arma::vec group_contrast;
    if (params.x_categorical && params.x_n_groups >= 2) {
        std::vector<arma::uword> group0_rows, group1_rows;
        for (arma::uword i = 0; i < params.x_target.n_elem; ++i) {
            const arma::uword label = detail::group_label(params.x_target[i]);
            if (label == 0) group0_rows.push_back(i);
            if (label == 1) group1_rows.push_back(i);
        }
        // Both groups need a row, since a mean over none is undefined. Means closer than 1e-10
        // leave the contrast empty, and the later projection is then skipped.
        if (!group0_rows.empty() && !group1_rows.empty()) {
            const arma::vec diff = (arma::mean(V.rows(arma::uvec(group0_rows)), 0) -
                                    arma::mean(V.rows(arma::uvec(group1_rows)), 0))
                                       .t();
            if (!diff.is_empty() && arma::norm(diff) > 1e-10)
                group_contrast = diff / arma::norm(diff);
        }
    }

    arma::vec y;
    std::string second_label;
    if (params.has_y) {
        // The empty subset makes the second axis use all rows; x_subset restricts the first axis
        // only.
        y = gmr_axis(deflated_by_x, params.y_model, params.y_target, params.y1_cols,
                     params.y_categorical, params.lasso_eps, params.y_n_groups, arma::uvec(),
                     params.n_lambda, params.k_folds);
        second_label = "GMR2";
    } else {
        y = tav_svd(deflated_by_x).rotation.col(0);
        second_label = "SVD2";
    }

    y -= arma::dot(y, x) * x;
    if (!group_contrast.is_empty()) y -= arma::dot(y, group_contrast) * group_contrast;
    // A second axis lying wholly along the directions just removed has nothing left to normalize,
    // so it is refused before the division.
    const double length = y.is_empty() ? 0.0 : arma::norm(y);
    if (length < 1e-12) detail::throw_runtime(op, "y_vector has zero norm after orthogonalization");
    y /= length;

    // Both projections come off the undeflated points; deflated_by_x already has the first.
    const arma::mat deflated_by_both = deflated_by_x - (V * y) * y.t();
    // The two axes take columns 0 and 1, so the labels added by the completion start at SVD3.
    return complete_rotation(deflated_by_both, arma::join_rows(x, y), {"GMR1", second_label});
}

}  // namespace zu
