/*
 * Reduces adjusted points and a target to one unit vector in the space of the points' columns. A
 * continuous target gives the regression slope of each column on it; a categorical one gives the
 * leading eigenvector of the scatter between group means. Both candidates share the final length
 * check and scaling.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "blas_memory.hpp"
#include "errors.hpp"
#include "group_labels.hpp"
#include "libtav/rotations.hpp"
#include "rotations/gmr.hpp"

namespace zu {

namespace {

constexpr const char* op = "gmr_direction";

}  // namespace

// Sums, over the groups, the row count times the outer product of the group mean's offset from the
// overall mean. For one column (0, 0, 3) with labels (0, 0, 1) the overall mean is 1, so the
// result is 2 * 1 + 1 * 4 = 6.
arma::mat between_group_scatter(const arma::mat& A, const arma::uvec& labels,
                                std::int64_t n_groups) {
    const arma::rowvec overall_mean = arma::mean(A, 0);
    arma::mat scatter(A.n_cols, A.n_cols, arma::fill::zeros);
    // This return must precede the cast, which would turn a negative count into a huge unsigned
    // one.
    if (n_groups <= 0) return scatter;
    const arma::uword groups = static_cast<arma::uword>(n_groups);

    // Rows of each group in ascending order, visiting only the groups that occur, so
    // that a large group count costs nothing for its empty groups.
    std::vector<std::pair<arma::uword, arma::uword>> members;  // (label, row)
    // Rows labelled n_groups or above join no group, yet they still count in the overall mean.
    for (arma::uword i = 0; i < labels.n_elem; ++i)
        if (labels[i] < groups) members.emplace_back(labels[i], i);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    // Each pass takes one run of equal labels. The run holds at least its first member, so the
    // loop advances and no mean is taken over zero rows.
    for (std::size_t start = 0; start < members.size();) {
        std::size_t end = start;
        while (end < members.size() && members[end].first == members[start].first) ++end;
        arma::uvec rows(end - start);
        for (std::size_t k = start; k < end; ++k) rows[k - start] = members[k].second;
        const arma::vec delta = (arma::mean(A.rows(rows), 0) - overall_mean).t();
        scatter += static_cast<double>(rows.n_elem) * delta * delta.t();
        start = end;
    }
    return scatter;
}

arma::vec gmr_direction(const arma::mat& A, const arma::vec& target, bool categorical,
                        std::int64_t n_groups) {
    detail::require_memory_with_blas(op, 0.0);
    arma::vec candidate;
    if (!categorical) {
        // Centring the target alone is enough: its entries then sum to zero, so the column means
        // of A cancel out of the product.
        const arma::vec centred_target = target - arma::mean(target);
        const double target_square_sum = arma::dot(centred_target, centred_target);
        if (target_square_sum < 1e-12)
            detail::throw_runtime(op, "target has zero variance after centering");
        candidate = ((centred_target.t() * A) / target_square_sum).t();
    } else {
        if (n_groups < 2)
            detail::throw_runtime(op, "x_n_groups must be >= 2 for categorical target");
        arma::uvec labels(target.n_elem);
        for (arma::uword i = 0; i < target.n_elem; ++i) labels[i] = detail::group_label(target[i]);
        const arma::mat scatter = between_group_scatter(A, labels, n_groups);
        arma::vec eigval;
        arma::mat eigvec;
        arma::eig_sym(eigval, eigvec, scatter);
        // Eigenvalues ascend: the last column belongs to the largest. A failed
        // decomposition leaves no columns, and the lookup raises the bounds error.
        candidate = eigvec.col(eigvec.n_cols - 1);
    }
    // Points without columns count as length zero here, and so end in the same error as slopes
    // that are all zero.
    const double length = candidate.is_empty() ? 0.0 : arma::norm(candidate);
    if (length < 1e-12) detail::throw_runtime(op, "resulting direction has zero norm");
    return candidate / length;
}

}  // namespace zu
