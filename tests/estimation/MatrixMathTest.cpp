// Cholesky decomposition and solve, LU inversion and the Cramer-Rao bounds built on them.

#include "estimation/Estimator.h"
#include "estimation/MatrixMath.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pinpoint {
namespace {

template <int K>
SquareMatrix<double, K> Product(const SquareMatrix<double, K>& a, const SquareMatrix<double, K>& b,
                                bool transposeB) {
  SquareMatrix<double, K> m = SquareMatrix<double, K>::Zero();
  for (int i = 0; i < K; ++i)
    for (int j = 0; j < K; ++j)
      for (int k = 0; k < K; ++k) m(i, j) += a(i, k) * (transposeB ? b(j, k) : b(k, j));
  return m;
}

// A symmetric positive definite 4 x 4 matrix with a wide spread of scales, like a Fisher matrix of
// (x, y, I, bg).
SquareMatrix<double, 4> FisherLike() {
  return {{2.5e3, 1.0e1, 3.0, -4.0,  //
           1.0e1, 1.9e3, -2.0, 1.0,  //
           3.0, -2.0, 4.0e-2, 1.0e-2,  //
           -4.0, 1.0, 1.0e-2, 7.0}};
}

TEST(MatrixMath, CholeskyFactorsAndSolves) {
  const SquareMatrix<double, 4> A = FisherLike();
  SquareMatrix<double, 4> L;
  ASSERT_TRUE(CholeskyDecompose(A, L));
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j) EXPECT_EQ(L(i, j), 0.0);
  const SquareMatrix<double, 4> LLt = Product(L, L, true);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(LLt.elem[i], A.elem[i], 1e-9 * std::abs(A.elem[i]) + 1e-12);

  const Vector<double, 4> b{{1.0, -2.0, 0.5, 3.0}};
  Vector<double, 4> x;
  ASSERT_TRUE(CholeskySolve(L, b, x));
  for (int i = 0; i < 4; ++i) {
    double Ax = 0;
    for (int j = 0; j < 4; ++j) Ax += A(i, j) * x[j];
    EXPECT_NEAR(Ax, b[i], 1e-9);
  }
}

TEST(MatrixMath, CholeskyFailsOnlyOnAnExactlyZeroPivot) {
  SquareMatrix<double, 3> A = {{4, 2, 0, 2, 1, 0, 0, 0, 1}};  // second pivot 1 - 1 = 0
  SquareMatrix<double, 3> L;
  EXPECT_FALSE(CholeskyDecompose(A, L));
  EXPECT_FALSE(CholeskyDecompose(SquareMatrix<double, 3>::Zero(), L));
  // A negative pivot is not a failure: its root is NaN and propagates.
  A = {{1, 2, 0, 2, 1, 0, 0, 0, 1}};
  ASSERT_TRUE(CholeskyDecompose(A, L));
  EXPECT_TRUE(std::isnan(L(1, 1)));
}

TEST(MatrixMath, InvertMatrixPivotsAndInverts) {
  // Zero on the leading diagonal: only row exchanges make it invertible.
  const SquareMatrix<double, 3> A = {{0, 2, 1, 3, 0, 4, 1, 5, 0}};
  SquareMatrix<double, 3> inverse;
  ASSERT_TRUE(InvertMatrix(A, 1e-9, inverse));
  const SquareMatrix<double, 3> I = Product(A, inverse, false);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(I(i, j), i == j ? 1.0 : 0.0, 1e-12);

  SquareMatrix<double, 4> inverse4;
  ASSERT_TRUE(InvertMatrix(FisherLike(), 1e-9, inverse4));
  const SquareMatrix<double, 4> I4 = Product(FisherLike(), inverse4, false);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(I4(i, j), i == j ? 1.0 : 0.0, 1e-9);
}

TEST(MatrixMath, InvertMatrixFailsBelowTheTolerance) {
  SquareMatrix<double, 2> singular = {{1, 2, 2, 4}};
  SquareMatrix<double, 2> inverse;
  EXPECT_FALSE(InvertMatrix(singular, 1e-9, inverse));
  const SquareMatrix<double, 2> tiny = {{1e-10, 0, 0, 1}};
  EXPECT_FALSE(InvertMatrix(tiny, 1e-9, inverse));
  EXPECT_TRUE(InvertMatrix(tiny, 1e-11, inverse));
}

TEST(CRLB, SquareRootsOfTheInverseDiagonal) {
  const SquareMatrix<float, 2> F = {{4.0f, 0.0f, 0.0f, 0.25f}};
  const Vector<float, 2> crlb = ComputeCRLB(F);
  EXPECT_FLOAT_EQ(crlb[0], 0.5f);
  EXPECT_FLOAT_EQ(crlb[1], 2.0f);
  // A Fisher matrix with a zero row cannot be inverted: every bound is infinite.
  const SquareMatrix<float, 3> zeroRow = {{0, 0, 0, 0, 2, 1, 0, 1, 3}};
  const Vector<float, 3> inf = ComputeCRLB(zeroRow);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(inf[k], INFINITY);
}

}  // namespace
}  // namespace pinpoint
