#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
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
// Below the limit (< 2^53) the conversion to a 64-bit integer is exact for integers
// and truncates anything else; a NaN fails the first comparison.
inline bool integer_within(double x, double limit) {
    return std::abs(x) <= limit &&
           x == static_cast<double>(static_cast<std::int64_t>(std::abs(x) <= limit ? x : 0.0));
}

bool integer_valued(const arma::mat& codes) {
    const double limit = 9007199254740992.0 / std::max<double>(1.0, codes.n_rows);
    const double* x = codes.memptr();
    bool ok = true;
    for (arma::uword k = 0; k < codes.n_elem; ++k) ok &= integer_within(x[k], limit);
    return ok;
}

// integer_valued of the rows [begin, end) alone, as if they were a matrix of their own.
bool integer_valued_rows(const arma::mat& codes, std::int64_t begin, std::int64_t end) {
    const double limit = 9007199254740992.0 / std::max<double>(1.0, double(end - begin));
    bool ok = true;
    for (arma::uword c = 0; c < codes.n_cols; ++c) {
        const double* column = codes.colptr(c);
        for (std::int64_t i = begin; i < end; ++i) ok &= integer_within(column[i], limit);
    }
    return ok;
}

// First row of the window of focal row i.
std::int64_t window_start(std::int64_t i, std::int64_t window_back) {
    if (window_back == whole_conversation) return 0;
    if (window_back == 0) return i;
    return std::max<std::int64_t>(0, i - window_back + 1);
}

// The checks both accumulations share: the code count of the layout and the windows.
// The forward extent is not read in ordered mode, so it is not checked there.
void check_codes_and_windows(const char* operation, const arma::mat& codes,
                             std::int32_t window_back, std::int32_t window_forward,
                             bool ordered) {
    const std::int64_t max_codes = ordered ? 46340 : 46341;
    if (static_cast<std::int64_t>(codes.n_cols) > max_codes)
        detail::throw_invalid(operation, "codes has " + std::to_string(codes.n_cols) +
                                             " columns; at most " + std::to_string(max_codes) +
                                             " codes fit the " + (ordered ? "ordered" : "undirected") +
                                             " layout's 32-bit column count");
    if (window_back < 0) detail::throw_invalid(operation, "window_back must be >= 0");
    if (!ordered && window_forward < 0)
        detail::throw_invalid(operation, "window_forward must be >= 0");
}

void check_arguments(const arma::mat& codes, std::int32_t window_back,
                     std::int32_t window_forward, bool ordered) {
    check_codes_and_windows(op, codes, window_back, window_forward, ordered);
    if (ordered) return;
    const std::int64_t last_row = static_cast<std::int64_t>(codes.n_rows) - 1;
    if (window_forward != whole_conversation && last_row + window_forward > int32_max)
        detail::throw_invalid(op, "window_forward " + std::to_string(window_forward) +
                                      " reaches past row " + std::to_string(int32_max) +
                                      " from the last of " + std::to_string(codes.n_rows) +
                                      " rows; use " + std::to_string(whole_conversation) +
                                      " to reach the last row");
}

void clamp_binary(double* row, arma::uword m) {
    for (arma::uword c = 0; c < m; ++c)
        if (row[c] > 0) row[c] = 1.0;
}

arma::uword connection_count(arma::uword p, bool ordered) {
    return ordered ? p * p : p * (p - (p > 0 ? 1 : 0)) / 2;
}

// The connection values of focal rows, one conversation at a time: run(begin, end,
// sink) walks the rows [begin, end), whose windows never reach outside that range,
// and hands each row's values to sink.row(i) / sink.done(i). The running sums are
// reused from one conversation to the next, which starts them afresh.
template <bool Exact>
class UndirectedRows {
public:
    UndirectedRows(const arma::mat& codes, std::int64_t window_back, std::int64_t window_forward,
                   bool binary)
        : codes_(codes), window_back_(window_back), window_forward_(window_forward),
          binary_(binary), p_(codes.n_cols), m_(connection_count(codes.n_cols, false)),
          before_(codes), after_(codes), head_(codes), before_sum_(p_), after_sum_(p_),
          total_(p_), clipped_head_(p_), zeros_(p_, 0.0) {}

    template <class Sink>
    void run(std::int64_t begin, std::int64_t end, Sink& sink) {
        const std::int64_t window_back = window_back_, window_forward = window_forward_;
        for (std::int64_t i = begin; i < end; ++i) {
            const std::int64_t s = begin + window_start(i - begin, window_back);
            std::int64_t e = i;
            if (window_forward == whole_conversation || i + window_forward >= end) e = end - 1;
            else if (window_forward > 0) e = i + window_forward;

            before_.move_to(s, i);
            after_.move_to(i + 1, e + 1);
            before_.values(before_sum_.data());
            after_.values(after_sum_.data());
            // The head is the window's first (e - s) - window_forward rows: the rows
            // before the focal row, fewer where the window's end was clipped. Only the
            // clipped windows need a sum of their own; it is moved only when used.
            const std::int64_t head_rows = (e - s) - window_forward;
            const double* h = zeros_.data();
            if (window_back > 1 && i > begin && head_rows > 0) {
                if (head_rows == i - s) {
                    h = before_sum_.data();
                } else {
                    head_.move_to(s, s + head_rows);
                    head_.values(clipped_head_.data());
                    h = clipped_head_.data();
                }
            }
            const double* t =
                window_forward > 0 && e - i > 0 ? after_sum_.data() : zeros_.data();

            const double* x = codes_.memptr() + i;  // row i, one value per column of stride n
            for (arma::uword c = 0; c < p_; ++c)
                total_[c] = before_sum_[c] + x[c * codes_.n_rows] + after_sum_[c];

            double* out = sink.row(i);
            // Column j(j-1)/2 + k holds the pair k < j: every pair inside the window,
            // less the pairs among the head rows alone and among the tail rows alone.
            for (arma::uword j = 1; j < p_; ++j) {
                const double tj = total_[j], hj = h[j], lj = t[j];
                double* col = out + j * (j - 1) / 2;
                for (arma::uword k = 0; k < j; ++k)
                    col[k] = total_[k] * tj - h[k] * hj - t[k] * lj;
            }
            if (binary_) clamp_binary(out, m_);
            sink.done(i);
        }
    }

private:
    const arma::mat& codes_;
    std::int64_t window_back_, window_forward_;
    bool binary_;
    arma::uword p_, m_;
    SlidingColumnSum<Exact> before_, after_, head_;
    // Per focal row: the sums before and after the focal row, the whole window's,
    // and the clipped head's. An unused head or tail reads zeros, which leave every
    // value as it is when subtracted.
    std::vector<double> before_sum_, after_sum_, total_, clipped_head_, zeros_;
};

template <bool Exact>
class OrderedRows {
public:
    OrderedRows(const arma::mat& codes, std::int64_t window_back, bool binary)
        : codes_(codes), window_back_(window_back), binary_(binary), p_(codes.n_cols),
          m_(connection_count(codes.n_cols, true)), ground_(codes), g_(p_), x_(p_) {}

    template <class Sink>
    void run(std::int64_t begin, std::int64_t end, Sink& sink) {
        for (std::int64_t i = begin; i < end; ++i) {
            ground_.move_to(begin + window_start(i - begin, window_back_), i);
            ground_.values(g_.data());
            const double* row = codes_.memptr() + i;
            for (arma::uword c = 0; c < p_; ++c) x_[c] = row[c * codes_.n_rows];
            double* out = sink.row(i);
            // Column b*p + a is ground a -> response b; a pair of distinct codes inside
            // the focal row counts half in each direction, a code with itself not at all.
            for (arma::uword b = 0; b < p_; ++b) {
                const double xb = x_[b];
                double* col = out + b * p_;
                for (arma::uword a = 0; a < p_; ++a) col[a] = g_[a] * xb + 0.5 * x_[a] * xb;
                col[b] = g_[b] * xb;
            }
            if (binary_) clamp_binary(out, m_);
            sink.done(i);
        }
    }

private:
    const arma::mat& codes_;
    std::int64_t window_back_;
    bool binary_;
    arma::uword p_, m_;
    SlidingColumnSum<Exact> ground_;
    std::vector<double> g_, x_;
};

// Lines summed straight into their units where only the focal line's own codes can
// make a value non-zero: undirected windows without lines after the focal line, where
// the value of codes k < j is S[k]x[j] + x[k]S[j] + x[k]x[j] with S the sum of the
// earlier window lines, and ordered windows, where ground a -> response b is zero
// unless x[b] is. Only the connections of the focal line's non-zero codes are
// touched, which most lines of sparse codes leave at a few. Integer codes whose
// window products stay exact only: every value is then the same integer the full
// formula gives.
class SparseUnitRows {
public:
    SparseUnitRows(const arma::mat& codes, std::int64_t window_back, bool binary, bool ordered,
                   arma::mat& result, const std::int64_t* unit)
        : codes_(codes), window_back_(window_back), binary_(binary), ordered_(ordered),
          p_(codes.n_cols), result_(result), unit_(unit), before_(codes), s_(p_), x_(p_) {
        nonzero_.reserve(p_);
    }

    void run(std::int64_t begin, std::int64_t end) {
        const std::int64_t n_rows = static_cast<std::int64_t>(codes_.n_rows);
        for (std::int64_t i = begin; i < end; ++i) {
            const double* row = codes_.memptr() + i;
            nonzero_.clear();
            for (arma::uword c = 0; c < p_; ++c) {
                x_[c] = row[static_cast<std::int64_t>(c) * n_rows];
                if (x_[c] != 0.0) nonzero_.push_back(c);
            }
            if (nonzero_.empty()) continue;  // every value of the line is zero
            before_.move_to(begin + window_start(i - begin, window_back_), i);
            before_.values(s_.data());
            double* to = result_.memptr() + static_cast<arma::uword>(unit_[i]) * result_.n_rows;
            if (ordered_) add_ordered(to);
            else add_undirected(to);
        }
    }

private:
    void add(double* to, double v) const { to[0] += binary_ && v > 0 ? 1.0 : v; }

    void add_undirected(double* to) const {
        for (std::size_t q = 0; q < nonzero_.size(); ++q) {
            const arma::uword a = nonzero_[q];
            for (arma::uword b = 0; b < p_; ++b) {
                // A pair of two non-zero codes is added once, from its smaller code.
                if (b == a || (b < a && x_[b] != 0.0)) continue;
                const arma::uword k = std::min(a, b), j = std::max(a, b);
                add(to + j * (j - 1) / 2 + k, s_[k] * x_[j] + x_[k] * s_[j] + x_[k] * x_[j]);
            }
        }
    }

    void add_ordered(double* to) const {
        for (const arma::uword b : nonzero_) {
            const double xb = x_[b];
            double* col = to + b * p_;
            for (arma::uword a = 0; a < p_; ++a)
                add(col + a, a == b ? s_[b] * xb : s_[a] * xb + 0.5 * x_[a] * xb);
        }
    }

    const arma::mat& codes_;
    std::int64_t window_back_;
    bool binary_, ordered_;
    arma::uword p_;
    arma::mat& result_;
    const std::int64_t* unit_;
    SlidingColumnSum<true> before_;
    std::vector<double> s_, x_;
    std::vector<arma::uword> nonzero_;
};

// What one pass over the codes tells: whether every value is finite, whether every
// value is an integer, and whether every window sum stays below 2^26 in absolute value
// (the longest conversation's lines times the codes times the largest value), so that
// every product of two window sums is exact.
struct CodeScan {
    bool finite = true, integer = true, small_products = true;
    // Integers whose running sums over all lines stay below 2^53, as integer_valued asks.
    bool exact_sums = false;
};

CodeScan scan_codes(const arma::mat& codes, const std::vector<std::int64_t>& bounds) {
    CodeScan scan;
    double largest = 0.0;
    const double* x = codes.memptr();
    for (arma::uword k = 0; k < codes.n_elem; ++k) {
        const double v = x[k];
        largest = std::max(largest, std::abs(v));
        scan.integer &= std::trunc(v) == v;  // false for NaN and infinities
    }
    scan.finite = std::isfinite(largest) && (scan.integer || codes.is_finite());
    scan.exact_sums = scan.integer &&
                      largest <= 9007199254740992.0 / std::max<double>(1.0, codes.n_rows);
    std::int64_t longest = 0;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        longest = std::max(longest, bounds[k + 1] - bounds[k]);
    scan.small_products = largest * static_cast<double>(longest) *
                              static_cast<double>(codes.n_cols) < 67108864.0;
    return scan;
}

// Every focal row's values written to its own column of the result.
struct RowSink {
    arma::mat& result;
    double* row(std::int64_t i) { return result.memptr() + static_cast<arma::uword>(i) * result.n_rows; }
    void done(std::int64_t) {}
};

// Every focal row's values added to the column of its unit.
struct UnitSink {
    arma::mat& result;
    const std::int64_t* unit;
    std::vector<double> scratch;
    double* row(std::int64_t) { return scratch.data(); }
    void done(std::int64_t i) {
        double* to = result.memptr() + static_cast<arma::uword>(unit[i]) * result.n_rows;
        for (std::size_t c = 0; c < scratch.size(); ++c) to[c] += scratch[c];
    }
};

template <bool Exact, class Sink>
void run_rows(const arma::mat& codes, std::int64_t window_back, std::int64_t window_forward,
              bool binary, bool ordered, const std::vector<std::int64_t>& bounds, Sink& sink) {
    if (ordered) {
        OrderedRows<Exact> rows(codes, window_back, binary);
        for (std::size_t k = 0; k + 1 < bounds.size(); ++k) rows.run(bounds[k], bounds[k + 1], sink);
    } else {
        UndirectedRows<Exact> rows(codes, window_back, window_forward, binary);
        for (std::size_t k = 0; k + 1 < bounds.size(); ++k) rows.run(bounds[k], bounds[k + 1], sink);
    }
}

// exact_sums: the codes are integers whose running sums cannot reach 2^53.
template <class Sink>
void accumulate_rows(const arma::mat& codes, std::int64_t window_back,
                     std::int64_t window_forward, bool binary, bool ordered, bool exact_sums,
                     const std::vector<std::int64_t>& bounds, Sink& sink) {
    if (exact_sums)
        run_rows<true>(codes, window_back, window_forward, binary, ordered, bounds, sink);
    else
        run_rows<false>(codes, window_back, window_forward, binary, ordered, bounds, sink);
}

constexpr const char* units_op = "accumulate_units";

// The first row of every conversation and, last, the number of rows. Lines of one
// conversation must be consecutive: an id that comes back after another one is refused.
std::vector<std::int64_t> conversation_bounds(const char* operation,
                                              const std::int64_t* conversation, std::int64_t n) {
    std::vector<std::int64_t> bounds;
    std::vector<std::int64_t> ids;
    for (std::int64_t i = 0; i < n; ++i) {
        if (i == 0 || conversation[i] != conversation[i - 1]) {
            bounds.push_back(i);
            ids.push_back(conversation[i]);
        }
    }
    bounds.push_back(n);
    std::vector<std::size_t> order(ids.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return ids[a] != ids[b] ? ids[a] < ids[b] : a < b;
    });
    for (std::size_t k = 1; k < order.size(); ++k)
        if (ids[order[k]] == ids[order[k - 1]])
            detail::throw_invalid(operation,
                                  "the lines of conversation " + std::to_string(ids[order[k]]) +
                                      " are not consecutive: it stops before line " +
                                      std::to_string(bounds[order[k - 1] + 1]) +
                                      " and starts again at line " +
                                      std::to_string(bounds[order[k]]));
    return bounds;
}

// Refuses codes holding NaN or an infinity, naming the first such value in line order.
void refuse_non_finite(const char* operation, const arma::mat& codes) {
    for (arma::uword i = 0; i < codes.n_rows; ++i)
        for (arma::uword c = 0; c < codes.n_cols; ++c)
            if (!std::isfinite(codes.at(i, c)))
                detail::throw_invalid(operation, "codes must be finite; line " +
                                                     std::to_string(i) + ", column " +
                                                     std::to_string(c) + " holds " +
                                                     std::to_string(codes.at(i, c)));
}

}  // namespace

arma::mat accumulate_stanza_by_row(const arma::mat& codes, std::int32_t window_back,
                                   std::int32_t window_forward, bool binary, bool ordered) {
    check_arguments(codes, window_back, window_forward, ordered);
    const double width = ordered ? double(codes.n_cols) * codes.n_cols
                                 : double(codes.n_cols) * (codes.n_cols - (codes.n_cols > 0)) / 2;
    detail::require_memory(op, width * codes.n_rows * sizeof(double));
    arma::mat result(connection_count(codes.n_cols, ordered), codes.n_rows, arma::fill::none);
    detail::advise_huge_pages(result.memptr(), result.n_elem * sizeof(double));
    if (result.n_elem == 0) return result;
    RowSink sink{result};
    accumulate_rows(codes, window_back, window_forward, binary, ordered, integer_valued(codes),
                    {0, static_cast<std::int64_t>(codes.n_rows)}, sink);
    return result;
}

arma::mat accumulate_stanza(const arma::mat& codes, std::int32_t window_back,
                            std::int32_t window_forward, bool binary, bool ordered) {
    return accumulate_stanza_by_row(codes, window_back, window_forward, binary, ordered).t();
}

namespace {

// The checks of accumulate_units that do not read the codes, and the conversations'
// bounds.
std::vector<std::int64_t> checked_unit_lines(std::size_t n_rows, arma::uword n_codes,
                                             LineIds conversation, LineIds unit,
                                             std::int64_t n_units, std::int32_t window_back,
                                             std::int32_t window_forward, bool ordered) {
    if (conversation.size != n_rows || unit.size != n_rows)
        detail::throw_invalid(units_op, "codes has " + std::to_string(n_rows) +
                                            " lines, conversation " +
                                            std::to_string(conversation.size) + " and unit " +
                                            std::to_string(unit.size) + "; they must agree");
    const arma::mat shape(0, n_codes);
    check_codes_and_windows(units_op, shape, window_back, window_forward, ordered);
    if (n_units < 0) detail::throw_invalid(units_op, "n_units must be >= 0");
    const std::int64_t n = static_cast<std::int64_t>(n_rows);
    for (std::int64_t i = 0; i < n; ++i)
        if (unit.data[i] < 0 || unit.data[i] >= n_units)
            detail::throw_invalid(units_op, "line " + std::to_string(i) + " has unit id " +
                                                std::to_string(unit.data[i]) + ", outside [0, " +
                                                std::to_string(n_units) + ")");
    return conversation_bounds(units_op, conversation.data, n);
}

// The lines of whole conversations, bounds[k] ... bounds[k + 1] - 1, added to their
// units' columns of result; unit[i] is the unit of the block's line i.
void add_to_units(const arma::mat& codes, const std::vector<std::int64_t>& bounds,
                  const std::int64_t* unit, const CodeScan& scan, std::int32_t window_back,
                  std::int32_t window_forward, bool binary, bool ordered, arma::mat& result) {
    if ((ordered || window_forward == 0) && scan.integer && scan.small_products) {
        SparseUnitRows rows(codes, window_back, binary, ordered, result, unit);
        for (std::size_t k = 0; k + 1 < bounds.size(); ++k) rows.run(bounds[k], bounds[k + 1]);
        return;
    }
    UnitSink sink{result, unit, std::vector<double>(result.n_rows)};
    accumulate_rows(codes, window_back, window_forward, binary, ordered, scan.exact_sums, bounds,
                    sink);
}

// Integer codes are widened to float64 a block of whole conversations at a time, about
// this many values a block (8 MiB), never less than one conversation.
constexpr double widened_block_values = 1048576.0;

template <class Int>
arma::mat accumulate_integer_units(IntegerCodes<Int> codes, LineIds conversation, LineIds unit,
                                   std::int64_t n_units, std::int32_t window_back,
                                   std::int32_t window_forward, bool binary, bool ordered) {
    if (codes.n_lines > 0 && codes.n_codes > 0 && codes.data == nullptr)
        detail::throw_invalid(units_op, "codes holds no data");
    const arma::uword p = static_cast<arma::uword>(codes.n_codes);
    const std::vector<std::int64_t> bounds = checked_unit_lines(
        codes.n_lines, p, conversation, unit, n_units, window_back, window_forward, ordered);
    const std::int64_t n = static_cast<std::int64_t>(codes.n_lines);

    // The scan of the float64 path, from the integers: every value is finite and an
    // integer; the largest magnitude decides whether sums and products stay exact.
    CodeScan scan;
    double largest = 0.0;
    const std::size_t values = codes.n_lines * codes.n_codes;
    for (std::size_t k = 0; k < values; ++k)
        largest = std::max(largest, std::abs(static_cast<double>(codes.data[k])));
    scan.exact_sums = largest <= 9007199254740992.0 / std::max<double>(1.0, double(codes.n_lines));
    std::int64_t longest = 0;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        longest = std::max(longest, bounds[k + 1] - bounds[k]);
    scan.small_products = largest * static_cast<double>(longest) * static_cast<double>(p) <
                          67108864.0;

    // Blocks of whole conversations: block b holds conversations first[b] ... first[b + 1] - 1.
    const std::int64_t per_block = std::max<std::int64_t>(
        1, static_cast<std::int64_t>(widened_block_values / std::max<double>(1.0, double(p))));
    std::vector<std::size_t> first{0};
    std::int64_t widest = 0;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        if (bounds[k + 1] - bounds[first.back()] >= per_block || k + 2 == bounds.size()) {
            widest = std::max(widest, bounds[k + 1] - bounds[first.back()]);
            first.push_back(k + 1);
        }
    }

    const arma::uword m = connection_count(p, ordered);
    detail::require_memory(units_op, (double(m) * double(n_units) +
                                      double(widest) * double(p)) * sizeof(double));
    arma::mat result(m, static_cast<arma::uword>(n_units), arma::fill::zeros);
    if (result.n_elem == 0 || n == 0) return result;
    arma::mat block;
    std::vector<std::int64_t> local;
    for (std::size_t b = 0; b + 1 < first.size(); ++b) {
        const std::int64_t from = bounds[first[b]], to = bounds[first[b + 1]];
        const arma::uword lines = static_cast<arma::uword>(to - from);
        block.set_size(lines, p);
        for (arma::uword c = 0; c < p; ++c) {
            const Int* in = codes.data + c * codes.n_lines + static_cast<std::size_t>(from);
            double* out = block.colptr(c);
            for (arma::uword i = 0; i < lines; ++i) out[i] = static_cast<double>(in[i]);
        }
        local.clear();
        for (std::size_t k = first[b]; k <= first[b + 1]; ++k) local.push_back(bounds[k] - from);
        add_to_units(block, local, unit.data + from, scan, window_back, window_forward, binary,
                     ordered, result);
    }
    return result;
}

}  // namespace

arma::mat accumulate_units_by_row(const arma::mat& codes, LineIds conversation, LineIds unit,
                                  std::int64_t n_units, std::int32_t window_back,
                                  std::int32_t window_forward, bool binary, bool ordered) {
    const std::vector<std::int64_t> bounds =
        checked_unit_lines(codes.n_rows, codes.n_cols, conversation, unit, n_units, window_back,
                           window_forward, ordered);
    const std::int64_t n = static_cast<std::int64_t>(codes.n_rows);
    const CodeScan scan = scan_codes(codes, bounds);
    if (!scan.finite) refuse_non_finite(units_op, codes);

    const arma::uword m = connection_count(codes.n_cols, ordered);
    detail::require_memory(units_op, double(m) * double(n_units) * sizeof(double));
    arma::mat result(m, static_cast<arma::uword>(n_units), arma::fill::zeros);
    if (result.n_elem == 0 || n == 0) return result;
    add_to_units(codes, bounds, unit.data, scan, window_back, window_forward, binary, ordered,
                 result);
    return result;
}

arma::mat accumulate_units_by_row(IntegerCodes<std::int8_t> codes, LineIds conversation,
                                  LineIds unit, std::int64_t n_units, std::int32_t window_back,
                                  std::int32_t window_forward, bool binary, bool ordered) {
    return accumulate_integer_units(codes, conversation, unit, n_units, window_back,
                                    window_forward, binary, ordered);
}

arma::mat accumulate_units_by_row(IntegerCodes<std::int32_t> codes, LineIds conversation,
                                  LineIds unit, std::int64_t n_units, std::int32_t window_back,
                                  std::int32_t window_forward, bool binary, bool ordered) {
    return accumulate_integer_units(codes, conversation, unit, n_units, window_back,
                                    window_forward, binary, ordered);
}

namespace {

constexpr const char* lines_op = "contributing_lines";

// The chosen columns of every focal row, kept where they are positive, per column in
// line order. Each value is computed with the very expression of UndirectedRows or
// OrderedRows from window sums moved exactly as there, so it is the same double; only
// the chosen columns are computed. Where no later line is in the window (window_forward
// 0, and every ordered window) a column neither of whose codes the focal line holds is
// exactly 0 (S*S - S*S undirected; the response's code is 0 ordered), never positive,
// so only the columns of the focal line's codes are computed: with sparse codes most
// lines hold few codes.
template <bool Exact>
class ChosenRows {
public:
    ChosenRows(const arma::mat& codes, const std::vector<arma::uword>& columns,
               std::int64_t window_back, std::int64_t window_forward, bool binary, bool ordered)
        : lines(columns.size()), values(columns.size()), codes_(codes),
          window_back_(window_back), window_forward_(window_forward), binary_(binary),
          ordered_(ordered), sparse_(ordered || window_forward == 0), p_(codes.n_cols),
          before_(codes), after_(codes), head_(codes), s_(p_), l_(p_), clipped_(p_), x_(p_),
          total_(p_), zeros_(p_, 0.0), first_(columns.size()), second_(columns.size()),
          by_code_(p_), seen_(columns.size(), 0) {
        for (std::size_t q = 0; q < columns.size(); ++q) {
            const arma::uword c = columns[q];
            arma::uword a, b;
            if (ordered) {
                a = c % p_;  // ground
                b = c / p_;  // response
            } else {
                b = 1;  // column c = b(b-1)/2 + a connects codes a < b
                while ((b + 1) * b / 2 <= c) ++b;
                a = c - b * (b - 1) / 2;
            }
            first_[q] = a;
            second_[q] = b;
            // Ordered, only the response's code can make the value non-zero.
            by_code_[b].push_back(q);
            if (!ordered) by_code_[a].push_back(q);
        }
    }

    // Room for `lines_each` lines in every column: reserved memory that is never written
    // costs nothing, and a column that grows into it is never copied.
    void reserve(std::size_t lines_each) {
        for (std::size_t q = 0; q < lines.size(); ++q) {
            lines[q].reserve(lines_each);
            values[q].reserve(lines_each);
            detail::advise_huge_pages(lines[q].data(), lines_each * sizeof(std::int64_t));
            detail::advise_huge_pages(values[q].data(), lines_each * sizeof(double));
        }
    }

    void run(std::int64_t begin, std::int64_t end) {
        const std::int64_t n_rows = static_cast<std::int64_t>(codes_.n_rows);
        if (begin < read_up_to_) {
            // The running sums only move forward: a conversation before the last one read
            // starts them from nothing, as a fresh accumulation would.
            before_ = SlidingColumnSum<Exact>(codes_);
            after_ = SlidingColumnSum<Exact>(codes_);
            head_ = SlidingColumnSum<Exact>(codes_);
        }
        read_up_to_ = end;
        for (std::int64_t i = begin; i < end; ++i) {
            const double* row = codes_.memptr() + i;
            held_.clear();
            for (arma::uword c = 0; c < p_; ++c) {
                x_[c] = row[static_cast<std::int64_t>(c) * n_rows];
                if (x_[c] != 0.0) held_.push_back(c);
            }
            // The sums move at every row, as the full accumulation moves them, so that
            // compensated sums round as they do there.
            const std::int64_t s = begin + window_start(i - begin, window_back_);
            before_.move_to(s, i);
            if (ordered_) {
                if (held_.empty()) continue;
                before_.values(s_.data());
                for (const arma::uword b : held_)
                    for (const std::size_t q : by_code_[b]) {
                        const arma::uword a = first_[q];
                        keep(q, i, a == b ? s_[b] * x_[b] : s_[a] * x_[b] + 0.5 * x_[a] * x_[b]);
                    }
                continue;
            }
            std::int64_t e = i;
            if (window_forward_ == whole_conversation || i + window_forward_ >= end) e = end - 1;
            else if (window_forward_ > 0) e = i + window_forward_;
            after_.move_to(i + 1, e + 1);
            const std::int64_t head_rows = (e - s) - window_forward_;
            const bool head = window_back_ > 1 && i > begin && head_rows > 0;
            const bool clipped = head && head_rows != i - s;
            if (clipped) head_.move_to(s, s + head_rows);
            if (sparse_ && held_.empty()) continue;
            before_.values(s_.data());
            after_.values(l_.data());
            const double* h = zeros_.data();
            if (clipped) {
                head_.values(clipped_.data());
                h = clipped_.data();
            } else if (head) {
                h = s_.data();
            }
            const double* t = window_forward_ > 0 && e - i > 0 ? l_.data() : zeros_.data();
            for (arma::uword c = 0; c < p_; ++c) total_[c] = s_[c] + x_[c] + l_[c];
            if (!sparse_) {
                for (std::size_t q = 0; q < first_.size(); ++q) undirected(q, i, h, t);
                continue;
            }
            // A column of two held codes is reached from both: computed once.
            touched_.clear();
            for (const arma::uword a : held_)
                for (const std::size_t q : by_code_[a])
                    if (!seen_[q]) {
                        seen_[q] = 1;
                        touched_.push_back(q);
                    }
            for (const std::size_t q : touched_) {
                seen_[q] = 0;
                undirected(q, i, h, t);
            }
        }
    }

    // Column q's lines, in line order, and their values.
    std::vector<std::vector<std::int64_t>> lines;
    std::vector<std::vector<double>> values;

private:
    void undirected(std::size_t q, std::int64_t i, const double* h, const double* t) {
        const arma::uword k = first_[q], j = second_[q];
        keep(q, i, total_[k] * total_[j] - h[k] * h[j] - t[k] * t[j]);
    }

    void keep(std::size_t q, std::int64_t i, double v) {
        if (v > 0) {
            lines[q].push_back(i);
            values[q].push_back(binary_ ? 1.0 : v);
        }
    }

    const arma::mat& codes_;
    std::int64_t window_back_, window_forward_;
    bool binary_, ordered_, sparse_;
    arma::uword p_;
    SlidingColumnSum<Exact> before_, after_, head_;
    // Per focal row: the window's sums before it, after it and of its clipped head, its
    // codes and the window's total; zeros for a head or tail the window does not have.
    std::vector<double> s_, l_, clipped_, x_, total_, zeros_;
    // Each chosen column's two codes, and the chosen columns of each code.
    std::vector<arma::uword> first_, second_;
    std::vector<std::vector<std::size_t>> by_code_;
    std::vector<arma::uword> held_;
    std::vector<std::size_t> touched_;
    std::vector<char> seen_;
    std::int64_t read_up_to_ = 0;  // the end of the last conversation read
};

}  // namespace

ContributingLines contributing_lines(const arma::mat& codes, LineIds conversation,
                                     LineIds columns, std::int32_t window_back,
                                     std::int32_t window_forward, bool binary, bool ordered,
                                     bool read_all, LineIds which) {
    check_codes_and_windows(lines_op, codes, window_back, window_forward, ordered);
    if (conversation.size != codes.n_rows)
        detail::throw_invalid(lines_op, "codes has " + std::to_string(codes.n_rows) +
                                            " lines and conversation " +
                                            std::to_string(conversation.size) +
                                            "; they must agree");
    if (conversation.size > 0 && conversation.data == nullptr)
        detail::throw_invalid(lines_op, "conversation holds no data");
    if (columns.size > 0 && columns.data == nullptr)
        detail::throw_invalid(lines_op, "columns holds no data");
    const arma::uword m = connection_count(codes.n_cols, ordered);
    std::vector<arma::uword> chosen(columns.size);
    for (std::size_t q = 0; q < columns.size; ++q) {
        const std::int64_t c = columns.data[q];
        if (c < 0 || static_cast<std::uint64_t>(c) >= static_cast<std::uint64_t>(m))
            detail::throw_invalid(lines_op, "columns[" + std::to_string(q) + "] is " +
                                                std::to_string(c) + ", outside [0, " +
                                                std::to_string(m) + ") for " +
                                                std::to_string(codes.n_cols) + " codes" +
                                                (ordered ? " ordered" : ""));
        chosen[q] = static_cast<arma::uword>(c);
    }
    const std::int64_t n = static_cast<std::int64_t>(codes.n_rows);
    const std::vector<std::int64_t> bounds = conversation_bounds(lines_op, conversation.data, n);
    std::int64_t longest = 0;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
        longest = std::max(longest, bounds[k + 1] - bounds[k]);
    // The window of a conversation taken alone reaches window_forward rows past its
    // last row, which must stay a 32-bit row number, as accumulate_stanza asks.
    if (!ordered && window_forward != whole_conversation && longest > 0 &&
        (longest - 1) + window_forward > int32_max)
        detail::throw_invalid(lines_op, "window_forward " + std::to_string(window_forward) +
                                            " reaches past row " + std::to_string(int32_max) +
                                            " from the last of the " + std::to_string(longest) +
                                            " lines of the longest conversation; use " +
                                            std::to_string(whole_conversation) +
                                            " to reach the last line");
    if (!codes.is_finite()) refuse_non_finite(lines_op, codes);
    const std::int64_t n_conversations = static_cast<std::int64_t>(bounds.size()) - 1;
    std::vector<std::int64_t> read;
    if (read_all) {
        read.resize(static_cast<std::size_t>(n_conversations));
        for (std::int64_t k = 0; k < n_conversations; ++k) read[k] = k;
    } else {
        if (which.size > 0 && which.data == nullptr)
            detail::throw_invalid(lines_op, "conversations holds no data");
        read.assign(which.data, which.data + which.size);
        std::vector<char> listed(static_cast<std::size_t>(n_conversations), 0);
        for (std::size_t k = 0; k < read.size(); ++k) {
            if (read[k] >= 0 && read[k] < n_conversations && listed[read[k]]++)
                detail::throw_invalid(lines_op, "conversations[" + std::to_string(k) + "] is " +
                                                    std::to_string(read[k]) +
                                                    ", listed before; list each at most once");
            if (read[k] < 0 || read[k] >= n_conversations)
                detail::throw_invalid(lines_op, "conversations[" + std::to_string(k) + "] is " +
                                                    std::to_string(read[k]) + ", outside [0, " +
                                                    std::to_string(n_conversations) +
                                                    "): the lines hold " +
                                                    std::to_string(n_conversations) +
                                                    " conversations");
        }
    }


    detail::require_memory(lines_op, double(chosen.size()) * 8.0 * double(codes.n_cols + 8));
    ChosenRows<true> exact(codes, chosen, window_back, window_forward, binary, ordered);
    ChosenRows<false> compensated(codes, chosen, window_back, window_forward, binary, ordered);
    // Integer codes, the usual case, take exact sums: their columns get room for a
    // quarter of the lines each, within 256 MiB of address space in all.
    const std::size_t room = static_cast<std::size_t>(
        std::min(double(n) / 4.0 + 16.0, 16777216.0 / std::max<double>(1.0, double(chosen.size()))));
    exact.reserve(room);
    // Each conversation with the sums accumulate_stanza chooses for it alone: exact running
    // sums where its rows hold integers small enough, else compensated ones. Its sums
    // start afresh, so its values are those of the conversation taken out by itself.
    bool any_compensated = false;
    if (!chosen.empty())
        for (const std::int64_t k : read) {
            if (integer_valued_rows(codes, bounds[k], bounds[k + 1])) {
                exact.run(bounds[k], bounds[k + 1]);
            } else {
                compensated.run(bounds[k], bounds[k + 1]);
                any_compensated = true;
            }
        }

    ContributingLines out;
    out.line = std::move(exact.lines);
    out.value = std::move(exact.values);
    if (!any_compensated) return out;
    // Lines come in the order their conversations were read, and in line order within one.
    std::vector<std::int64_t> rank(static_cast<std::size_t>(n), 0);
    {
        std::int64_t r = 0;
        for (const std::int64_t k : read)
            for (std::int64_t i = bounds[k]; i < bounds[k + 1]; ++i) rank[i] = r++;
    }
    for (std::size_t q = 0; q < chosen.size(); ++q) {
        // Each kind of sums keeps its lines in line order; merged, they stay in order.
        const std::vector<std::int64_t> la = std::move(out.line[q]);
        const std::vector<double> va = std::move(out.value[q]);
        const auto &lb = compensated.lines[q];
        const auto &vb = compensated.values[q];
        std::vector<std::int64_t>& line = out.line[q];
        std::vector<double>& value = out.value[q];
        line.clear();
        value.clear();
        line.reserve(la.size() + lb.size());
        value.reserve(la.size() + lb.size());
        std::size_t a = 0, b = 0;
        while (a < la.size() || b < lb.size()) {
            const bool from_exact = b == lb.size() || (a < la.size() && rank[la[a]] < rank[lb[b]]);
            line.push_back(from_exact ? la[a] : lb[b]);
            value.push_back(from_exact ? va[a++] : vb[b++]);
        }
        std::vector<std::int64_t>().swap(compensated.lines[q]);
        std::vector<double>().swap(compensated.values[q]);
    }
    return out;
}

}  // namespace zu
