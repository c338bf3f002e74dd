/*
 * Solves lasso regressions for several responses from cross-products alone, so the descent never
 * touches the data rows. build_lasso_problem takes a Gram matrix, such as standardized_gram forms,
 * and eliminates the unpenalized columns through solve_psd_pivoted, leaving a smaller problem in
 * the penalized ones. lasso_fit_at then runs lasso_coordinate_descent per response at one lambda
 * and recovers the unpenalized coefficients from the result. The problem does not depend on
 * lambda, so one build serves many lasso_fit_at calls.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "errors.hpp"
#include "rotations/lasso.hpp"

namespace zu {

namespace {

// A column counts as penalized from this factor on; the target columns carry 0.
constexpr double penalized_from = 1e-12;

}  // namespace

// Fills the Gram matrix in two passes: pairs of sparse columns from the raw values in P, and every
// pair with a dense column from the standardized values in Z. Both must describe the same
// standardization, that is Z = (P - mean) / sd, or the blocks disagree. A row listed twice in rows
// counts twice.
arma::mat standardized_gram(const arma::mat& P, const arma::mat& Z, const arma::rowvec& col_means,
                            const arma::rowvec& col_sds, const arma::uvec& sparse_cols,
                            const arma::uvec& dense_cols, const arma::uvec& rows) {
    const arma::uword m = P.n_cols;
    arma::mat G(m, m, arma::fill::zeros);

    if (!sparse_cols.is_empty()) {
        // Dummy-coded columns are mostly zero: summing raw products over the non-zero
        // entries of each row and centring afterwards costs per non-zero, not per row.
        arma::vec colsum(m, arma::fill::zeros);
        std::vector<arma::uword> idx;
        std::vector<double> val;
        idx.reserve(sparse_cols.n_elem);
        val.reserve(sparse_cols.n_elem);
        for (const arma::uword i : rows) {
            idx.clear();
            val.clear();
            for (const arma::uword l : sparse_cols) {
                const double v = P(i, l);
                if (v != 0.0) {  // NaN is kept, so that it reaches the Gram as it would densely
                    idx.push_back(l);
                    val.push_back(v);
                }
            }
            for (std::size_t a = 0; a < idx.size(); ++a) {
                colsum[idx[a]] += val[a];
                for (std::size_t b = 0; b < idx.size(); ++b) G(idx[a], idx[b]) += val[a] * val[b];
            }
        }
        const double n_rows = static_cast<double>(rows.n_elem);
        for (const arma::uword l : sparse_cols) {
            for (const arma::uword k : sparse_cols) {
                // Expands the sum of (x - mean_l)(y - mean_k) over the rows. All four terms stay
                // because col_means need not be the means of these rows. For one column with
                // values 1 and 0, mean 0.5 and sd 0.5: (1 - 0.5 - 0.5 + 2 * 0.25) / 0.25 = 2, the
                // same as 1 * 1 + (-1) * (-1).
                G(l, k) = (G(l, k) - col_means[k] * colsum[l] - col_means[l] * colsum[k] +
                           n_rows * col_means[l] * col_means[k]) /
                          (col_sds[l] * col_sds[k]);
            }
        }
    }

    if (!dense_cols.is_empty()) {
        const arma::mat z_rows = Z.rows(rows);
        // The product spans all m columns, so it also supplies the sparse-dense pairs that the
        // pass above left at zero; writing it to both columns and rows keeps G symmetric.
        const arma::mat dense_block = z_rows.t() * z_rows.cols(dense_cols);
        G.cols(dense_cols) = dense_block;
        G.rows(dense_cols) = dense_block.t();
    }
    return G;
}

// Solves A X = B by a Cholesky factorization that picks its own pivots and stops once the
// remaining diagonals are negligible against the largest original one. Indices never picked keep
// zero rows in X, so a singular A still gives a finite answer. With A all ones (2 x 2) and b = (2,
// 2), index 0 is picked, the other diagonal falls to 1 - 1 = 0, and x = (2, 0).
arma::mat solve_psd_pivoted(const arma::mat& A, const arma::mat& B, double tol) {
    const arma::uword size = A.n_rows;
    arma::mat X(size, B.n_cols, arma::fill::zeros);
    if (size == 0) return X;

    arma::vec remaining_diag = A.diag();
    const double largest_diag = remaining_diag.max();
    arma::mat L(size, size, arma::fill::zeros);
    std::vector<bool> taken(size, false);
    std::vector<arma::uword> pivot;
    arma::uword k = 0;
    while (k < size) {
        // The free index with the largest positive remaining diagonal, first on ties.
        bool found = false;
        arma::uword i = 0;
        for (arma::uword j = 0; j < size; ++j) {
            if (!taken[j] && remaining_diag[j] > 0.0 &&
                (!found || remaining_diag[j] > remaining_diag[i])) {
                i = j;
                found = true;
            }
        }
        if (!found || remaining_diag[i] <= tol * largest_diag) break;
        taken[i] = true;
        pivot.push_back(i);
        const double root = std::sqrt(remaining_diag[i]);
        for (arma::uword j = 0; j < size; ++j) {
            // Rows picked earlier keep their zero in this column, which is what makes the factor
            // gathered below lower triangular in pivot order.
            if (taken[j] && j != i) continue;
            double t = A(j, i);
            for (arma::uword h = 0; h < k; ++h) t -= L(j, h) * L(i, h);
            L(j, k) = (j == i) ? root : t / root;
        }
        for (arma::uword j = 0; j < size; ++j)
            if (!taken[j]) remaining_diag[j] -= L(j, k) * L(j, k);
        ++k;
    }

    if (!pivot.empty()) {
        const arma::uvec pivot_index(pivot);
        arma::mat factor(k, k);
        for (arma::uword a = 0; a < k; ++a)
            for (arma::uword c = 0; c < k; ++c) factor(a, c) = L(pivot_index[a], c);
        const arma::mat rhs = B.rows(pivot_index);
        arma::vec y(k), x(k);
        for (arma::uword c = 0; c < B.n_cols; ++c) {
            // factor y = b by forward, factor^T x = y by back substitution.
            for (arma::uword a = 0; a < k; ++a) {
                double t = rhs(a, c);
                for (arma::uword h = 0; h < a; ++h) t -= factor(a, h) * y[h];
                y[a] = t / factor(a, a);
            }
            for (arma::uword a = k; a-- > 0;) {
                double t = y[a];
                for (arma::uword h = a + 1; h < k; ++h) t -= factor(h, a) * x[h];
                x[a] = t / factor(a, a);
            }
            for (arma::uword a = 0; a < k; ++a) X(pivot_index[a], c) = x[a];
        }
    }
    return X;
}

// Minimizing over the unpenalized coefficients for fixed penalized ones w gives unpen_base -
// unpen_on_pen * w. Substituting that leaves a lasso in w alone, whose Gram and cross-products are
// the originals less the part the unpenalized columns explain. One solve with joined right-hand
// sides yields both pieces.
LassoProblem build_lasso_problem(const arma::mat& G, const arma::mat& XtY, const arma::vec& pf,
                                 double n_obs) {
    LassoProblem problem;
    problem.pen_idx = arma::find(pf >= penalized_from);
    problem.unpen_idx = arma::find(pf < penalized_from);
    problem.pf_pen = pf.elem(problem.pen_idx);
    problem.n_obs = n_obs;

    const arma::uvec& pen = problem.pen_idx;
    const arma::uvec& unpen = problem.unpen_idx;
    const arma::uword q = pen.n_elem, p = XtY.n_cols;

    if (!pen.is_empty() && !unpen.is_empty()) {
        const arma::mat gram_unpen_pen = G.submat(unpen, pen);
        const arma::mat sol = solve_psd_pivoted(
            G.submat(unpen, unpen), arma::join_rows(gram_unpen_pen, XtY.rows(unpen)), 1e-10);
        problem.unpen_on_pen = sol.head_cols(q);
        problem.unpen_base = sol.tail_cols(p);
        const arma::mat gram_projected =
            G.submat(pen, pen) - gram_unpen_pen.t() * problem.unpen_on_pen;
        // Rounding can leave the two triangles slightly different; averaging with the transpose
        // makes them equal again.
        problem.gram_pen = 0.5 * (gram_projected + gram_projected.t());
        problem.xty_pen = XtY.rows(pen) - gram_unpen_pen.t() * problem.unpen_base;
        // A column that the unpenalized ones explain (almost) entirely is frozen at 0.
        for (arma::uword k = 0; k < q; ++k) {
            if (problem.gram_pen(k, k) <= 1e-10 * G(pen[k], pen[k])) {
                problem.gram_pen.row(k).zeros();
                problem.gram_pen.col(k).zeros();
                // Without responses the cross-products have no row to view.
                if (p > 0) problem.xty_pen.row(k).zeros();
            }
        }
    } else if (pen.is_empty()) {
        problem.gram_pen.zeros(0, 0);
        problem.xty_pen.zeros(0, p);
        problem.unpen_on_pen.zeros(unpen.n_elem, 0);
        problem.unpen_base = solve_psd_pivoted(G.submat(unpen, unpen), XtY.rows(unpen), 1e-10);
    } else {
        problem.gram_pen = G.submat(pen, pen);
        problem.xty_pen = XtY.rows(pen);
        problem.unpen_on_pen.zeros(0, q);
        problem.unpen_base.zeros(0, p);
    }
    return problem;
}

// Minimizes w'Sw / (2 n_obs) - g'w / n_obs + lambda * sum(pf * |w|) one coefficient at a time,
// each update using the newest values of the others. An empty w0 starts from zero.
arma::vec lasso_coordinate_descent(const arma::mat& S, const arma::vec& g, const arma::vec& pf,
                                   const arma::vec& w0, arma::uword max_iter, double n_obs,
                                   double lambda, double tol) {
    const arma::uword q = S.n_cols;
    // The loops below index raw memory for speed, so the sizes are checked once here.
    if (S.n_rows != q || g.n_elem != q || pf.n_elem != q || (!w0.is_empty() && w0.n_elem != q))
        detail::throw_invalid("lasso_coordinate_descent",
                              "Gram, cross-products, penalty factors and warm start must agree in size");

    arma::vec beta = w0.is_empty() ? arma::vec(q, arma::fill::zeros) : w0;
    // From here on r equals g - S * beta; every change to beta must be matched in r, or later
    // updates work from stale gradients.
    arma::vec r = g;
    double* rp = r.memptr();
    double* bp = beta.memptr();
    for (arma::uword i = 0; i < q; ++i) {
        if (bp[i] != 0.0) {  // NaN included
            const double* si = S.colptr(i);
            for (arma::uword j = 0; j < q; ++j) rp[j] -= bp[i] * si[j];
        }
    }

    // Scaled diagonal and thresholds do not change between passes: computed once.
    arma::vec scaled_diag(q), threshold(q);
    std::vector<char> penalized(q);
    for (arma::uword i = 0; i < q; ++i) {
        scaled_diag[i] = S(i, i) / n_obs;
        penalized[i] = pf[i] >= penalized_from;
        threshold[i] = lambda * pf[i];
    }

    for (arma::uword pass = 0; pass < max_iter; ++pass) {
        double max_delta = 0.0;
        for (arma::uword i = 0; i < q; ++i) {
            const double d = scaled_diag[i];
            // A column with practically no variance left cannot be divided by d, so its
            // coefficient keeps its starting value.
            if (d < 1e-14) continue;
            const double* si = S.colptr(i);
            // Adding d * bp[i] takes the coefficient's own contribution back out of the residual.
            // With S(i, i) = 100, n_obs = 100, rp[i] = 50, a coefficient of 0 and a threshold of
            // 0.2, z is 0.5, shrinks to 0.3, and rp[i] drops to 20, so rp[i] / n_obs rests exactly
            // at the threshold.
            double z = rp[i] / n_obs + d * bp[i];
            if (penalized[i]) {
                const double t = threshold[i];
                z = z > t ? z - t : (z < -t ? z + t : 0.0);
            }
            const double updated = z / d;
            const double delta = updated - bp[i];
            if (delta != 0.0) {
                max_delta = std::max(max_delta, std::abs(delta));
                for (arma::uword j = 0; j < q; ++j) rp[j] -= si[j] * delta;
                bp[i] = updated;
            }
        }
        // tol is an absolute bound on the largest coefficient change in a pass. Reaching max_iter
        // first returns the current beta without any signal.
        if (max_delta < tol) break;
    }
    return beta;
}

// W is both input and output: it brings the warm starts, one row per penalized column and one
// column per response, and leaves with the solutions. Passing the same W on to a nearby lambda
// therefore shortens the next descent. The returned matrix has m rows in the original column
// order.
arma::mat lasso_fit_at(const LassoProblem& problem, arma::uword m, arma::mat& W,
                       arma::uword max_iter, double lambda, double tol) {
    const arma::uword p = problem.xty_pen.n_cols;
    // Without penalized columns there is nothing to descend on (and no column of the
    // empty W or cross-products to view).
    const bool penalized = !problem.pen_idx.is_empty();
    for (arma::uword k = 0; penalized && k < p; ++k) {
        W.col(k) = lasso_coordinate_descent(problem.gram_pen, problem.xty_pen.col(k), problem.pf_pen,
                                            W.col(k), max_iter, problem.n_obs, lambda, tol);
    }
    arma::mat B(m, p, arma::fill::zeros);
    if (penalized) B.rows(problem.pen_idx) = W;
    if (!problem.unpen_idx.is_empty()) {
        if (problem.pen_idx.is_empty())
            B.rows(problem.unpen_idx) = problem.unpen_base;
        else
            B.rows(problem.unpen_idx) = problem.unpen_base - problem.unpen_on_pen * W;
    }
    return B;
}

}  // namespace zu
