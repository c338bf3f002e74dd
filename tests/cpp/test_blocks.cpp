// How the permutation kernels cut their work, and the team of threads that builds it.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "statistics/blocks.hpp"

namespace {

using zu::detail::product_blocks;

class Blocks : public ::testing::TestWithParam<std::pair<arma::uword, arma::uword>> {};

TEST_P(Blocks, KeepProductsWideAndChunksWithinTheirBudget) {
    const auto [n, count] = GetParam();
    const zu::detail::ProductBlocks blocks = product_blocks(n, count);
    EXPECT_GE(blocks.columns, 1u);
    EXPECT_LE(blocks.columns, count);
    // Never fewer than 64 permutations a product, unless fewer are asked for.
    EXPECT_GE(blocks.columns, std::min<arma::uword>(64, count));
    EXPECT_GE(blocks.rows, std::min<arma::uword>(64, n));
    EXPECT_LE(blocks.rows, n);
    if (blocks.rows < n) {
        // A chunk starts at a word of the memberships and stays within its bytes.
        EXPECT_EQ(blocks.rows % 64, 0u);
        EXPECT_LE(8.0 * blocks.rows * blocks.columns, zu::detail::contrast_chunk_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    UnitsAndPermutations, Blocks,
    ::testing::Values(std::make_pair(2u, 1u), std::make_pair(2310u, 10000u),
                      std::make_pair(16384u, 10000u), std::make_pair(20001u, 300u),
                      std::make_pair(1000000u, 10000u), std::make_pair(1000000u, 7u),
                      std::make_pair(100000000u, 10000u)));

TEST(Team, RunsEveryMemberOnceARunAndReturnsWhenAllHaveFinished) {
    zu::detail::Team team(4);
    ASSERT_GE(team.size(), 1u);
    std::vector<std::atomic<int>> calls(team.size());
    for (auto& c : calls) c = 0;
    std::atomic<int> finished{0};
    for (int run = 0; run < 2000; ++run) {
        finished = 0;
        auto task = [&](unsigned member, unsigned size) {
            EXPECT_EQ(size, team.size());
            ++calls[member];
            ++finished;
        };
        team.run(task);
        ASSERT_EQ(finished.load(), static_cast<int>(team.size())) << "run " << run;
    }
    for (auto& c : calls) EXPECT_EQ(c.load(), 2000);
}

}  // namespace
