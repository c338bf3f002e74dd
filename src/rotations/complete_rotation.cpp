#include <algorithm>
#include <cmath>
#include <string>

#include "errors.hpp"
#include "memory.hpp"
#include "rotations/svd_memory.hpp"
#include "named_axes.hpp"
#include "libtav/rotations.hpp"

namespace zu {

namespace {

// A direction whose remainder after projection is at most this long adds nothing to the basis.
constexpr double absorb_min_norm = 1e-10;
// A projected candidate shorter than this is dropped instead of placed.
constexpr double place_min_norm = 1e-8;
// Variance, relative to the data's scale, at or below which an SVD axis of the deflated
// data is taken to lie in its null space.
constexpr double null_space_ratio = 1e-14;

// The working state of one completion: the rotation being filled and an orthonormal
// basis of everything placed in it so far.
struct Completion {
    arma::uword k;          // named axes, in columns 0 ... k-1
    arma::mat basis;        // p x p, the first m columns orthonormal
    arma::uword m = 0;
    arma::uword filled = 0;  // completing columns placed, in columns k ... k+filled-1
    arma::mat rotation;
    arma::vec eigenvalues;

    Completion(arma::uword p, arma::uword k_)
        : k(k_), basis(p, p, arma::fill::zeros), rotation(p, p, arma::fill::zeros),
          eigenvalues(p, arma::fill::zeros) {}

    arma::uword dims() const { return basis.n_rows; }

    // Classical Gram-Schmidt against the whole basis, twice: one pass leaves a residue
    // along the basis of the order of rounding times the removed part.
    void project_out(arma::vec& v) const {
        if (m == 0) return;
        const auto used = basis.head_cols(m);
        for (int pass = 0; pass < 2; ++pass) v -= used * (used.t() * v);
    }
};

// Adds the direction of v, if any is left outside the basis, as a new basis column.
void absorb_into_basis(Completion& state, arma::vec v) {
    state.project_out(v);
    if (v.is_empty()) return;
    const double x = arma::norm(v);
    if (x <= absorb_min_norm || std::isnan(x)) return;
    if (state.m == state.dims()) return;
    state.basis.col(state.m) = v / x;
    ++state.m;
}

// Fills the next completing column with v (made orthogonal to the basis and unit-norm
// if asked) and its variance.
void place_axis(Completion& state, arma::vec v, bool orthogonalise, double value) {
    if (state.filled == state.dims() - state.k) return;
    if (orthogonalise) {
        state.project_out(v);
        if (v.is_empty()) return;
        const double x = arma::norm(v);
        if (x < place_min_norm) return;
        v /= x;
    }
    const arma::uword column = state.k + state.filled;
    state.rotation.col(column) = v;
    state.eigenvalues[column] = value;
    ++state.filled;
    absorb_into_basis(state, std::move(v));
}

}  // namespace

RotationResult complete_rotation(const arma::mat& data, const arma::mat& named_axes,
                                 const std::vector<std::string>& named_labels) {
    const char* op = "complete_rotation";
    detail::check_named_axes(op, data, named_axes, "named_axes", named_labels);
    if (named_axes.n_cols == 0) return tav_svd(data);

    const arma::uword p = named_axes.n_rows, k = named_axes.n_cols;
    {
        // The deflated data and the product it comes from, the basis and the rotation
        // being filled, and the SVD of the deflated data.
        const double n = static_cast<double>(data.n_rows), pd = static_cast<double>(p);
        detail::require_memory(op, sizeof(double) * (2.0 * n * pd + 2.0 * pd * pd) +
                                       detail::svd_peak_bytes(data.n_rows, p));
    }
    // Parallel deflation: every named axis's projection comes off the original data.
    const arma::mat defA = data - data * named_axes * named_axes.t();
    const RotationResult S = tav_svd(defA);

    Completion state(p, k);
    // More named axes than dimensions: the range check refuses column k - 1.
    state.rotation.cols(0, k - 1) = named_axes;
    if (k < p) {
        for (arma::uword j = 0; j < k; ++j) absorb_into_basis(state, named_axes.col(j));

        // The threshold follows the data's own scale as well as defA's: when the named
        // axes span the whole row space, defA is rounding residue of the data, and its
        // largest "variance" must not make that residue count as variance.
        const double n = static_cast<double>(data.n_rows);
        const double divisor = data.n_rows > 1 ? n - 1 : 1.0;
        const double lambda_max = S.eigenvalues.is_empty() ? 0.0 : S.eigenvalues.max();
        const double scale = std::max(lambda_max, arma::dot(data, data) / divisor);
        const double threshold = null_space_ratio * scale;

        const arma::mat& V = S.rotation;
        for (arma::uword j = 0; j < V.n_cols && state.filled < p - k; ++j) {
            const double lambda = S.eigenvalues[j];
            // An axis with clearly positive variance goes in as it is; one from the null
            // space of defA is arbitrary there and is made orthogonal to all placed so far.
            place_axis(state, V.col(j), lambda <= threshold, lambda);
        }
        // Unit vectors supply whatever the data could not.
        for (arma::uword j = 0; j < p && state.filled < p - k; ++j) {
            arma::vec unit(p, arma::fill::zeros);
            unit[j] = 1.0;
            place_axis(state, std::move(unit), true, 0.0);
        }
    }

    RotationResult result;
    result.rotation = std::move(state.rotation);
    result.eigenvalues = std::move(state.eigenvalues);
    result.column_names = named_labels;
    for (arma::uword j = k; j < p; ++j) result.column_names.push_back("SVD" + std::to_string(j + 1));
    return result;
}

}  // namespace zu
