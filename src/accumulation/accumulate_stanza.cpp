#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "errors.hpp"
#include "memory.hpp"
#include "libtav/accumulation.hpp"

namespace zu {

namespace {

constexpr const char* op = "accumulate_stanza";
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// Column sums of a range of rows [lo, hi) whose ends only move forward, so that
// every focal row costs the same whatever the window length.
//
// With Exact, the sums are plain running sums: the caller guarantees that every
// value is an integer and that no partial sum can reach 2^53, so every sum is exact
// and equal to the direct column sum of the range. Otherwise finite values are summed
// with compensation, and NaN and infinities are counted instead of summed, so that a
// value leaving the window leaves no trace and the sum is what the direct column sum
// of the range would give, to rounding. The rounding a running sum carries grows with
// the magnitude that has passed through it, not with what the range holds: once that
// exceeds the range's own magnitude (the sum of its absolute values) by a large
// factor, as when huge values have left a range of small ones, the column is summed
// afresh over the range. On data of one scale that happens once in hundreds of
// window lengths, so the cost per move stays independent of the window's length.
// Finite values whose running sum overflows cannot be taken out again; such a column
// is summed directly over the range until its sum is finite once more.
template <bool Exact>
class SlidingColumnSum {
public:
    explicit SlidingColumnSum(const arma::mat& codes)
        : data_(codes.memptr()), n_rows_(codes.n_rows), p_(codes.n_cols), sum_(p_, 0.0) {
        if (!Exact) {
            comp_.assign(p_, 0.0);
            magnitude_.assign(p_, 0.0);
            entered_.assign(p_, 0.0);
            left_.assign(p_, 0.0);
            n_nan_.assign(p_, 0);
            n_pos_inf_.assign(p_, 0);
            n_neg_inf_.assign(p_, 0);
            overflowed_.assign(p_, 0);
        }
    }

    void move_to(std::int64_t lo, std::int64_t hi) {
        hi = std::max(hi, lo);
        if (lo >= hi_) {
            // The new range does not overlap the old one: start again from nothing.
            if (!clean_) reset();
            lo_ = hi_ = lo;
        }
        for (; hi_ < hi; ++hi_) update(hi_, +1);
        for (; lo_ < lo; ++lo_) update(lo_, -1);
        if (!Exact) refresh();
    }

    // out[c] = column c of the sum of the range.
    void values(double* out) const {
        if (Exact) {
            std::copy(sum_.begin(), sum_.end(), out);
            return;
        }
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        constexpr double inf = std::numeric_limits<double>::infinity();
        for (arma::uword c = 0; c < p_; ++c) {
            if (n_nan_[c] > 0 || (n_pos_inf_[c] > 0 && n_neg_inf_[c] > 0)) out[c] = nan;
            else if (n_pos_inf_[c] > 0) out[c] = inf;
            else if (n_neg_inf_[c] > 0) out[c] = -inf;
            else if (overflowed_[c]) out[c] = sum_[c];  // the compensation is lost with it
            else out[c] = sum_[c] + comp_[c];
        }
    }

private:
    void reset() {
        std::fill(sum_.begin(), sum_.end(), 0.0);
        std::fill(comp_.begin(), comp_.end(), 0.0);
        std::fill(magnitude_.begin(), magnitude_.end(), 0.0);
        std::fill(entered_.begin(), entered_.end(), 0.0);
        std::fill(left_.begin(), left_.end(), 0.0);
        std::fill(n_nan_.begin(), n_nan_.end(), 0);
        std::fill(n_pos_inf_.begin(), n_pos_inf_.end(), 0);
        std::fill(n_neg_inf_.begin(), n_neg_inf_.end(), 0);
        std::fill(overflowed_.begin(), overflowed_.end(), 0);
        n_overflowed_ = 0;
        clean_ = true;
    }

    // Sums afresh the columns whose running sum overflowed, and those whose running
    // sum has seen far more magnitude pass through than the range now holds.
    void refresh() {
        for (arma::uword c = 0; c < p_; ++c) {
            const double passed = entered_[c] + left_[c];
            if (passed == 0.0 && !overflowed_[c]) continue;  // nothing moved
            // What the range holds: its magnitude at the last fresh sum, plus what has
            // entered, less what has left (each a sum of like signs, so accurate to
            // rounding of the magnitude that passed, far below the factor below).
            const double holds = magnitude_[c] + entered_[c] - left_[c];
            if (overflowed_[c] || !(passed <= resum_ratio * holds)) resum(c);
        }
    }

    // The finite values of column c over the range summed afresh, in row order. A
    // column whose running sum overflowed leaves that state once its sum is finite.
    void resum(arma::uword c) {
        const double* column = data_ + c * n_rows_;
        sum_[c] = comp_[c] = 0.0;
        double magnitude = 0.0;
        bool finite = true;
        for (std::int64_t row = lo_; row < hi_; ++row) {
            if (!std::isfinite(column[row])) continue;
            finite &= add_finite(c, column[row]);
            magnitude += std::abs(column[row]);
        }
        magnitude_[c] = magnitude;
        entered_[c] = left_[c] = 0.0;
        if (finite && overflowed_[c]) {
            overflowed_[c] = 0;
            --n_overflowed_;
        }
    }

    // Neumaier's compensated sum; false when the sum overflows.
    bool add_finite(arma::uword c, double v) {
        const double s = sum_[c];
        const double t = s + v;
        comp_[c] += std::abs(s) >= std::abs(v) ? (s - t) + v : (v - t) + s;
        sum_[c] = t;
        return std::isfinite(t);
    }

    void update(std::int64_t row, int sign) {
        clean_ = false;
        // Rows of the column-major codes are read through the raw storage: row lies
        // in [0, n_rows) because a range only covers rows of a window.
        const double* x_row = data_ + row;
        for (arma::uword c = 0; c < p_; ++c) {
            const double x = x_row[c * n_rows_];
            if (Exact) {
                sum_[c] += sign > 0 ? x : -x;
            } else if (std::isfinite(x)) {
                (sign > 0 ? entered_ : left_)[c] += std::abs(x);
                if (!add_finite(c, sign > 0 ? x : -x) && !overflowed_[c]) {
                    overflowed_[c] = 1;
                    ++n_overflowed_;
                }
            } else if (std::isnan(x)) {
                n_nan_[c] += sign;
            } else {
                (x > 0 ? n_pos_inf_ : n_neg_inf_)[c] += sign;
            }
        }
    }

    // A column is summed afresh once the magnitude that passed through its running sum
    // exceeds this many times what the range holds. The running sum's error is of the
    // order of the rounding unit times what passed (2^-53 * 2^10 < 1e-13 of the range's
    // magnitude), and a range of one scale sees that much pass in about 2^9 of its lengths.
    static constexpr double resum_ratio = 1024.0;

    const double* data_;
    arma::uword n_rows_, p_;
    std::vector<double> sum_, comp_;
    // Per column: the range's magnitude at the last fresh sum, and the magnitudes that
    // have entered and left the range since.
    std::vector<double> magnitude_, entered_, left_;
    std::vector<std::int64_t> n_nan_, n_pos_inf_, n_neg_inf_;
    std::vector<char> overflowed_;
    arma::uword n_overflowed_ = 0;
    std::int64_t lo_ = 0, hi_ = 0;
    bool clean_ = true;
};

// True when running sums of the codes are exact: every value is an integer and the
// sum of the absolute values of all rows stays below 2^53.
bool integer_valued(const arma::mat& codes) {
    const double limit = 9007199254740992.0 / std::max<double>(1.0, codes.n_rows);
    const double* x = codes.memptr();
    bool ok = true;
    // Below the limit (< 2^53) the conversion to a 64-bit integer is exact for
    // integers and truncates anything else; a NaN fails the first comparison.
    for (arma::uword k = 0; k < codes.n_elem; ++k)
        ok &= std::abs(x[k]) <= limit &&
              x[k] == static_cast<double>(static_cast<std::int64_t>(std::abs(x[k]) <= limit ? x[k] : 0.0));
    return ok;
}

// First row of the window of focal row i.
std::int64_t window_start(std::int64_t i, std::int64_t window_back) {
    if (window_back == int32_max) return 0;
    if (window_back == 0) return i;
    return std::max<std::int64_t>(0, i - window_back + 1);
}

void check_arguments(const arma::mat& codes, std::int32_t window_back,
                     std::int32_t window_forward, bool ordered) {
    const std::int64_t max_codes = ordered ? 46340 : 46341;
    if (static_cast<std::int64_t>(codes.n_cols) > max_codes)
        detail::throw_invalid(op, "codes has " + std::to_string(codes.n_cols) +
                                      " columns; at most " + std::to_string(max_codes) +
                                      " codes fit the " + (ordered ? "ordered" : "undirected") +
                                      " layout's 32-bit column count");
    if (window_back < 0) detail::throw_invalid(op, "window_back must be >= 0");
    if (ordered) return;  // the forward extent is not read in ordered mode
    if (window_forward < 0) detail::throw_invalid(op, "window_forward must be >= 0");
    const std::int64_t last_row = static_cast<std::int64_t>(codes.n_rows) - 1;
    if (window_forward != int32_max && last_row + window_forward > int32_max)
        detail::throw_invalid(op, "window_forward " + std::to_string(window_forward) +
                                      " reaches past row 2147483647 from the last of " +
                                      std::to_string(codes.n_rows) +
                                      " rows; use 2147483647 to reach the last row");
}

void clamp_binary(double* row, arma::uword m) {
    for (arma::uword c = 0; c < m; ++c)
        if (row[c] > 0) row[c] = 1.0;
}

template <bool Exact>
arma::mat undirected_by_row(const arma::mat& codes, std::int64_t window_back,
                            std::int64_t window_forward, bool binary) {
    const std::int64_t n = static_cast<std::int64_t>(codes.n_rows);
    const arma::uword p = codes.n_cols;
    const arma::uword m = p * (p - (p > 0 ? 1 : 0)) / 2;
    arma::mat result(m, codes.n_rows, arma::fill::none);
    // Without connections there is nothing to write (and no column of the result to
    // point into), however many rows there are.
    if (m == 0) return result;
    detail::advise_huge_pages(result.memptr(), result.n_elem * sizeof(double));

    SlidingColumnSum<Exact> before(codes), after(codes), head(codes);
    // Per focal row: the sums before and after the focal row, the whole window's,
    // and the clipped head's. An unused head or tail reads zeros, which leave every
    // value as it is when subtracted.
    std::vector<double> before_sum(p), after_sum(p), total(p), clipped_head(p), zeros(p, 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t s = window_start(i, window_back);
        std::int64_t e = i;
        if (window_forward == int32_max || i + window_forward >= n) e = n - 1;
        else if (window_forward > 0) e = i + window_forward;

        before.move_to(s, i);
        after.move_to(i + 1, e + 1);
        before.values(before_sum.data());
        after.values(after_sum.data());
        // The head is the window's first (e - s) - window_forward rows: the rows
        // before the focal row, fewer where the window's end was clipped. Only the
        // clipped windows need a sum of their own; it is moved only when used.
        const std::int64_t head_rows = (e - s) - window_forward;
        const double* h = zeros.data();
        if (window_back > 1 && i > 0 && head_rows > 0) {
            if (head_rows == i - s) {
                h = before_sum.data();
            } else {
                head.move_to(s, s + head_rows);
                head.values(clipped_head.data());
                h = clipped_head.data();
            }
        }
        const double* t = window_forward > 0 && e - i > 0 ? after_sum.data() : zeros.data();

        const double* x = codes.memptr() + i;  // row i, one value per column of stride n
        for (arma::uword c = 0; c < p; ++c)
            total[c] = before_sum[c] + x[c * codes.n_rows] + after_sum[c];

        double* out = result.colptr(static_cast<arma::uword>(i));
        // Column j(j-1)/2 + k holds the pair k < j: every pair inside the window,
        // less the pairs among the head rows alone and among the tail rows alone.
        for (arma::uword j = 1; j < p; ++j) {
            const double tj = total[j], hj = h[j], lj = t[j];
            double* col = out + j * (j - 1) / 2;
            for (arma::uword k = 0; k < j; ++k) col[k] = total[k] * tj - h[k] * hj - t[k] * lj;
        }
        if (binary) clamp_binary(out, m);
    }
    return result;
}

template <bool Exact>
arma::mat ordered_by_row(const arma::mat& codes, std::int64_t window_back, bool binary) {
    const std::int64_t n = static_cast<std::int64_t>(codes.n_rows);
    const arma::uword p = codes.n_cols;
    const arma::uword m = p * p;
    arma::mat result(m, codes.n_rows, arma::fill::none);
    // Without connections there is nothing to write (and no column of the result to
    // point into), however many rows there are.
    if (m == 0) return result;
    detail::advise_huge_pages(result.memptr(), result.n_elem * sizeof(double));

    SlidingColumnSum<Exact> ground(codes);
    std::vector<double> g(p), x(p);
    for (std::int64_t i = 0; i < n; ++i) {
        ground.move_to(window_start(i, window_back), i);
        ground.values(g.data());
        const double* row = codes.memptr() + i;
        for (arma::uword c = 0; c < p; ++c) x[c] = row[c * codes.n_rows];
        double* out = result.colptr(static_cast<arma::uword>(i));
        // Column b*p + a is ground a -> response b; a pair of distinct codes inside
        // the focal row counts half in each direction, a code with itself not at all.
        for (arma::uword b = 0; b < p; ++b) {
            const double xb = x[b];
            double* col = out + b * p;
            for (arma::uword a = 0; a < p; ++a) col[a] = g[a] * xb + 0.5 * x[a] * xb;
            col[b] = g[b] * xb;
        }
        if (binary) clamp_binary(out, m);
    }
    return result;
}

}  // namespace

arma::mat accumulate_stanza_by_row(const arma::mat& codes, std::int32_t window_back,
                                   std::int32_t window_forward, bool binary, bool ordered) {
    check_arguments(codes, window_back, window_forward, ordered);
    const double width = ordered ? double(codes.n_cols) * codes.n_cols
                                 : double(codes.n_cols) * (codes.n_cols - (codes.n_cols > 0)) / 2;
    // The result, which the caller takes over without a copy.
    detail::require_memory(op, width * codes.n_rows * sizeof(double));
    if (integer_valued(codes))
        return ordered ? ordered_by_row<true>(codes, window_back, binary)
                       : undirected_by_row<true>(codes, window_back, window_forward, binary);
    return ordered ? ordered_by_row<false>(codes, window_back, binary)
                   : undirected_by_row<false>(codes, window_back, window_forward, binary);
}

arma::mat accumulate_stanza(const arma::mat& codes, std::int32_t window_back,
                            std::int32_t window_forward, bool binary, bool ordered) {
    return accumulate_stanza_by_row(codes, window_back, window_forward, binary, ordered).t();
}

}  // namespace zu
