#include <cmath>
#include <cstdint>
#include <string>

#include "errors.hpp"
#include "memory.hpp"
#include "libtav/node_model.hpp"

namespace zu {

namespace {

// The number of codes n with n(n-1)/2 == m, or false when m is no such count.
// Exact integer arithmetic: a double estimate, then corrected by one either way.
bool undirected_code_count(arma::uword m, arma::uword& n_codes) {
    if (m == 0) {
        n_codes = 0;
        return true;
    }
    const auto pairs = [](arma::uword n) {
        // Halve the even factor first so that the product stays within 64 bits.
        return n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2);
    };
    const arma::uword guess = static_cast<arma::uword>(
        std::llround((1.0 + std::sqrt(1.0 + 8.0 * static_cast<double>(m))) / 2.0));
    for (arma::uword n = guess > 1 ? guess - 1 : 1; n <= guess + 1; ++n) {
        if (pairs(n) == m) {
            n_codes = n;
            return true;
        }
    }
    return false;
}

// The number of codes n with n*n == m, or false when m is not a perfect square.
bool directed_code_count(arma::uword m, arma::uword& n_codes) {
    const arma::uword guess =
        static_cast<arma::uword>(std::llround(std::sqrt(static_cast<double>(m))));
    for (arma::uword n = guess > 0 ? guess - 1 : 0; n <= guess + 1; ++n) {
        if (n * n == m) {
            n_codes = n;
            return true;
        }
    }
    return false;
}

// Divides each row by max(sum of its absolute values, 0.0001). A NaN in a row
// makes its sum NaN, which the clamp keeps, so the whole row becomes NaN.
void normalise_rows(arma::mat& weights) {
    const arma::vec sums = arma::clamp(arma::sum(arma::abs(weights), 1), 0.0001,
                                       arma::datum::inf);
    weights.each_col() /= sums;
}

// Refuses a self_weight that is NaN, infinite or negative (-0.0 passes).
void check_self_weight(const char* operation, double self_weight) {
    if (!(std::isfinite(self_weight) && self_weight >= 0.0))
        detail::throw_invalid(operation, "self_weight must be finite and >= 0");
}

}  // namespace

arma::mat node_weights(const arma::mat& line_weights) {
    const arma::uword m = line_weights.n_cols;
    arma::uword n_codes = 0;
    if (!undirected_code_count(m, n_codes))
        detail::throw_invalid("node_weights",
                              "line_weights has " + std::to_string(m) +
                                  " columns, which is not choose(n_codes, 2) for any n_codes");
    arma::mat weights(line_weights.n_rows, n_codes, arma::fill::zeros);
    // Rows are units; without any, the columns carry nothing to add.
    if (line_weights.n_rows == 0) return weights;
    // Column j(j-1)/2 + k connects codes k < j; whole-column adds in column order
    // give every unit the same sequence of additions as a loop unit by unit.
    arma::uword c = 0;
    for (arma::uword j = 1; j < n_codes; ++j) {
        for (arma::uword k = 0; k < j; ++k, ++c) {
            weights.col(j) += line_weights.col(c) / 2.0;
            weights.col(k) += line_weights.col(c) / 2.0;
        }
    }
    normalise_rows(weights);
    return weights;
}

arma::mat directed_node_weights(const arma::mat& line_weights, double self_weight) {
    check_self_weight("directed_node_weights", self_weight);
    const arma::uword m = line_weights.n_cols;
    arma::uword n_codes = 0;
    if (!directed_code_count(m, n_codes))
        detail::throw_invalid("directed_node_weights",
                              "line_weights has " + std::to_string(m) +
                                  " columns, which is not n_codes² for any n_codes");
    arma::mat weights(line_weights.n_rows, n_codes, arma::fill::zeros);
    if (line_weights.n_rows == 0) return weights;
    // Column j*n + k is ground k -> response j: each end gets the whole value, a
    // self-connection self_weight times its value.
    arma::uword c = 0;
    for (arma::uword j = 0; j < n_codes; ++j) {
        for (arma::uword k = 0; k < n_codes; ++k, ++c) {
            if (j == k) {
                weights.col(j) += line_weights.col(c) * self_weight;
            } else {
                weights.col(j) += line_weights.col(c);
                weights.col(k) += line_weights.col(c);
            }
        }
    }
    normalise_rows(weights);
    return weights;
}

arma::mat node_weights_by_key(const arma::mat& line_weights, const ConnectionKey& key,
                              std::int32_t n_codes, double self_weight) {
    constexpr const char* op = "node_weights_by_key";
    const arma::uword n_columns = key.from_.n_elem;
    if (n_columns != line_weights.n_cols || n_columns != key.to.n_elem)
        detail::throw_invalid(op, "the key has " + std::to_string(n_columns) +
                                      " columns; line_weights has " +
                                      std::to_string(line_weights.n_cols));
    if (n_codes < 1 ||
        (n_columns > 0 && (key.from_.max() >= static_cast<arma::uword>(n_codes) ||
                           key.to.max() >= static_cast<arma::uword>(n_codes))))
        detail::throw_invalid(op, "key index out of range for n_codes");
    check_self_weight(op, self_weight);

    // n_codes comes from the caller, not from the data: a count far beyond the key's
    // codes must fail as an allocation, not take the machine's memory. The weights and
    // the caller's copy of them.
    detail::require_memory(op, 2.0 * double(line_weights.n_rows) * n_codes * sizeof(double));
    arma::mat weights(line_weights.n_rows, static_cast<arma::uword>(n_codes), arma::fill::zeros);
    if (line_weights.n_rows == 0) return weights;
    for (arma::uword k = 0; k < n_columns; ++k) {
        const arma::uword from = key.from_[k], to = key.to[k];
        if (from == to) {
            weights.col(from) += line_weights.col(k) * self_weight;
        } else {
            weights.col(from) += line_weights.col(k);
            weights.col(to) += line_weights.col(k);
        }
    }
    normalise_rows(weights);
    return weights;
}

}  // namespace zu
