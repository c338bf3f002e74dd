#include <algorithm>
#include <cstdint>
#include <string>

#include "errors.hpp"
#include "blas_memory.hpp"
#include "rotations/svd_memory.hpp"
#include "libtav/rotations.hpp"

namespace zu {

namespace {

// LAPACK here counts in 32-bit ints; the divide-and-conquer SVD needs about
// 4 min(n, p)^2 + 6 min(n, p) + max(n, p) doubles of workspace, and a count beyond
// that range would overflow before LAPACK could refuse it.
void check_workspace(arma::uword n, arma::uword p) {
    const double lo = static_cast<double>(std::min(n, p));
    const double hi = static_cast<double>(std::max(n, p));
    const double need = std::max(3 * lo * lo + std::max(hi, 4 * lo * lo + 4 * lo),
                                 4 * lo * lo + 6 * lo + hi);
    if (need > static_cast<double>(INT32_MAX))
        detail::throw_invalid("tav_svd", "a " + std::to_string(n) + " x " + std::to_string(p) +
                                             " matrix is too large for the SVD routine");
}

}  // namespace

double detail::svd_peak_bytes(arma::uword n, arma::uword p) {
    // The routine's copy of the input, U (n x p thin, n x n full), V and its transposed
    // form, the caller's copy of the rotation, and the workspace.
    const double nd = static_cast<double>(n), pd = static_cast<double>(p);
    const double lo = std::min(nd, pd), hi = std::max(nd, pd);
    return sizeof(double) * (nd * pd + nd * lo + 3.0 * pd * pd + 5.0 * lo * lo + 8.0 * hi);
}

void detail::leading_axes(const arma::mat& points, arma::mat& axes, arma::vec& eigenvalues) {
    if (!points.is_finite())
        detail::throw_invalid("tav_svd", "input matrix must not contain NaN or Inf");
    const arma::uword n = points.n_rows, p = points.n_cols;
    check_workspace(n, p);
    detail::require_memory_with_blas("tav_svd", detail::svd_peak_bytes(n, std::min(n, p)) +
                                                    sizeof(double) * double(n) * double(p));
    arma::mat U;
    arma::vec s;
    if (!arma::svd_econ(U, s, axes, points, "both", "dc"))
        detail::throw_runtime("tav_svd", "SVD failed to converge");
    const double divisor = n > 1 ? static_cast<double>(n - 1) : 1.0;
    eigenvalues = (s % s) / divisor;
}

RotationResult tav_svd(const arma::mat& points) {
    if (!points.is_finite())
        detail::throw_invalid("tav_svd", "input matrix must not contain NaN or Inf");
    const arma::uword n = points.n_rows, p = points.n_cols;
    check_workspace(n, p);
    detail::require_memory_with_blas("tav_svd", detail::svd_peak_bytes(n, p));

    arma::mat U, V;
    arma::vec s;
    // With more units than dimensions the thin decomposition gives the same p x p V
    // from the same routine without forming the n x n U that is thrown away.
    const bool ok = n > p ? arma::svd_econ(U, s, V, points, "both", "dc")
                          : arma::svd(U, s, V, points, "dc");
    if (!ok) detail::throw_runtime("tav_svd", "SVD failed to converge");

    const double divisor = n > 1 ? static_cast<double>(n - 1) : 1.0;
    RotationResult result;
    result.eigenvalues.zeros(p);
    const arma::uword m = std::min<arma::uword>(s.n_elem, p);
    if (m > 0) result.eigenvalues.head(m) = (s.head(m) % s.head(m)) / divisor;
    result.column_names.reserve(p);
    for (arma::uword i = 0; i < p; ++i) result.column_names.push_back("SVD" + std::to_string(i + 1));
    result.rotation = std::move(V);
    return result;
}

RotationResult tav_svd_thin(const arma::mat& points) {
    if (!points.is_finite())
        detail::throw_invalid("tav_svd_thin", "input matrix must not contain NaN or Inf");
    const arma::uword n = points.n_rows, p = points.n_cols;
    check_workspace(n, p);
    // The routine's copy of the input, U and V (n x r and p x r, and V's transposed
    // form), the caller's copy of the axes, and the workspace.
    const double nd = static_cast<double>(n), pd = static_cast<double>(p);
    const double lo = std::min(nd, pd), hi = std::max(nd, pd);
    detail::require_memory_with_blas(
        "tav_svd_thin", sizeof(double) * (nd * pd + nd * lo + 3.0 * pd * lo + 5.0 * lo * lo + 8.0 * hi));
    RotationResult result;
    if (n == 0 || p == 0) {
        result.rotation.set_size(p, 0);
        return result;
    }
    arma::mat U;
    arma::vec s;
    if (!arma::svd_econ(U, s, result.rotation, points, "both", "dc"))
        detail::throw_runtime("tav_svd_thin", "SVD failed to converge");
    const double divisor = n > 1 ? static_cast<double>(n - 1) : 1.0;
    result.eigenvalues = (s % s) / divisor;
    result.column_names.reserve(s.n_elem);
    for (arma::uword i = 0; i < s.n_elem; ++i)
        result.column_names.push_back("SVD" + std::to_string(i + 1));
    return result;
}

}  // namespace zu
