// The Lasso kernel and the direction finder of the generalized means rotation, checked
// against facts that do not depend on how they are computed: least squares, the
// optimality conditions of the Lasso, the plain Gram product.
#include <gtest/gtest.h>

#include <armadillo>
#include <stdexcept>
#include <string>

#include "rotations/lasso.hpp"
#include "rotations/gmr.hpp"

namespace {

using arma::mat;
using arma::uvec;
using arma::vec;

// A standardized design the way the cross-validation builds it.
mat standardize(const mat& raw) {
    mat z = raw;
    z.each_row() -= arma::mean(raw, 0);
    // Norm type 0 divides by n - 1, so the squares of a column sum to n - 1 and not n: with 60
    // rows, z_j^T z_j / n is 59/60. A constant column would turn into 0/0 = NaN, so every column
    // passed in has to vary.
    z.each_row() /= arma::stddev(raw, 0, 0);
    return z;
}

// Taking out the column means does the work of an intercept, which the regressions below do not
// have.
mat centered(const mat& y) {
    mat c = y;
    c.each_row() -= arma::mean(y, 0);
    return c;
}

// Reseeding inside the constructor gives every fixture of one size the same data, whatever ran
// before it. With more rows than columns the random design has full rank, so least squares has a
// single answer to compare with.
struct Fixture {
    mat z;
    mat y;
    explicit Fixture(arma::uword n = 60, arma::uword m = 4, arma::uword p = 3) {
        arma::arma_rng::set_seed(7);
        z = standardize(mat(n, m, arma::fill::randn));
        y = centered(z * mat(m, p, arma::fill::randn) + 0.3 * mat(n, p, arma::fill::randn));
    }
};

// Returns an empty string when nothing is thrown, so a comparison with an expected message fails
// instead of passing by accident. Only exceptions derived from std::exception are caught.
template <typename F>
std::string message_of(F f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// ---------------------------------------------------------------- solve_psd_pivoted

TEST(SolvePsdPivoted, FullRankSystemMatchesDirectSolve) {
    arma::arma_rng::set_seed(1);
    const mat X(20, 5, arma::fill::randn);
    const mat A = X.t() * X;
    const mat B(5, 3, arma::fill::randn);
    EXPECT_LT(arma::abs(arma::solve(A, B) - zu::solve_psd_pivoted(A, B, 1e-10)).max(), 1e-10);
}

TEST(SolvePsdPivoted, DependentColumnGetsZeroRowAndSystemStillHolds) {
    arma::arma_rng::set_seed(2);
    mat X(30, 3, arma::fill::randn);
    X.col(2) = X.col(0);  // equal diagonal: the first of the two is kept
    const mat A = X.t() * X;
    const mat B = A * mat(3, 2, arma::fill::randn);  // right-hand side in A's range
    // A singular system has many solutions, so the checks are on the residual and on the dropped
    // row, not on the coefficients used to build B. The dropped row must be exactly zero, not just
    // small.
    const mat sol = zu::solve_psd_pivoted(A, B, 1e-10);
    EXPECT_TRUE(arma::all(sol.row(2) == 0.0));
    EXPECT_LT(arma::abs(A * sol - B).max(), 1e-9);
}

TEST(SolvePsdPivoted, EmptyAndZeroSystemsGiveZeros) {
    // Even with no unknowns the result keeps one column per right-hand side.
    EXPECT_EQ(zu::solve_psd_pivoted(mat(0, 0), mat(0, 2), 1e-10).n_cols, 2u);
    // A right-hand side of ones is out of reach of a zero matrix; the answer is still zeros, not
    // an error or an infinity.
    const mat sol = zu::solve_psd_pivoted(mat(2, 2, arma::fill::zeros), mat(2, 1, arma::fill::ones), 1e-10);
    EXPECT_TRUE(arma::all(arma::vectorise(sol) == 0.0));
}

// ---------------------------------------------------------------- path solver

// Ordinary least squares on the standardized columns, whichever of them is penalized.
TEST(LassoPath, ZeroPenaltyOnFullRankDesignIsLeastSquares) {
    const Fixture f;
    const mat ols = arma::solve(f.z, f.y);
    // The three patterns cover one unpenalized column, none at all, and a single penalized column
    // in the middle, so the columns have to come back in their original order.
    for (const vec& pf : {vec{0, 1, 1, 1}, vec{1, 1, 1, 1}, vec{0, 0, 1, 0}}) {
        const zu::LassoProblem problem =
            zu::build_lasso_problem(f.z.t() * f.z, f.z.t() * f.y, pf, f.z.n_rows);
        // The start has one row per penalized column and one column per response: 3 x 3, 4 x 3 and
        // 1 x 3 for the three patterns.
        mat W(problem.pen_idx.n_elem, f.y.n_cols, arma::fill::zeros);
        // With penalty 0 the solver must reach the least-squares solution itself; the tight 1e-13
        // threshold keeps the stopping error well under the 1e-8 allowed below.
        const mat B = zu::lasso_fit_at(problem, 4, W, 10000, 0.0, 1e-13);
        EXPECT_LT(arma::abs(B - ols).max(), 1e-8) << pf.t();
    }
}

TEST(LassoPath, PenaltyAboveLambdaMaxGivesZerosInOnePass) {
    const Fixture f;
    const mat xty = f.z.t() * f.y;
    // With all coefficients at zero the residual is y, so this is the largest |z_j^T r / n| over
    // all columns and responses. No coefficient can leave zero while the penalty is at or above
    // it.
    const double lambda_max = arma::abs(xty).max() / f.z.n_rows;
    const zu::LassoProblem problem =
        zu::build_lasso_problem(f.z.t() * f.z, xty, vec(4, arma::fill::ones), f.z.n_rows);
    mat W(4, 3, arma::fill::zeros);
    // One pass is all that a zero start needs when nothing moves.
    const mat B = zu::lasso_fit_at(problem, 4, W, 1, lambda_max * 1.0001, 1e-7);
    EXPECT_TRUE(arma::all(arma::vectorise(B) == 0.0));
    // Just below lambda_max the most correlated column enters.
    mat W2(4, 3, arma::fill::zeros);
    EXPECT_GT(arma::abs(zu::lasso_fit_at(problem, 4, W2, 1000, lambda_max * 0.99, 1e-7)).max(), 0.0);
}

// At a penalty between 0 and lambda_max the solution satisfies the Lasso's optimality
// conditions: z_j^T r / n = lambda * sign(b_j) where b_j != 0, |z_j^T r / n| <= lambda else.
TEST(LassoPath, SolutionSatisfiesOptimalityConditions) {
    const Fixture f(80, 6, 2);
    const vec pf{0, 1, 1, 1, 1, 1};
    const double n = f.z.n_rows, lambda = 0.05;
    const zu::LassoProblem problem = zu::build_lasso_problem(f.z.t() * f.z, f.z.t() * f.y, pf, n);
    mat W(5, 2, arma::fill::zeros);
    // The start has five rows because column 0 is unpenalized, while the fit has all six. The
    // threshold is far below the 1e-9 to which the conditions are checked.
    const mat B = zu::lasso_fit_at(problem, 6, W, 10000, lambda, 1e-12);
    const mat grad = f.z.t() * (f.y - f.z * B) / n;
    for (arma::uword k = 0; k < 2; ++k) {
        EXPECT_NEAR(grad(0, k), 0.0, 1e-9);  // the unpenalized column is a plain regressor
        for (arma::uword j = 1; j < 6; ++j) {
            // Soft-thresholding leaves inactive coefficients at exactly 0, so an exact comparison
            // picks the right condition.
            if (B(j, k) != 0.0)
                EXPECT_NEAR(grad(j, k), lambda * (B(j, k) > 0 ? 1.0 : -1.0), 1e-9);
            else
                EXPECT_LE(std::abs(grad(j, k)), lambda + 1e-9);
        }
    }
}

TEST(LassoPath, PenalizedCopyOfUnpenalizedColumnIsFrozenAtZero) {
    Fixture f(50, 3, 2);
    f.z.col(2) = f.z.col(0);
    const zu::LassoProblem problem =
        zu::build_lasso_problem(f.z.t() * f.z, f.z.t() * f.y, vec{0, 1, 1}, f.z.n_rows);
    // Entry (1, 1) belongs to design column 2, the second penalized one. Nothing of it is left
    // once column 0 is accounted for, and the diagonal must be exactly 0 for the coordinate to
    // count as frozen.
    EXPECT_EQ(problem.gram_pen(1, 1), 0.0);
    mat W(2, 2, arma::fill::zeros);
    // The penalty is 0, so the zero row below comes from the frozen coordinate and its zero start,
    // not from shrinkage.
    const mat B = zu::lasso_fit_at(problem, 3, W, 10000, 0.0, 1e-13);
    EXPECT_TRUE(arma::all(B.row(2) == 0.0));
    const mat ols = arma::solve(f.z.cols(0, 1), f.y);
    EXPECT_LT(arma::abs(B.rows(0, 1) - ols).max(), 1e-8);
}

TEST(LassoPath, DependentUnpenalizedColumnsKeepFirstPivotAndFitLeastSquares) {
    Fixture f(40, 3, 2);
    f.z.col(1) = f.z.col(0);
    const zu::LassoProblem problem =
        zu::build_lasso_problem(f.z.t() * f.z, f.z.t() * f.y, vec{0, 0, 0}, f.z.n_rows);
    EXPECT_EQ(problem.gram_pen.n_elem, 0u);
    // No column is penalized, so the start has no rows but still two columns, one per response.
    // The penalty of 0.1 in the next call then has nothing to act on.
    mat W(0, 2);
    const mat B = zu::lasso_fit_at(problem, 3, W, 1000, 0.1, 1e-7);
    EXPECT_TRUE(arma::all(B.row(1) == 0.0));
    // Column 0 carries the whole effect of the equal pair, so the reference leaves column 1 out.
    const mat ols = arma::solve(f.z.cols(uvec{0, 2}), f.y);
    EXPECT_LT(arma::abs(B.rows(uvec{0, 2}) - ols).max(), 1e-9);
}

TEST(LassoPath, CoordinateWithVanishingDiagonalKeepsWarmStart) {
    // Were the second coordinate updated, it would be about (5/2 - 0.1) / (1e-20/2) = 4.8e20. It
    // has to be skipped and keep its starting 0.75.
    const mat S{{4.0, 0.0}, {0.0, 1e-20}};
    const vec beta = zu::lasso_coordinate_descent(S, vec{2.0, 5.0}, vec{1.0, 1.0}, vec{0.0, 0.75},
                                                  100, 2.0, 0.1, 1e-10);
    EXPECT_EQ(beta[1], 0.75);
    // Column 0 alone: soft-threshold of g/n = 1 by 0.1, divided by S/n = 2.
    EXPECT_NEAR(beta[0], 0.45, 1e-12);
}

// ---------------------------------------------------------------- standardized Gram

TEST(StandardizedGram, SparseAccumulationEqualsDenseProduct) {
    arma::arma_rng::set_seed(3);
    const arma::uword n = 40;
    mat raw(n, 5, arma::fill::zeros);
    raw.col(0) = vec(n, arma::fill::randn);
    for (arma::uword i = 0; i < n; ++i) {
        raw(i, 1 + i % 3) = 1.0;      // dummy coding of a three-level factor
        if (i % 7 == 0) raw(i, 4) = 2.5;
    }
    // Means and deviations come from all 40 rows, also when only some rows are summed below. In a
    // subset the standardized columns no longer sum to zero, so the centering terms do not cancel.
    const arma::rowvec means = arma::mean(raw, 0), sds = arma::stddev(raw, 0, 0);
    const mat z = standardize(raw);
    // Column 1 is mostly zeros too but is listed as dense, which exercises sparse-sparse,
    // sparse-dense and dense-dense blocks together.
    const uvec sparse{2, 4}, dense{0, 1, 3};
    // The second set is a subset out of order, as the result must not depend on rows being sorted
    // or contiguous.
    for (const uvec& rows : {uvec(arma::regspace<uvec>(0, 1, n - 1)), uvec{5, 1, 33, 7, 14, 2}}) {
        const mat expected = z.rows(rows).t() * z.rows(rows);
        const mat G = zu::standardized_gram(raw, z, means, sds, sparse, dense, rows);
        EXPECT_LT(arma::abs(G - expected).max(), 1e-12);
        // Every column takes the sparse route here, even column 0, which has no zeros to skip; the
        // result must hold anyway, within a slightly wider tolerance.
        const mat all_sparse =
            zu::standardized_gram(raw, z, means, sds, arma::regspace<uvec>(0, 1, 4), uvec(), rows);
        EXPECT_LT(arma::abs(all_sparse - expected).max(), 1e-11);
    }
}

// ---------------------------------------------------------------- design and cross-validation

TEST(LassoDesign, FoldsAreAssignedByPosition) {
    const mat M = arma::join_rows(vec{1, 2, 3, 5, 8, 13, 21}, vec{0, 1, 0, 1, 1, 0, 2});
    const mat Y = arma::linspace<vec>(0, 1, 7);
    // Five folds are requested but seven rows give three, and row i lands in fold i mod 3, so row
    // 3 is back in fold 0. Three rows give two folds, and requests of 1 or less are raised to two.
    const zu::LassoDesign seven = zu::build_lasso_design(M, Y, vec{0, 1}, 5, 0.01, 5);
    EXPECT_EQ(seven.n_folds, 3u);
    EXPECT_TRUE(arma::all(seven.folds == uvec{0, 1, 2, 0, 1, 2, 0}));
    const zu::LassoDesign three = zu::build_lasso_design(M.rows(0, 2), Y.rows(0, 2), vec{0, 1}, 5, 0.01, 5);
    EXPECT_EQ(three.n_folds, 2u);
    EXPECT_TRUE(arma::all(three.folds == uvec{0, 1, 0}));
    for (const int k : {0, 1, -4})
        EXPECT_EQ(zu::build_lasso_design(M, Y, vec{0, 1}, 5, 0.01, k).n_folds, 2u) << k;
}

TEST(LassoDesign, ScreeningDropsConstantAndDuplicateColumns) {
    arma::arma_rng::set_seed(4);
    const vec t(12, arma::fill::randn), c(12, arma::fill::randn);
    vec signed_zero = c;
    signed_zero[0] = 0.0;
    // The two zeros compare equal although their bits differ, so this column must count as a
    // duplicate of signed_zero.
    vec negative_zero = signed_zero;
    negative_zero[0] = -0.0;
    // target, covariate copy of target, constant, c, copy of c, +0 and -0 variants.
    const mat M = arma::join_rows(arma::join_rows(c, t, t, vec(12, arma::fill::value(3.0))),
                                  arma::join_rows(c, signed_zero, negative_zero));
    // The penalty factor 0 marks column 1, t, as the target; column 0 is c.
    const zu::LassoDesign d = zu::build_lasso_design(M, mat(t), vec{1, 0, 1, 1, 1, 1, 1}, 5, 0.01, 5);
    // The first of each set of equal columns stays: 2 repeats 1, 4 repeats 0, 6 repeats 5, and 3
    // is constant. Column 5 differs from c in one entry only and is kept.
    EXPECT_TRUE(arma::all(d.kept == uvec{0, 1, 5}));
    EXPECT_EQ(d.lambdas.n_elem, 5u);
    // The path runs downwards, from lambda_max to 0.01 times it, with both ends included.
    EXPECT_NEAR(d.lambdas[0], d.lambda_max, 1e-12 * d.lambda_max);
    EXPECT_NEAR(d.lambdas[4], 0.01 * d.lambda_max, 1e-12 * d.lambda_max);
}

// Every covariate screened out: the fit is the least-squares fit on the target.
TEST(LassoCvTargetFit, ScreenedOutCovariatesLeaveLeastSquaresFitOfTarget) {
    arma::arma_rng::set_seed(5);
    const vec t(30, arma::fill::randn);
    // The shift of 4 must not show in the result, since the slope comes from centered data.
    const mat Y = t * arma::rowvec{1.0, -2.0} + mat(30, 2, arma::fill::randn) + 4.0;
    const mat M = arma::join_rows(t, vec(30, arma::fill::ones), t);
    const mat A = zu::lasso_cv_target_fit(M, Y, uvec{0}, vec{0, 1, 1}, 50, 0.01, 5);
    const vec tc = t - arma::mean(t);
    const arma::rowvec slope = (tc.t() * centered(Y)) / arma::dot(tc, tc);
    // The slope is estimated on the centered target but multiplied by the raw one, and no
    // intercept is added.
    EXPECT_LT(arma::abs(A - t * slope).max(), 1e-12);
    // With n_lambda 0 no path is needed, so nothing fails.
    EXPECT_TRUE(arma::approx_equal(zu::lasso_cv_target_fit(M, Y, uvec{0}, vec{0, 1, 1}, 0, 0.01, 5), A,
                                   "absdiff", 0.0));
}

TEST(LassoCvTargetFit, EmptyScreeningGivesZeros) {
    // Both columns are constant, so even the target is screened out; the zeros must still have the
    // shape of Y.
    const mat M(6, 2, arma::fill::ones);
    const mat A = zu::lasso_cv_target_fit(M, mat(6, 3, arma::fill::randn), uvec{0}, vec{0, 1}, 50, 0.01, 5);
    EXPECT_EQ(A.n_rows, 6u);
    EXPECT_EQ(A.n_cols, 3u);
    EXPECT_TRUE(arma::all(arma::vectorise(A) == 0.0));
}

TEST(LassoCvTargetFit, TargetFitIsDeterministicAndVanishesWhereTargetIsZero) {
    arma::arma_rng::set_seed(6);
    const arma::uword n = 40;
    vec t(n, arma::fill::randn);
    t.rows(0, 4).zeros();
    const mat cov(n, 3, arma::fill::randn);
    const mat Y = t * arma::rowvec{1.0, 0.5} + cov.col(0) * arma::rowvec{2.0, 0.0} +
                  0.1 * mat(n, 2, arma::fill::randn);
    const mat M = arma::join_rows(t, cov);
    const mat A = zu::lasso_cv_target_fit(M, Y, uvec{0}, vec{0, 1, 1, 1}, 20, 0.01, 5);
    // The fit is the target times one slope per response, without an intercept, so rows with a
    // zero target are exactly 0 and the matrix has rank 1.
    EXPECT_TRUE(arma::all(arma::vectorise(A.rows(0, 4)) == 0.0));
    EXPECT_EQ(arma::rank(A), 1u);
    EXPECT_TRUE(arma::approx_equal(A, zu::lasso_cv_target_fit(M, Y, uvec{0}, vec{0, 1, 1, 1}, 20, 0.01, 5),
                                   "absdiff", 0.0));
    // The covariate is accounted for: the slope on the target is near the true one.
    EXPECT_NEAR(A(10, 0) / t[10], 1.0, 0.1);
}

TEST(LassoCvTargetFit, EmptyPathFailsOnFirstPenaltyLookup) {
    arma::arma_rng::set_seed(8);
    const mat M(10, 2, arma::fill::randn);
    const mat Y(10, 2, arma::fill::randn);
    // Unlike the screened-out case above, a covariate survives here, so a penalty has to be looked
    // up in an empty path. The message is matched word for word, and it is the text of Armadillo's
    // own bounds check.
    const std::string what = message_of([&] {
        zu::lasso_cv_target_fit(M, Y, uvec{0}, vec{0, 1}, 0, 0.01, 5);
    });
    EXPECT_EQ(what, "Mat::operator(): index out of bounds");
    EXPECT_THROW(zu::lasso_cv_target_fit(M, Y, uvec{0}, vec{0, 1}, 0, 0.01, 5), std::out_of_range);
    // A negative path length is refused as an argument, with a different exception type than the
    // empty path.
    EXPECT_THROW(zu::lasso_cv_target_fit(M, Y, uvec{0}, vec{0, 1}, -1, 0.01, 5), std::invalid_argument);
}

TEST(LassoCvTargetFit, SinglePenaltyPathIsTheSmallestPenalty) {
    arma::arma_rng::set_seed(9);
    const mat M(25, 3, arma::fill::randn);
    const mat Y(25, 2, arma::fill::randn);
    const zu::LassoDesign d = zu::build_lasso_design(M, Y, vec{0, 1, 1}, 1, 0.01, 5);
    ASSERT_EQ(d.lambdas.n_elem, 1u);
    // A path of one value has to choose an end, and it is the lower one, not lambda_max.
    EXPECT_NEAR(d.lambdas[0], 0.01 * d.lambda_max, 1e-14);
    EXPECT_NO_THROW(zu::lasso_cv_target_fit(M, Y, uvec{0}, vec{0, 1, 1}, 1, 0.01, 5));
}

// ---------------------------------------------------------------- gmr_direction

TEST(GmrDirection, ContinuousTargetGivesNormalisedCovarianceDirection) {
    arma::arma_rng::set_seed(10);
    const mat A(15, 4, arma::fill::randn);
    const vec t(15, arma::fill::randn);
    // The target needs no centering here: the columns of centered(A) sum to zero, so a constant
    // added to t drops out of the product.
    const vec expected = arma::normalise(centered(A).t() * t);
    const vec d = zu::gmr_direction(A, t, false, 0);
    EXPECT_LT(arma::abs(d - expected).max(), 1e-12);
}

TEST(GmrDirection, TwoGroupsGiveMeanDifferenceDirection) {
    arma::arma_rng::set_seed(11);
    const mat A(12, 3, arma::fill::randn);
    // 0.9 and -3 are group 0, 1.7 is group 1.
    const vec labels = arma::repmat(vec{0.9, 1.7, -3.0}, 4, 1);
    // Labels lose their fraction and negative ones go to group 0, so the pattern 0.9, 1.7, -3
    // reads 0, 1, 0 and the groups have 8 and 4 rows.
    const uvec g0 = arma::find(arma::repmat(vec{1, 0, 1}, 4, 1)), g1 = arma::find(arma::repmat(vec{0, 1, 0}, 4, 1));
    const vec diff = arma::normalise((arma::mean(A.rows(g0), 0) - arma::mean(A.rows(g1), 0)).t());
    const vec d = zu::gmr_direction(A, labels, true, 2);
    // With two groups the between-group scatter has rank one, along the difference of the means.
    // The sign of such an axis is arbitrary, hence the absolute value.
    EXPECT_NEAR(std::abs(arma::dot(d, diff)), 1.0, 1e-12);
}

TEST(GmrDirection, UnitsOutsideTheGroupsShiftOnlyTheOverallMean) {
    const mat A{{0, 0}, {2, 0}, {10, 10}};
    // Label 5 is outside the two groups, yet its row counts in the overall mean. S(0, 0) is
    // therefore 16 + 4 = 20; with the mean of the first two rows alone, (1, 0), it would be 2.
    const mat S = zu::between_group_scatter(A, uvec{0, 1, 5}, 2);
    // mu = (4, 10/3); each group of one contributes delta delta^T.
    const vec d0{-4.0, -10.0 / 3}, d1{-2.0, -10.0 / 3};
    EXPECT_LT(arma::abs(S - (d0 * d0.t() + d1 * d1.t())).max(), 1e-12);
}

TEST(GmrDirection, RefusesDegenerateInput) {
    const mat A(4, 2, arma::fill::randu);
    EXPECT_EQ(message_of([&] { zu::gmr_direction(A, vec{2, 2, 2, 2}, false, 0); }),
              "gmr_direction: target has zero variance after centering");
    // The target varies, so this passes the variance check and fails only later, when the all-zero
    // matrix yields a direction of length 0.
    EXPECT_EQ(message_of([&] { zu::gmr_direction(mat(4, 2, arma::fill::zeros), vec{1, 2, 3, 4}, false, 0); }),
              "gmr_direction: resulting direction has zero norm");
    for (const std::int64_t groups : {1, 0, -1})
        EXPECT_EQ(message_of([&] { zu::gmr_direction(A, vec{0, 1, 0, 1}, true, groups); }),
                  "gmr_direction: x_n_groups must be >= 2 for categorical target");
    // With no rows only the exception type is fixed, not its text; std::logic_error also admits
    // derived types such as std::invalid_argument.
    EXPECT_THROW(zu::gmr_direction(mat(0, 2), vec(), false, 0), std::logic_error);
}

}  // namespace
