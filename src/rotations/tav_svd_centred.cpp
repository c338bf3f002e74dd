#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "errors.hpp"
#include "blas_memory.hpp"
#include "rotations/svd_memory.hpp"
#include "libtav/rotations.hpp"

namespace zu {

namespace {

constexpr const char* op = "tav_svd_centred";

// Rows of centred units decomposed at a time (more for wide data, so that the R carried
// from block to block never outweighs a block).
arma::uword block_rows(arma::uword p) { return std::max<arma::uword>(4096, p); }

// The R of a QR decomposition of the centred rows (units.col(i) - means)^T, i = 0..n-1,
// a min(n, p) x p upper-trapezoidal matrix: each step decomposes the R so far stacked on
// the next block of centred rows, so that only one block is ever in row layout. The R of
// the stack is the R of all rows taken so far (up to the signs of its rows, which the
// singular values and right singular vectors do not see).
arma::mat centred_r(const arma::mat& units, const arma::vec& means) {
    const arma::uword p = units.n_rows, n = units.n_cols, block = block_rows(p);
    arma::mat r(0, p);
    arma::mat stack;
    std::vector<double> tau(p);
    std::vector<double> work;
    for (arma::uword start = 0; start < n; start += block) {
        const arma::uword end = std::min(n, start + block), taken = r.n_rows;
        stack.set_size(taken + end - start, p);
        if (taken > 0) stack.head_rows(taken) = r;
        arma::mat rows = units.cols(start, end - 1);
        rows.each_col() -= means;
        stack.tail_rows(end - start) = rows.t();
        arma::blas_int m = static_cast<arma::blas_int>(stack.n_rows);
        arma::blas_int cols = static_cast<arma::blas_int>(p), info = 0, lwork = -1;
        double query = 0.0;
        arma::lapack::geqrf(&m, &cols, stack.memptr(), &m, tau.data(), &query, &lwork, &info);
        lwork = std::max<arma::blas_int>(static_cast<arma::blas_int>(query), cols);
        if (work.size() < static_cast<std::size_t>(lwork)) work.resize(lwork);
        arma::lapack::geqrf(&m, &cols, stack.memptr(), &m, tau.data(), work.data(), &lwork, &info);
        if (info != 0) detail::throw_runtime(op, "the QR decomposition failed");
        r = stack.head_rows(std::min(stack.n_rows, p));
        // Below the diagonal the routine keeps its reflectors, not R.
        for (arma::uword j = 0; j + 1 < r.n_rows && j < p; ++j)
            r.col(j).tail(r.n_rows - j - 1).zeros();
    }
    return r;
}

}  // namespace

RotationResult tav_svd_centred(const arma::mat& units, const arma::vec& means) {
    const arma::uword p = units.n_rows, n = units.n_cols;
    if (means.n_elem != p)
        detail::throw_invalid(op, "means has " + std::to_string(means.n_elem) +
                                      " values, the units " + std::to_string(p) + " columns");
    if (n <= p)
        detail::throw_invalid(op, "the centred decomposition needs more units than columns (" +
                                      std::to_string(n) + " units, " + std::to_string(p) +
                                      " columns); use tav_svd_thin");
    if (!units.is_finite() || !means.is_finite())
        detail::throw_invalid(op, "input matrix must not contain NaN or Inf");
    const arma::uword block = block_rows(p);
    // The 32-bit counts LAPACK reads: the stack's rows and its element count.
    if (static_cast<double>(block + p) * static_cast<double>(p) > static_cast<double>(INT32_MAX))
        detail::throw_invalid(op, "a matrix of " + std::to_string(p) +
                                      " columns is too large for the QR routine");
    // The stack and its block, the R carried, and the SVD of R.
    const double pd = static_cast<double>(p);
    detail::require_memory_with_blas(
        op, sizeof(double) * (2.0 * (static_cast<double>(block) + pd) * pd + pd * pd) +
                detail::svd_peak_bytes(p, p));

    const arma::mat r = centred_r(units, means);
    arma::mat u, v;
    arma::vec s;
    if (!arma::svd(u, s, v, r, "dc")) detail::throw_runtime(op, "SVD failed to converge");
    RotationResult result;
    result.eigenvalues.zeros(p);
    const arma::uword m = std::min<arma::uword>(s.n_elem, p);
    const double divisor = static_cast<double>(n - 1);
    if (m > 0) result.eigenvalues.head(m) = (s.head(m) % s.head(m)) / divisor;
    result.column_names.reserve(p);
    for (arma::uword i = 0; i < p; ++i) result.column_names.push_back("SVD" + std::to_string(i + 1));
    result.rotation = std::move(v);
    return result;
}

}  // namespace zu
