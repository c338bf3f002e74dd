// A convergence failure of LAPACK's SVD cannot be provoked with data, so this test
// stands in for the routine: while `fail_svd` is set it reports non-convergence,
// otherwise it hands the call on to the real routine. The definition here takes
// precedence over the shared LAPACK for everything linked into this test program.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <armadillo>
#include <stdexcept>
#include <string>

#include "libtav/rotations.hpp"

namespace {

bool fail_svd = false;

using arma::blas_int;
using arma::blas_len;
using Gesdd = void (*)(const char*, const blas_int*, const blas_int*, double*, const blas_int*,
                       double*, double*, const blas_int*, double*, const blas_int*, double*,
                       const blas_int*, blas_int*, blas_int*, blas_len);

}  // namespace

extern "C" void dgesdd_(const char* jobz, const blas_int* m, const blas_int* n, double* a,
                        const blas_int* lda, double* s, double* u, const blas_int* ldu, double* vt,
                        const blas_int* ldvt, double* work, const blas_int* lwork,
                        blas_int* iwork, blas_int* info, blas_len jobz_len) noexcept {
    if (fail_svd) {
        *info = 1;  // the bidiagonal divide and conquer did not converge
        return;
    }
    static const auto real = reinterpret_cast<Gesdd>(dlsym(RTLD_NEXT, "dgesdd_"));
    real(jobz, m, n, a, lda, s, u, ldu, vt, ldvt, work, lwork, iwork, info, jobz_len);
}

namespace {

struct SvdFailure : ::testing::Test {
    void SetUp() override { fail_svd = true; }
    void TearDown() override { fail_svd = false; }
};

template <typename Call>
std::string runtime_message(Call call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no std::runtime_error)";
}

const arma::mat points = {{1.0, 2.0, 0.5}, {0.0, 1.0, 3.0}, {2.0, 2.0, 1.0}, {4.0, 0.0, 1.0}};
const std::string failure = "tav_svd: SVD failed to converge";

TEST_F(SvdFailure, TavSvdRaisesInsteadOfReturningAnEmptyRotation) {
    EXPECT_EQ(runtime_message([] { zu::tav_svd(points); }), failure);
    // Both the thin (more units than dimensions) and the full decomposition.
    EXPECT_EQ(runtime_message([] { zu::tav_svd(points.t()); }), failure);
}

TEST_F(SvdFailure, RotationsBuiltOnTheSvdPassTheFailureOn) {
    const arma::mat axis(arma::vec{1.0, 0.0, 0.0});
    EXPECT_EQ(runtime_message([&] { zu::orthogonal_svd(points, axis, {"a"}); }), failure);
    EXPECT_EQ(runtime_message([&] { zu::complete_rotation(points, axis, {"a"}); }), failure);
    const std::vector<zu::GroupPair> pairs = {{arma::uvec{0, 1}, arma::uvec{2, 3}}};
    EXPECT_EQ(runtime_message([&] { zu::means_rotation(points, pairs); }), failure);
}

TEST(SvdForwarding, TheRealRoutineAnswersWhenNoFailureIsStaged) {
    const zu::RotationResult result = zu::tav_svd(points);
    EXPECT_EQ(result.rotation.n_rows, 3u);
    EXPECT_NEAR(arma::norm(result.rotation.t() * result.rotation - arma::eye(3, 3), "inf"), 0.0,
                1e-12);
}

}  // namespace
