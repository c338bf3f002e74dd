// contributing_lines beside accumulate_stanza run on each conversation alone: the
// running sums start afresh at every conversation, each conversation keeps the exact or
// compensated sums it would get alone, and the chosen columns and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "libtav/accumulation.hpp"

namespace {

// Conversations of the given lengths, ids 10, 11, ...
std::vector<std::int64_t> ids_of(const std::vector<int>& lengths) {
    std::vector<std::int64_t> ids;
    for (std::size_t k = 0; k < lengths.size(); ++k) ids.insert(ids.end(), lengths[k], 10 + std::int64_t(k));
    return ids;
}

// What contributing_lines should give: the positive values of each chosen column of
// accumulate_stanza on every conversation taken out on its own.
zu::ContributingLines expected(const arma::mat& codes, const std::vector<int>& lengths,
                               const std::vector<std::int64_t>& columns, std::int32_t back,
                               std::int32_t forward, bool ordered) {
    std::vector<arma::mat> values;
    arma::uword first = 0;
    for (int length : lengths) {
        values.push_back(zu::accumulate_stanza(codes.rows(first, first + length - 1), back,
                                               forward, false, ordered));
        first += length;
    }
    zu::ContributingLines out;
    for (std::int64_t c : columns) {
        out.line.emplace_back();
        out.value.emplace_back();
        std::int64_t line = 0;
        for (const arma::mat& block : values)
            for (arma::uword i = 0; i < block.n_rows; ++i, ++line)
                if (block(i, c) > 0) {
                    out.line.back().push_back(line);
                    out.value.back().push_back(block(i, c));
                }
    }
    return out;
}

void expect_same(const zu::ContributingLines& got, const zu::ContributingLines& want) {
    EXPECT_EQ(got.line, want.line);
    ASSERT_EQ(got.value.size(), want.value.size());
    for (std::size_t q = 0; q < want.value.size(); ++q) {
        ASSERT_EQ(got.value[q].size(), want.value[q].size());
        for (std::size_t k = 0; k < want.value[q].size(); ++k)
            EXPECT_EQ(got.value[q][k], want.value[q][k]) << q << ", " << k;
    }
}

arma::mat sparse_codes(arma::uword n, arma::uword p, unsigned seed) {
    arma::arma_rng::set_seed(seed);
    arma::mat codes = arma::floor(3.0 * arma::randu<arma::mat>(n, p));
    codes.elem(arma::find(arma::randu<arma::mat>(n, p) < 0.5)).zeros();
    return codes;
}

TEST(ContributingLines, WindowsStopAtEveryConversation) {
    // Conversations of one line between longer ones: a window must not reach into the
    // conversation before, nor a forward window into the one after.
    const std::vector<int> lengths{1, 5, 1, 1, 7, 3, 1};
    const arma::mat codes = sparse_codes(19, 4, 3);
    const std::vector<std::int64_t> ids = ids_of(lengths);
    const std::vector<std::int64_t> columns{0, 5, 2, 2};
    for (const auto& [back, forward] : std::vector<std::pair<int, int>>{
             {1, 0}, {3, 0}, {2, 2}, {zu::whole_conversation, 1}, {4, zu::whole_conversation}}) {
        SCOPED_TRACE(back);
        expect_same(zu::contributing_lines(codes, {ids.data(), ids.size()},
                                           {columns.data(), columns.size()}, back, forward,
                                           false, false),
                    expected(codes, lengths, columns, back, forward, false));
    }
    const std::vector<std::int64_t> directed{1, 4, 7, 14};
    expect_same(zu::contributing_lines(codes, {ids.data(), ids.size()},
                                       {directed.data(), directed.size()}, 3, 0, false, true),
                expected(codes, lengths, directed, 3, 0, true));
}

TEST(ContributingLines, EachConversationKeepsTheSumsItWouldGetAlone) {
    // One conversation of fractions (compensated sums) between integer ones (exact sums),
    // and one of integers too large for exact sums over all the lines.
    const std::vector<int> lengths{6, 6, 6};
    arma::mat codes = sparse_codes(18, 3, 8);
    codes.rows(6, 11) *= 0.1;
    codes(6, 0) = 1e15;
    codes(7, 0) = -1e15 + 0.3;
    codes.rows(12, 17) *= 1125899906842624.0;  // 2^50
    const std::vector<std::int64_t> ids = ids_of(lengths);
    const std::vector<std::int64_t> columns{0, 1, 2};
    expect_same(zu::contributing_lines(codes, {ids.data(), ids.size()},
                                       {columns.data(), columns.size()}, 4, 1, false, false),
                expected(codes, lengths, columns, 4, 1, false));
}

TEST(ContributingLines, BinaryGivesOnesOnTheSameLines) {
    const arma::mat codes = sparse_codes(12, 3, 5);
    const std::vector<std::int64_t> ids(12, 0), columns{0, 1, 2};
    const zu::ContributingLines raw = zu::contributing_lines(
        codes, {ids.data(), ids.size()}, {columns.data(), columns.size()}, 3, 0, false, false);
    const zu::ContributingLines ones = zu::contributing_lines(
        codes, {ids.data(), ids.size()}, {columns.data(), columns.size()}, 3, 0, true, false);
    EXPECT_EQ(ones.line, raw.line);
    for (std::size_t q = 0; q < raw.value.size(); ++q)
        EXPECT_EQ(ones.value[q], std::vector<double>(raw.value[q].size(), 1.0));
}

TEST(ContributingLines, RefusesWhatItCannotRead) {
    const arma::mat codes = sparse_codes(4, 3, 1);
    const std::vector<std::int64_t> ids{0, 0, 1, 0}, good{0, 1, 1, 1}, short_ids{0, 0};
    const std::vector<std::int64_t> column{3}, negative{-1}, fine{0};
    EXPECT_THROW(zu::contributing_lines(codes, {ids.data(), ids.size()}, {fine.data(), 1}, 2, 0,
                                        false, false),
                 std::invalid_argument);  // conversation 0 comes back
    EXPECT_THROW(zu::contributing_lines(codes, {short_ids.data(), 2}, {fine.data(), 1}, 2, 0,
                                        false, false),
                 std::invalid_argument);
    EXPECT_THROW(zu::contributing_lines(codes, {good.data(), 4}, {column.data(), 1}, 2, 0, false,
                                        false),
                 std::invalid_argument);
    EXPECT_THROW(zu::contributing_lines(codes, {good.data(), 4}, {negative.data(), 1}, 2, 0,
                                        false, false),
                 std::invalid_argument);
    // The longest conversation has 3 lines: a forward window of 2^31 - 2 reaches row 2^31.
    EXPECT_THROW(zu::contributing_lines(codes, {good.data(), 4}, {fine.data(), 1}, 2,
                                        zu::whole_conversation - 1, false, false),
                 std::invalid_argument);
    EXPECT_NO_THROW(zu::contributing_lines(codes, {good.data(), 4}, {fine.data(), 1}, 2,
                                           zu::whole_conversation - 2, false, false));
}

}  // namespace
