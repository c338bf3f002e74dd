// The choice of peak and window on hand-made norm sequences, and the normal quantile
// where the Python surface cannot reach it (probabilities below 1e-16).
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "statistics/internal.hpp"
#include "statistics/window_choice.hpp"

namespace {

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

struct WindowCase {
    const char* what;
    std::vector<double> signed_norms;  // lag 0, 1, ...
    int peak_lag;
    int window_size;
};

class ChooseWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ChooseWindow, PicksPeakAndWindow) {
    const WindowCase& c = GetParam();
    zu::WindowResult result;
    result.frob_unbiased_signed = arma::vec(c.signed_norms);
    zu::choose_window(result);
    EXPECT_EQ(result.peak_lag, c.peak_lag) << c.what;
    EXPECT_EQ(result.window_size, c.window_size) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseWindow,
    ::testing::Values(
        WindowCase{"lag 0 never counts", {9.0, 0.4, 0.3, 0.1}, 1, 3},
        WindowCase{"a tie goes to the earlier lag", {1.0, 0.5, 0.8, 0.8, 0.3}, 2, 4},
        WindowCase{"exactly half is the window", {1.0, 0.8, 0.4, 0.1}, 1, 2},
        WindowCase{"a negative value ends the window", {1.0, 0.6, 0.5, -0.1, 0.5}, 1, 3},
        WindowCase{"NaN never ends the window", {1.0, 0.6, nan, 0.2}, 1, 3},
        WindowCase{"no fall: last finite lag", {1.0, 0.6, 0.5, nan, 0.4, nan}, 1, 4},
        WindowCase{"no fall and nothing finite after the peak", {1.0, 0.3, 0.6, nan}, 2, 2},
        WindowCase{"infinity is no peak", {1.0, inf, 0.7, 0.6}, 2, 3},
        WindowCase{"no positive finite value", {1.0, -0.2, 0.0, nan, -inf}, 0, 1},
        WindowCase{"only lag 0", {2.0}, 0, 1},
        WindowCase{"minus infinity ends the window", {1.0, 0.2, 0.3, -inf}, 2, 3}),
    [](const ::testing::TestParamInfo<WindowCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// A reference inverse from one Newton step on the complementary error function, which
// is accurate to a few ulps in the tails; the approximation is within 1.15e-9 of it.
double newton_from(double x, double q) {
    const double cdf = 0.5 * std::erfc(-x / std::sqrt(2.0));
    const double pdf = std::exp(-0.5 * x * x) / std::sqrt(2.0 * M_PI);
    return x - (cdf - q) / pdf;
}

TEST(NormalQuantile, DeepLowerTailWithinPublishedAccuracy) {
    for (double q : {1e-300, 1e-200, 1e-100, 1e-50, 1e-20, 1e-17}) {
        const double x = zu::normal_quantile(q);
        const double reference = newton_from(x, q);
        EXPECT_LT(std::abs(x - reference), 1.15e-9 * std::abs(reference)) << q;
    }
}

TEST(NormalQuantile, ProbabilitiesWithoutAQuantileGiveNaN) {
    for (double q : {0.0, 1.0, -0.5, 1.5, nan}) EXPECT_TRUE(std::isnan(zu::normal_quantile(q))) << q;
}

TEST(NormalQuantile, CentreAndBreakpoints) {
    EXPECT_EQ(zu::normal_quantile(0.5), 0.0);
    // Both sides of each breakpoint agree to the approximation's accuracy.
    for (double edge : {0.02425, 0.97575}) {
        const double below = zu::normal_quantile(std::nextafter(edge, 0.0));
        const double at = zu::normal_quantile(edge);
        EXPECT_NEAR(below, at, 3e-9 * std::abs(at)) << edge;
    }
}

}  // namespace
