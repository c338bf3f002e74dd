/*
 * Builds a full rotation whose leading axes span given directions and whose remaining axes come
 * from an SVD of what is left. orthogonal_svd completes the weights to an orthonormal basis by QR,
 * runs tav_svd on the data projected onto the complement, and maps those axes back. deflate
 * removes a single direction from the data.
 */
#include <string>

#include "errors.hpp"
#include "blas_memory.hpp"
#include "rotations/svd_memory.hpp"
#include "named_axes.hpp"
#include "libtav/rotations.hpp"

namespace zu {

// The axis must have unit length for its component to vanish entirely: the row (3, 4) with axis
// (1, 0) becomes (0, 4).
arma::mat deflate(const arma::mat& data, const arma::vec& axis) {
    detail::require_memory_with_blas("deflate", 0.0);
    return data - data * axis * axis.t();
}

RotationResult orthogonal_svd(const arma::mat& data, const arma::mat& weights,
                              const std::vector<std::string>& named_labels) {
    const char* op = "orthogonal_svd";
    detail::check_named_axes(op, data, weights, "weights", named_labels);
    if (weights.n_cols == 0) return tav_svd(data);

    const arma::uword p = weights.n_rows, k = weights.n_cols;
    // Q, R, the complement and the rotation built from it, the projected data and its SVD.
    const double n_dims = static_cast<double>(p), n_named = static_cast<double>(k);
    detail::require_memory_with_blas(op, sizeof(double) * (4.0 * n_dims * n_dims + n_dims * n_named +
                                                 static_cast<double>(data.n_rows) * n_dims) +
                                   detail::svd_peak_bytes(data.n_rows, k < p ? p - k : 0));
    arma::mat Q, R;
    if (!arma::qr(Q, R, weights)) detail::throw_runtime(op, "QR decomposition failed");

    RotationResult result;
    result.rotation.zeros(p, p);
    // The first k entries stay 0, since no variance is computed for the named axes.
    result.eigenvalues.zeros(p);
    // More named axes than dimensions: Q has no column k - 1 and the range check refuses.
    result.rotation.cols(0, k - 1) = Q.cols(0, k - 1);
    if (k < p) {
        const arma::mat complement = Q.cols(k, p - 1);
        const RotationResult rest = tav_svd(data * complement);
        result.rotation.cols(k, p - 1) = complement * rest.rotation;
        result.eigenvalues.subvec(k, p - 1) = rest.eigenvalues;
    }

    result.column_names = named_labels;
    // Numbering continues from the axis position: one named axis in three dimensions is followed
    // by SVD2 and SVD3.
    for (arma::uword j = k; j < p; ++j) result.column_names.push_back("SVD" + std::to_string(j + 1));
    return result;
}

}  // namespace zu
