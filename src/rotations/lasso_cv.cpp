#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "errors.hpp"
#include "rotations/lasso.hpp"
#include "blas_memory.hpp"

namespace zu {

namespace {

constexpr double penalized_from = 1e-12;
constexpr arma::uword max_passes = 1000;

// 64-bit hash of a column's values, equal for columns that compare equal value by
// value (+0 and -0 alike). Each value's bits are first mixed so that values differing
// only in their high bits (0 and 1, say) still spread over the whole hash.
std::uint64_t column_hash(const double* values, arma::uword n) {
    constexpr std::uint64_t fnv_offset = 14695981039346656037ULL;
    constexpr std::uint64_t fnv_prime = 1099511628211ULL;
    std::uint64_t h = fnv_offset;
    for (arma::uword i = 0; i < n; ++i) {
        const double v = values[i] == 0.0 ? 0.0 : values[i];
        std::uint64_t x;
        std::memcpy(&x, &v, sizeof x);
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 32;
        h = (h ^ x) * fnv_prime;
    }
    return h;
}

bool columns_equal(const double* a, const double* b, arma::uword n) {
    for (arma::uword i = 0; i < n; ++i)
        if (!(a[i] == b[i])) return false;  // NaN never equals anything
    return true;
}

bool column_constant(const double* values, arma::uword n) {
    for (arma::uword i = 1; i < n; ++i)
        if (!(values[i] == values[0])) return false;
    return true;
}

// Columns that add nothing to the fit are dropped: constant ones (the centring takes
// them out) and exact copies of a column already kept. Target columns are walked
// first so that a target column survives a duplicate covariate.
arma::uvec screen_columns(const arma::mat& M, const arma::vec& pf_mask) {
    const arma::uword n = M.n_rows, c = M.n_cols;
    std::vector<arma::uword> order(c);
    std::iota(order.begin(), order.end(), arma::uword(0));
    std::stable_sort(order.begin(), order.end(), [&pf_mask](arma::uword a, arma::uword b) {
        return pf_mask(a) < pf_mask(b);
    });
    std::unordered_map<std::uint64_t, std::vector<arma::uword>> buckets;
    std::vector<arma::uword> kept;
    for (const arma::uword j : order) {
        const double* col = M.colptr(j);
        if (column_constant(col, n)) continue;
        std::vector<arma::uword>& bucket = buckets[column_hash(col, n)];
        const bool duplicate = std::any_of(bucket.begin(), bucket.end(), [&](arma::uword k) {
            return columns_equal(col, M.colptr(k), n);
        });
        if (duplicate) continue;
        bucket.push_back(j);
        kept.push_back(j);
    }
    std::sort(kept.begin(), kept.end());
    return arma::uvec(kept);
}

// Rows of B with an entry other than 0 (NaN included).
arma::uvec nonzero_rows(const arma::mat& B) {
    std::vector<char> active(B.n_rows, 0);
    for (arma::uword k = 0; k < B.n_cols; ++k) {
        const double* col = B.colptr(k);
        for (arma::uword j = 0; j < B.n_rows; ++j)
            if (col[j] != 0.0) active[j] = 1;
    }
    std::vector<arma::uword> rows;
    for (arma::uword j = 0; j < B.n_rows; ++j)
        if (active[j]) rows.push_back(j);
    return arma::uvec(rows);
}

}  // namespace

LassoDesign build_lasso_design(const arma::mat& M, const arma::mat& Y, const arma::vec& pf_mask,
                               std::int32_t n_lambda, double lasso_eps, std::int32_t k_folds) {
    if (n_lambda < 0) detail::throw_invalid("lasso_cv_target_fit", "n_lambda must be >= 0");
    const arma::uword n = M.n_rows;
    const double n_obs = static_cast<double>(n);

    LassoDesign design;
    design.kept = screen_columns(M, pf_mask);
    if (design.kept.is_empty()) return design;
    {
        // Gram matrices of the kept columns (the design's, a fold's, the projected one
        // of the penalized columns and the solver's factor) and the standardized copies.
        const double m = static_cast<double>(design.kept.n_elem);
        detail::require_memory_with_blas("lasso_cv_target_fit",
                               sizeof(double) * (6.0 * m * m + 3.0 * n_obs * m));
    }

    design.raw = M.cols(design.kept);
    design.penalty = pf_mask.elem(design.kept);
    design.col_means = arma::mean(design.raw, 0);
    design.col_sds = arma::stddev(design.raw, 0, 0);
    design.col_sds.elem(arma::find(design.col_sds < 1e-12)).fill(1.0);
    design.z = design.raw;
    design.z.each_row() -= design.col_means;
    design.z.each_row() /= design.col_sds;
    design.y_centered = Y;
    design.y_centered.each_row() -= arma::mean(Y, 0);
    design.xty = design.z.t() * design.y_centered;

    // The smallest penalty at which every penalized coefficient is zero on all rows.
    for (arma::uword j = 0; j < design.kept.n_elem; ++j) {
        if (!(design.penalty[j] >= penalized_from)) continue;
        for (arma::uword k = 0; k < design.xty.n_cols; ++k)
            design.lambda_max = std::max(design.lambda_max, std::abs(design.xty(j, k)) / n_obs);
    }
    // Without a penalized column that correlates with the points no path is walked.
    if (n_lambda > 0 && design.lambda_max >= 1e-12) {
        // The path, the log-penalties it comes from and the two error curves.
        detail::require_memory_with_blas("lasso_cv_target_fit",
                               4.0 * sizeof(double) * static_cast<double>(n_lambda));
        design.lambdas = arma::exp(arma::linspace<arma::vec>(
            std::log(design.lambda_max), std::log(lasso_eps * design.lambda_max),
            static_cast<arma::uword>(n_lambda)));
    }

    std::vector<arma::uword> sparse, dense;
    for (arma::uword j = 0; j < design.kept.n_elem; ++j) {
        const double* col = design.raw.colptr(j);
        arma::uword nonzero = 0;
        for (arma::uword i = 0; i < n; ++i) nonzero += (col[i] != 0.0);
        (4 * nonzero > n ? dense : sparse).push_back(j);
    }
    design.sparse_cols = arma::uvec(sparse);
    design.dense_cols = arma::uvec(dense);
    design.gram = standardized_gram(design.raw, design.z, design.col_means, design.col_sds,
                                    design.sparse_cols, design.dense_cols,
                                    arma::regspace<arma::uvec>(0, 1, n - 1));

    // At least two folds, at most one per two rows; 64-bit so that no row count overflows.
    const std::int64_t half = static_cast<std::int64_t>(n / 2);
    design.n_folds = static_cast<arma::uword>(
        std::max<std::int64_t>(2, std::min<std::int64_t>(k_folds, half)));
    design.folds.set_size(n);
    for (arma::uword i = 0; i < n; ++i) design.folds[i] = i % design.n_folds;
    return design;
}

arma::vec lasso_cv_curve(const LassoDesign& design, arma::uword last, double tol) {
    const arma::uword n = design.z.n_rows, m = design.z.n_cols, p = design.y_centered.n_cols;
    const arma::uword q = arma::accu(design.penalty >= penalized_from);
    arma::vec mean_error(design.lambdas.n_elem, arma::fill::zeros);
    for (arma::uword fold = 0; fold < design.n_folds; ++fold) {
        const arma::uvec test = arma::find(design.folds == fold);
        const double n_train = static_cast<double>(n - test.n_elem);
        const double test_values = static_cast<double>(test.n_elem) * static_cast<double>(p);
        const arma::mat z_test = design.z.rows(test);
        const arma::mat y_test = design.y_centered.rows(test);

        // The training Gram is the full one less the held-out rows' share: one pass
        // over the test rows instead of the training rows.
        const arma::mat gram = design.gram - standardized_gram(design.raw, design.z,
                                                               design.col_means, design.col_sds,
                                                               design.sparse_cols,
                                                               design.dense_cols, test);
        const arma::mat xty = design.xty - z_test.t() * y_test;
        const LassoProblem problem = build_lasso_problem(gram, xty, design.penalty, n_train);
        arma::mat W(q, p, arma::fill::zeros);
        // An empty path has no first penalty: its lookup raises the bounds error.
        for (arma::uword l = 0; l <= last; ++l) {
            const arma::mat B = lasso_fit_at(problem, m, W, max_passes, design.lambdas(l), tol);
            const arma::uvec active = nonzero_rows(B);
            const arma::mat residual =
                active.is_empty() ? y_test : arma::mat(y_test - z_test.cols(active) * B.rows(active));
            mean_error(l) += arma::accu(arma::square(residual)) / test_values;
        }
    }
    return mean_error / static_cast<double>(design.n_folds);
}

arma::mat lasso_cv_target_fit(const arma::mat& M, const arma::mat& Y, const arma::uvec& target_cols,
                              const arma::vec& pf_mask, std::int32_t n_lambda, double lasso_eps,
                              std::int32_t k_folds) {
    const arma::uword n = M.n_rows, c = M.n_cols, p = Y.n_cols;
    const LassoDesign design = build_lasso_design(M, Y, pf_mask, n_lambda, lasso_eps, k_folds);
    if (design.kept.is_empty()) return arma::mat(n, p, arma::fill::zeros);

    const arma::uword m = design.kept.n_elem;
    const LassoProblem problem =
        build_lasso_problem(design.gram, design.xty, design.penalty, static_cast<double>(n));
    arma::mat B;
    if (design.lambda_max < 1e-12) {
        // No penalized column correlates with the points: every penalty of the path
        // keeps them at zero, and the fit is the least-squares fit of the target columns.
        B.zeros(m, p);
        B.rows(problem.unpen_idx) = problem.unpen_base;
    } else {
        const arma::uword last = design.lambdas.is_empty() ? 0 : design.lambdas.n_elem - 1;
        const arma::vec coarse_error = lasso_cv_curve(design, last, 1e-3);
        // The smallest penalty whose coarse error is within 5 % of the best.
        const double threshold = 1.05 * coarse_error.min();
        arma::uword chosen = 0;
        for (arma::uword l = 0; l < coarse_error.n_elem; ++l)
            if (coarse_error[l] <= threshold) chosen = l;
        const arma::vec fine_error = lasso_cv_curve(design, chosen, 1e-7);
        const arma::uword best = fine_error.head(chosen + 1).index_min();

        arma::mat W(problem.pen_idx.n_elem, p, arma::fill::zeros);
        for (arma::uword l = 0; l <= best; ++l)
            B = lasso_fit_at(problem, m, W, max_passes, design.lambdas(l), 1e-7);
    }

    // Back to the raw scale of the model columns; screened-out columns weigh nothing.
    B.each_col() /= design.col_sds.t();
    arma::mat full(c, p, arma::fill::zeros);
    full.rows(design.kept) = B;
    return M.cols(target_cols) * full.rows(target_cols);
}

}  // namespace zu
