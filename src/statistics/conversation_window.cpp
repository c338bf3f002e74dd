#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "errors.hpp"
#include "libtav/statistics.hpp"
#include "statistics/internal.hpp"
#include "blas_memory.hpp"
#include "statistics/window_choice.hpp"

namespace zu {

namespace {

constexpr const char* op = "conversation_window";

// Column means of a contiguous run of rows of a conversation, and the sum over the
// block of the squared deviations from them. Each column's run is one contiguous
// stretch of memory, so it is read in place as a column view; nothing is copied.
double block_moments(const arma::mat& conversation, arma::uword first, arma::uword h,
                     arma::rowvec& means) {
    means.set_size(conversation.n_cols);
    double squares = 0.0;
    for (arma::uword c = 0; c < conversation.n_cols; ++c) {
        const arma::subview_col<double> run = conversation.col(c).rows(first, first + h - 1);
        means[c] = arma::mean(run);
        squares += arma::accu(arma::square(run - means[c]));
    }
    return squares;
}

// earlier.t() * later for two row blocks of the same conversation, each h rows. BLAS
// reads the blocks in place, with the conversation's row count as leading dimension,
// where a product of the library's row views would copy both blocks first.
arma::mat lagged_product(const arma::mat& conversation, const arma::subview<double>& earlier,
                         const arma::subview<double>& later) {
    const arma::uword h = earlier.n_rows, q = conversation.n_cols;
    const arma::uword ld = conversation.n_rows;
    if (ld > ARMA_MAX_BLAS_INT || q > ARMA_MAX_BLAS_INT)
        return earlier.t() * later;  // the library's own product checks such sizes
    arma::mat product(q, q, arma::fill::zeros);
    if (q == 0 || h == 0) return product;
    const arma::blas_int m = static_cast<arma::blas_int>(q), k = static_cast<arma::blas_int>(h),
                         lda = static_cast<arma::blas_int>(ld);
    const double one = 1.0, zero = 0.0;
    arma::blas::gemm<double>("T", "N", &m, &m, &k, &one, earlier.colptr(0), &lda,
                             later.colptr(0), &lda, &zero, product.memptr(), &m);
    return product;
}

// sign(e) * sqrt(|e|), with a zero (and a NaN) sign for anything neither positive nor
// negative, so that a NaN stays NaN.
double signed_root(double e) {
    const double s = e > 0.0 ? 1.0 : (e < 0.0 ? -1.0 : 0.0);
    return s * std::sqrt(std::abs(e));
}

}  // namespace

void choose_window(WindowResult& result) {
    result.peak_lag = 0;
    result.window_size = 1;
    // The peak: the largest positive finite value after lag 0, the earliest on a tie.
    const arma::vec& v = result.frob_unbiased_signed;
    const arma::uword n_lags = v.n_elem;
    double peak = 0.0;
    for (arma::uword l = 1; l < n_lags; ++l)
        if (std::isfinite(v[l]) && v[l] > peak) {
            peak = v[l];
            result.peak_lag = static_cast<std::int32_t>(l);
        }
    if (result.peak_lag == 0) return;

    // The window: the first lag from the peak on where the value has fallen to half the
    // peak (a NaN never has); failing that, the last lag with a finite value.
    const arma::uword from = static_cast<arma::uword>(result.peak_lag);
    for (arma::uword l = from; l < n_lags; ++l)
        if (v[l] / peak <= 0.5) {
            result.window_size = static_cast<std::int32_t>(l);
            return;
        }
    for (arma::uword l = n_lags; l-- > from;)
        if (std::isfinite(v[l])) {
            result.window_size = static_cast<std::int32_t>(l);
            return;
        }
}

void lag_statistics(const std::vector<arma::mat>& conversations, arma::uword p, std::int32_t lag,
                    std::int32_t min_overlap, WindowResult& result) {
    arma::mat acc(p, p, arma::fill::zeros);
    double bias = 0.0, total = 0.0;
    arma::rowvec mean_later, mean_earlier;
    const arma::uword l = static_cast<arma::uword>(lag);
    for (const arma::mat& conversation : conversations) {
        const arma::uword n = conversation.n_rows;
        const std::int64_t h = static_cast<std::int64_t>(n) - lag;
        if (h < min_overlap) continue;
        // The later lines and the earlier lines they answer. The library refuses a
        // block that is empty or reversed (a conversation no longer than the lag).
        const arma::subview<double> later = conversation.rows(l, n - 1);
        const arma::subview<double> earlier = conversation.rows(0, n - 1 - l);
        const double hd = static_cast<double>(h);
        const double var_later = block_moments(conversation, l, later.n_rows, mean_later) / (hd - 1.0);
        const double var_earlier =
            block_moments(conversation, 0, earlier.n_rows, mean_earlier) / (hd - 1.0);
        // Lagged cross-covariance with divisor h, pooled with weight h.
        const arma::mat cross =
            lagged_product(conversation, earlier, later) / hd - mean_earlier.t() * mean_later;
        acc += hd * cross;
        bias += hd * var_later * var_earlier;
        total += hd;
    }
    if (!(total > 0.0)) return;
    const double f2 = arma::accu(arma::square(acc / total));
    const double e = f2 - bias / (total * total);
    // Checked element access: the result's vectors come from the caller.
    result.frob(l) = std::sqrt(f2);
    result.frob_sq_unbiased(l) = e;
    result.frob_unbiased_signed(l) = signed_root(e);
    result.total_weight(l) = total;
}

WindowResult conversation_window(const std::vector<arma::mat>& conversations,
                                 std::int32_t max_window, std::int32_t min_overlap) {
    if (min_overlap < 2)
        detail::throw_invalid(op, "min_overlap must be at least 2, got " +
                                      std::to_string(min_overlap) +
                                      " (the variances of a lag need two line pairs per conversation)");
    // The columns are the same variables in every conversation; a conversation without
    // columns carries none and is left out of the comparison.
    const auto reference = std::find_if(conversations.begin(), conversations.end(),
                                        [](const arma::mat& c) { return c.n_cols > 0; });
    for (auto it = reference; it != conversations.end(); ++it)
        if (it->n_cols > 0 && it->n_cols != reference->n_cols)
            detail::throw_invalid(
                op, "conversations[" + std::to_string(it - conversations.begin()) + "] has " +
                        std::to_string(it->n_cols) + " columns but conversations[" +
                        std::to_string(reference - conversations.begin()) + "] has " +
                        std::to_string(reference->n_cols) +
                        "; give every conversation the same columns");

    const std::int32_t last = std::max<std::int32_t>(0, max_window);
    const arma::uword n_lags = static_cast<arma::uword>(last) + 1;
    // Five vectors of one double per lag (up to 80 GiB for the largest max_window), and
    // the caller's copies of them; per lag, a handful of p x p matrices, where p can be
    // large for conversations of few lines.
    const double p_cols = reference == conversations.end() ? 0.0 : double(reference->n_cols);
    detail::require_memory_with_blas(op, sizeof(double) * (10.0 * static_cast<double>(n_lags) +
                                                 6.0 * p_cols * p_cols));
    WindowResult result;
    result.lag = arma::regspace<arma::vec>(0.0, static_cast<double>(last));
    result.frob.set_size(n_lags);
    result.frob.fill(arma::datum::nan);
    result.frob_sq_unbiased = result.frob;
    result.frob_unbiased_signed = result.frob;
    result.total_weight.zeros(n_lags);
    if (reference == conversations.end()) return result;

    const arma::uword p = reference->n_cols;
    // A conversation of n lines takes part in the lags up to n - min_overlap; the lags
    // after the reach of the longest have nothing to pool and keep their empty entries.
    std::int64_t reach = -1;
    for (const arma::mat& conversation : conversations)
        reach = std::max(reach, static_cast<std::int64_t>(conversation.n_rows) - min_overlap);
    // A 64-bit counter: the last lag may be the largest 32-bit int.
    for (std::int64_t lag = 0; lag <= std::min<std::int64_t>(last, reach); ++lag)
        lag_statistics(conversations, p, static_cast<std::int32_t>(lag), min_overlap, result);

    choose_window(result);
    return result;
}

}  // namespace zu
