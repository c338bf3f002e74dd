// Co-occurrence accumulation: the connection layouts and the stanza window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "libtav/records.hpp"

namespace zu {

// Key of the undirected layout: column j*(j-1)/2 + k connects codes k < j, or with
// the diagonal column j*(j+1)/2 + k connects codes k <= j.
ConnectionKey undirected_connection_key(std::int32_t n_codes, bool diagonal);

// Key of the directed layout: column j*n + i is ground i -> response j.
ConnectionKey directed_connection_key(std::int32_t n_codes);

// The special window extent that reaches the first (back) or last (forward) row.
inline constexpr std::int32_t whole_conversation = std::numeric_limits<std::int32_t>::max();

// Connection values of every focal row from a moving window of rows: n_rows x
// choose(n_codes, 2) (undirected) or n_rows x n_codes^2 (ordered).
arma::mat accumulate_stanza(const arma::mat& codes, std::int32_t window_back,
                            std::int32_t window_forward, bool binary, bool ordered);

// The same values laid out one focal row per column (connections x n_rows), the
// memory order of a row-major n_rows x connections array.
arma::mat accumulate_stanza_by_row(const arma::mat& codes, std::int32_t window_back,
                                   std::int32_t window_forward, bool binary, bool ordered);

// A read-only view of one integer id per line, in the caller's memory.
struct LineIds {
    const std::int64_t* data = nullptr;
    std::size_t size = 0;
};

// The connection values of every line summed into its unit: n_connections x n_units
// (one unit per column), where a line's values are its row of accumulate_stanza run
// on the line's own conversation. Lines of a conversation are consecutive and in
// their order of speech; windows never cross conversations. unit ids lie in
// [0, n_units). Costs the same per line whatever the window, and never holds a
// per-line result.
arma::mat accumulate_units_by_row(const arma::mat& codes, LineIds conversation, LineIds unit,
                                  std::int64_t n_units, std::int32_t window_back,
                                  std::int32_t window_forward, bool binary, bool ordered);

// The lines whose value in chosen connections is positive, each conversation's lines
// read with the window of accumulate_stanza on that conversation alone (windows never
// cross conversations; a new conversation starts where the id changes, and the lines
// of one conversation must be consecutive). Connection columns[q] of line i is what
// row i - first line of its conversation of accumulate_stanza(codes of the
// conversation, ...) holds, the same double: running sums are exact or compensated
// as that call chooses them, conversation by conversation. Only the chosen columns are
// computed, and where no later line is in the window only those of the codes a line
// holds.
struct ContributingLines {
    // Column q's lines, in line order, are line[q], with their values in value[q] (1 for
    // every one of them when binary).
    std::vector<std::vector<std::int64_t>> line;
    std::vector<std::vector<double>> value;
};

// Only the conversations listed in `which` (their places among the conversations, from
// 0, in the order given) are read when `read_all` is false.
ContributingLines contributing_lines(const arma::mat& codes, LineIds conversation,
                                     LineIds columns, std::int32_t window_back,
                                     std::int32_t window_forward, bool binary, bool ordered,
                                     bool read_all = true, LineIds which = {});

// Integer codes in the caller's memory, one column per code: code c of line i at
// data[c * n_lines + i] (a column-major n_lines x n_codes array).
template <class Int>
struct IntegerCodes {
    const Int* data = nullptr;
    std::size_t n_lines = 0, n_codes = 0;
};

// accumulate_units_by_row of 8- or 32-bit integer codes, with the same result as their
// float64 values give: the codes are widened a block of whole conversations at a time,
// never all at once.
arma::mat accumulate_units_by_row(IntegerCodes<std::int8_t> codes, LineIds conversation,
                                  LineIds unit, std::int64_t n_units, std::int32_t window_back,
                                  std::int32_t window_forward, bool binary, bool ordered);
arma::mat accumulate_units_by_row(IntegerCodes<std::int32_t> codes, LineIds conversation,
                                  LineIds unit, std::int64_t n_units, std::int32_t window_back,
                                  std::int32_t window_forward, bool binary, bool ordered);

}  // namespace zu
