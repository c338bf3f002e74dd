// The kernels that read a unit table in place (units as columns) against the kernels of
// the whole table in row layout.
#include <gtest/gtest.h>

#include <armadillo>

#include "libtav/node_model.hpp"
#include "libtav/rotations.hpp"

namespace {

// Units as columns: more units than a block of the kernels, so that blocks join.
arma::mat units_by_column(arma::uword p, arma::uword n) {
    // Reseeding on every call makes the table depend only on p and n, so a failure can be
    // reproduced whatever test ran before.
    arma::arma_rng::set_seed(5);
    return arma::randu<arma::mat>(p, n);
}

// The floor of 1 keeps a tolerance from shrinking with tiny results: a largest entry of 50 allows
// 5e-11, one of 0.02 still allows 1e-12.
double largest(const arma::mat& m) { return std::max(1.0, arma::abs(m).max()); }

TEST(FitInPlace, CentredSvdEqualsTheSvdOfTheCentredRows) {
    const arma::mat units = units_by_column(6, 9000);
    const arma::vec means = arma::mean(units, 1);
    arma::mat centred = units.t();
    centred.each_row() -= means.t();
    const zu::RotationResult fast = zu::tav_svd_centred(units, means);
    const zu::RotationResult whole = zu::tav_svd(centred);
    ASSERT_EQ(fast.column_names, whole.column_names);
    EXPECT_LT(arma::abs(fast.eigenvalues - whole.eigenvalues).max(), 1e-12 * largest(whole.eigenvalues));
    for (arma::uword j = 0; j < fast.rotation.n_cols; ++j) {
        // A singular vector is determined only up to its sign, so each column is flipped to point
        // the same way as its counterpart before they are compared.
        const double sign = arma::dot(fast.rotation.col(j), whole.rotation.col(j)) < 0 ? -1.0 : 1.0;
        EXPECT_LT(arma::abs(sign * fast.rotation.col(j) - whole.rotation.col(j)).max(), 1e-12);
    }
}

TEST(FitInPlace, CentredSvdRefusesTablesWithoutMoreUnitsThanColumns) {
    EXPECT_THROW(zu::tav_svd_centred(arma::mat(4, 4, arma::fill::ones), arma::vec(4)),
                 std::invalid_argument);
    // Nine units for four columns are enough here; the refusal comes from the means, which have
    // three entries instead of four.
    EXPECT_THROW(zu::tav_svd_centred(arma::mat(4, 9, arma::fill::ones), arma::vec(3)),
                 std::invalid_argument);
}

class NodePositionsInPlace : public ::testing::TestWithParam<bool> {};

TEST_P(NodePositionsInPlace, EqualTheWholeTableFit) {
    const bool directed = GetParam();
    // The row count must fit the kind of network: 9 is 3 x 3 ordered pairs of codes, 10 the
    // unordered pairs of 5 codes.
    const arma::mat units = units_by_column(directed ? 9 : 10, 9000);
    arma::arma_rng::set_seed(6);
    // Three dimensions are supplied but two requested, so the third must not show up in the
    // centroids.
    const arma::mat points = arma::randn<arma::mat>(3, units.n_cols);
    const zu::UnitNodeFit fast = zu::node_positions_of_units(units, points, 2, directed, 2.0);
    const zu::NodePositions whole =
        directed ? zu::directed_node_positions(units.t(), points.t(), 2, false, 2.0)
                 : zu::node_positions(units.t(), points.t(), 2);
    EXPECT_LT(arma::abs(fast.nodes - whole.nodes).max(), 1e-12 * largest(whole.nodes));
    ASSERT_EQ(fast.centroids.n_rows, 2u);
    // Centroids hold one unit per column in place but one per row in the whole-table fit, hence
    // the transpose; the nodes share one layout.
    EXPECT_LT(arma::abs(fast.centroids.t() - whole.centroids).max(),
              1e-12 * largest(whole.centroids));
    // Left to be computed later, the centroids are the same to the bit.
    EXPECT_TRUE(arma::approx_equal(zu::node_centroids_of_units(units, fast.nodes, directed, 2.0),
                                   fast.centroids, "absdiff", 0.0));
    EXPECT_TRUE(
        zu::node_positions_of_units(units, points, 2, directed, 2.0, false).centroids.is_empty());
}

INSTANTIATE_TEST_SUITE_P(BothKinds, NodePositionsInPlace, ::testing::Values(false, true));

}  // namespace
