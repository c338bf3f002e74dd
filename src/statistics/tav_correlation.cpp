#include <cmath>
#include <stdexcept>
#include <string>

#include "errors.hpp"
#include "libtav/statistics.hpp"
#include "statistics/internal.hpp"

namespace zu {

namespace {

std::string shape(const arma::mat& m) {
    return std::to_string(m.n_rows) + " x " + std::to_string(m.n_cols);
}

// Correlations straight from the list of pair differences. Used for n <= 2, where there
// is at most one pair and the library's handling of a one-row difference matrix (taken
// as a column vector) decides the shape of the result and its errors.
arma::mat pairwise_correlation(const arma::mat& points, const arma::mat& centroids) {
    const arma::uword n = points.n_rows;
    const arma::uword n_pairs = n == 2 ? 1 : 0;
    arma::uvec first(n_pairs), second(n_pairs);
    arma::uword t = 0;
    for (arma::uword i = 0; i < n; ++i)
        for (arma::uword j = i + 1; j < n; ++j, ++t) {
            first[t] = i;
            second[t] = j;
        }
    const arma::mat dp = points.rows(first) - points.rows(second);
    const arma::mat dc = centroids.rows(first) - centroids.rows(second);
    return arma::cor(dp, dc);
}

// True when every entry equals the first: then every pair difference is exactly zero
// and the correlation has no variance to work with. A NaN entry makes this false and
// lets the NaN spread through the sums instead.
bool is_constant(const double* x, arma::uword n) {
    for (arma::uword i = 1; i < n; ++i)
        if (!(x[i] == x[0])) return false;
    return true;
}

}  // namespace

// Acklam's rational approximation of the inverse standard normal distribution
// function, without a refinement step: relative error below 1.15e-9.
double normal_quantile(double q) {
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                               -2.759285104469687e+02, 1.383577518672690e+02,
                               -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                               -1.556989798598866e+02, 6.680131188771972e+01,
                               -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                               -2.400758277161838e+00, -2.549732539343734e+00,
                               4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01,
                               2.445134137142996e+00, 3.754408661907416e+00};
    const double q_low = 0.02425, q_high = 0.97575;

    const auto tail = [&](double t) {
        return (((((c[0] * t + c[1]) * t + c[2]) * t + c[3]) * t + c[4]) * t + c[5]) /
               ((((d[0] * t + d[1]) * t + d[2]) * t + d[3]) * t + 1.0);
    };
    if (q < q_low) return tail(std::sqrt(-2.0 * std::log(q)));
    if (q <= q_high) {
        const double u = q - 0.5, r = u * u;
        return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * u /
               (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    }
    // Also a NaN q: both comparisons above are false for it.
    return -tail(std::sqrt(-2.0 * std::log(1.0 - q)));
}

arma::mat tav_correlation(const arma::mat& points, const arma::mat& centroids, double conf_level) {
    // Row i of both belongs to unit i and column d to dimension d: any other shape pairs
    // units or dimensions that do not belong together.
    if (points.n_rows != centroids.n_rows || points.n_cols != centroids.n_cols)
        detail::throw_invalid("tav_correlation",
                              "points and centroids must have the same shape (points " +
                                  shape(points) + ", centroids " + shape(centroids) + ")");
    const arma::uword n = points.n_rows, p = points.n_cols;
    // Pairs are counted in doubles: exact up to 2^53 pairs, and never overflowing.
    const double n_pairs = 0.5 * static_cast<double>(n) * (static_cast<double>(n) - 1.0);
    const double z = normal_quantile((1.0 + conf_level) * 0.5);
    const double se = 1.0 / std::sqrt(n_pairs - 3.0);

    arma::mat result(p, 3, arma::fill::zeros);
    const auto write_row = [&](arma::uword dim, double r) {
        const double zr = std::atanh(r);
        result(dim, 0) = r;
        result(dim, 1) = std::tanh(zr - se * z);
        result(dim, 2) = std::tanh(zr + se * z);
    };

    // Without dimensions there is nothing to correlate, however many units there are.
    if (p == 0) return result;
    if (n <= 2) {
        const arma::mat corr = pairwise_correlation(points, centroids);
        for (arma::uword dim = 0; dim < p; ++dim) write_row(dim, corr(dim, dim));
        return result;
    }

    // The difference of pair (i, j), i < j, is row i minus row j. Over all pairs, unit i
    // enters n - 1 - i times with a plus sign and i times with a minus sign, so the sum
    // of the differences is the weighted sum of the rows with weights n - 1 - 2i. This
    // keeps the effect of the unit order on the mean difference.
    const double nd = static_cast<double>(n);
    const arma::vec weights = arma::linspace<arma::vec>(nd - 1.0, 1.0 - nd, n);

    for (arma::uword dim = 0; dim < p; ++dim) {
        const double* xp = points.colptr(dim);
        const double* yp = centroids.colptr(dim);
        if (is_constant(xp, n) || is_constant(yp, n)) {
            write_row(dim, arma::datum::nan);
            continue;
        }
        // Centring changes no difference and keeps the sums below free of cancellation.
        arma::vec x = points.col(dim) - arma::mean(points.col(dim));
        arma::vec y = centroids.col(dim) - arma::mean(centroids.col(dim));
        // r does not depend on the scale of either column: bringing both near unit
        // largest magnitude keeps the sums of squares from overflowing or underflowing.
        // The scale is a power of two, so the scaling itself rounds nothing.
        for (arma::vec* v : {&x, &y}) {
            const double largest = arma::abs(*v).max();
            if (!std::isfinite(largest) || largest == 0.0) continue;
            int exponent = 0;
            std::frexp(largest, &exponent);
            const double factor = std::ldexp(1.0, -exponent);
            if (std::isnormal(factor)) *v *= factor;
            else v->transform([exponent](double value) { return std::ldexp(value, -exponent); });
        }
        const double sx = arma::accu(x), sy = arma::accu(y);
        // Sums over the pairs: of the differences, and of their products
        // (sum_{i<j} (x_i - x_j)(y_i - y_j) = n sum x_i y_i - sum x_i sum y_i).
        const double dx = arma::dot(x, weights), dy = arma::dot(y, weights);
        const double dxy = nd * arma::dot(x, y) - sx * sy;
        const double dxx = nd * arma::dot(x, x) - sx * sx;
        const double dyy = nd * arma::dot(y, y) - sy * sy;
        // Centred sums over the pairs; Pearson's normalisation cancels.
        const double cxy = dxy - dx * dy / n_pairs;
        const double cxx = dxx - dx * dx / n_pairs;
        const double cyy = dyy - dy * dy / n_pairs;
        // One square root of the product keeps r exactly +-1 for identical (or negated)
        // columns; two separate roots serve where the product would overflow or underflow.
        const double product = cxx * cyy;
        double r = cxy / (std::isnormal(product) ? std::sqrt(product)
                                                 : std::sqrt(cxx) * std::sqrt(cyy));
        // Rounding can carry |r| a hair past 1, where the interval would turn NaN.
        if (r > 1.0) r = 1.0;
        if (r < -1.0) r = -1.0;
        write_row(dim, r);
    }
    return result;
}

}  // namespace zu
