// Numbers written as Python's repr writes a float: the shortest digits that read back to
// the same double, in positional notation while the decimal point falls within 16
// digits of the first one (with at most 3 zeros after it), else as d.ddde+XX.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "memory.hpp"
#include "libtav/text.hpp"

namespace zu {

namespace {

constexpr const char* op = "number_rows";

void append_number(std::string& out, double value) {
    if (std::isnan(value)) return;  // a missing value is an empty field
    if (std::isinf(value)) {
        out += value > 0 ? "inf" : "-inf";
        return;
    }
    // The shortest digits, as d.ddde[+-]XX.
    char buffer[48];
    const std::to_chars_result written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const char* end = written.ptr;
    const char* at = buffer;
    if (*at == '-') {
        out += '-';
        ++at;
    }
    char digits[24];  // at most 17 significant digits
    int count = 0;
    for (; at < end && *at != 'e'; ++at)
        if (*at != '.' && count < 24) digits[count++] = *at;
    // After the 'e': the exponent's sign and digits (the buffer is not null-terminated).
    int exponent = 0;
    const bool negative = at + 1 < end && at[1] == '-';
    for (const char* e = at + 2; e < end; ++e) exponent = 10 * exponent + (*e - '0');
    if (negative) exponent = -exponent;
    // The decimal point sits after `point` digits (before the first when point <= 0).
    const int point = exponent + 1;
    if (point <= -4 || point > 16) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(count - 1));
        }
        out += exponent < 0 ? "e-" : "e+";
        const int size = std::abs(exponent);  // two or three digits
        if (size >= 100) out += static_cast<char>('0' + size / 100);
        out += static_cast<char>('0' + size / 10 % 10);
        out += static_cast<char>('0' + size % 10);
    } else if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, static_cast<std::size_t>(count));
    } else if (point >= count) {
        out.append(digits, static_cast<std::size_t>(count));
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else {
        out.append(digits, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits + point, static_cast<std::size_t>(count - point));
    }
}

}  // namespace

std::vector<std::string> number_rows(const arma::mat& values) {
    // At most 24 characters and a comma a number, and a string's own bytes per row.
    detail::require_memory(op, 25.0 * static_cast<double>(values.n_elem) +
                                   48.0 * static_cast<double>(values.n_rows));
    std::vector<std::string> rows(values.n_rows);
    for (arma::uword i = 0; i < values.n_rows; ++i) {
        std::string& row = rows[i];
        row.reserve(24 * values.n_cols);
        for (arma::uword j = 0; j < values.n_cols; ++j) {
            if (j > 0) row += ',';
            append_number(row, values(i, j));
        }
    }
    return rows;
}

}  // namespace zu
