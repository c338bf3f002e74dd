#include <algorithm>
#include <cmath>
#include <string>

#include "errors.hpp"
#include "blas_memory.hpp"
#include "named_axes.hpp"
#include "rotations/svd_memory.hpp"
#include "libtav/rotations.hpp"

namespace zu {

namespace {

// Variance, relative to the data's scale, at or below which an axis of the deflated
// data is taken to carry none: the rest of the rotation is made orthogonal to it.
constexpr double null_space_ratio = 1e-14;
// Singular values of the (unit-column) span of the placed axes at or below this are
// rounding: their directions count as outside the span.
constexpr double span_rank_tol = 1e-10;

}  // namespace

RotationResult complete_rotation(const arma::mat& data, const arma::mat& named_axes,
                                 const std::vector<std::string>& named_labels) {
    const char* op = "complete_rotation";
    detail::check_named_axes(op, data, named_axes, "named_axes", named_labels);
    if (named_axes.n_cols == 0) return tav_svd(data);

    const arma::uword n = data.n_rows, p = named_axes.n_rows, k = named_axes.n_cols;
    {
        // The deflated data and the product it comes from, its thin SVD, the span of
        // the placed axes and its full set of left singular vectors, the rotation and
        // the caller's copy of it.
        const double n_units = static_cast<double>(n), n_dims = static_cast<double>(p);
        const double rank_bound = std::min(n_units, n_dims), n_named = static_cast<double>(k);
        detail::require_memory_with_blas(
            op, sizeof(double) * (3.0 * n_units * n_dims + 2.0 * n_dims * rank_bound +
                                  n_dims * (n_named + rank_bound) + 4.0 * n_dims * n_dims +
                                  6.0 * rank_bound * rank_bound + 8.0 * std::max(n_units, n_dims)));
    }
    // Parallel deflation: every named axis's projection comes off the original data.
    const arma::mat deflated = data - (data * named_axes) * named_axes.t();
    // Only the axes with variance are used as they are; the thin decomposition has all
    // of them (at most min(n, p)).
    arma::mat V;
    arma::vec lambda;
    detail::leading_axes(deflated, V, lambda);

    RotationResult result;
    result.rotation.zeros(p, p);
    result.eigenvalues.zeros(p);
    // More named axes than dimensions: the range check refuses column k - 1.
    result.rotation.cols(0, k - 1) = named_axes;
    if (k < p) {
        // The threshold follows the data's own scale as well as the deflated data's: when the
        // named axes span the whole row space, the deflated data is rounding residue, and its
        // largest "variance" must not make that residue count as variance.
        const double divisor = n > 1 ? static_cast<double>(n - 1) : 1.0;
        const double lambda_max = lambda.is_empty() ? 0.0 : lambda.max();
        const double scale = std::max(lambda_max, arma::dot(data, data) / divisor);
        const double threshold = null_space_ratio * scale;

        // The axes with clearly positive variance come first, unchanged and in order of
        // decreasing variance (they are orthogonal to each other; with orthonormal named
        // axes, to those too).
        arma::uword placed = 0;
        while (placed < lambda.n_elem && placed < p - k && lambda[placed] > threshold) ++placed;
        if (placed > 0) {
            result.rotation.cols(k, k + placed - 1) = V.head_cols(placed);
            result.eigenvalues.subvec(k, k + placed - 1) = lambda.head(placed);
        }

        // The rest is an orthonormal basis of what the named and placed axes leave
        // uncovered: the left singular vectors of their span beyond its rank. The data
        // have no variance there beyond rounding; each axis carries what little it has.
        const arma::uword missing = p - k - placed;
        if (missing > 0) {
            const arma::mat span = placed > 0 ? arma::join_rows(named_axes, V.head_cols(placed))
                                              : named_axes;
            arma::mat U, W;
            arma::vec sigma;
            if (!arma::svd(U, sigma, W, span, "dc"))
                detail::throw_runtime(op, "SVD of the named axes failed to converge");
            const double largest = sigma.is_empty() ? 0.0 : sigma.max();
            arma::uword rank = 0;
            while (rank < sigma.n_elem && sigma[rank] > span_rank_tol * largest) ++rank;
            // rank <= k + placed, so at least `missing` columns lie beyond it.
            const arma::mat rest = U.cols(rank, rank + missing - 1);
            result.rotation.cols(k + placed, p - 1) = rest;
            const arma::rowvec along = arma::sum(arma::square(deflated * rest), 0) / divisor;
            result.eigenvalues.subvec(k + placed, p - 1) = along.t();
        }
    }

    result.column_names = named_labels;
    for (arma::uword j = k; j < p; ++j) result.column_names.push_back("SVD" + std::to_string(j + 1));
    return result;
}

}  // namespace zu
