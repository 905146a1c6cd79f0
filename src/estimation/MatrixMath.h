#pragma once
// Small dense matrix routines for the per-spot estimator: K x K matrices (K <= 5) in fixed-size
// locals, so they run unchanged in a device thread.

#include "core/HostDevice.h"
#include "core/Vector.h"
#include "estimation/FloatMath.h"

namespace pinpoint {

template <typename T, int K>
struct SquareMatrix {
  T elem[K * K];  // row-major

  PINPOINT_HD T& operator()(int i, int j) { return elem[i * K + j]; }
  PINPOINT_HD const T& operator()(int i, int j) const { return elem[i * K + j]; }

  PINPOINT_HD static SquareMatrix Zero() {
    SquareMatrix m;
    for (int i = 0; i < K * K; ++i) m.elem[i] = T(0);
    return m;
  }

  // Copies the upper triangle into the lower one (the accumulations fill i <= j only).
  PINPOINT_HD void MirrorUpperTriangle() {
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < i; ++j) (*this)(i, j) = (*this)(j, i);
  }
};

// Cholesky-Banachiewicz, row by row: A = L L^T with L lower-triangular (zero above the diagonal).
// Only an exactly zero pivot fails; a negative one gives a NaN root, which the caller's limits
// deal with.
template <typename T, int K>
PINPOINT_HD bool CholeskyDecompose(const SquareMatrix<T, K>& A, SquareMatrix<T, K>& L) {
  L = SquareMatrix<T, K>::Zero();
  for (int i = 0; i < K; ++i) {
    T s = 0;
    for (int k = 0; k < i; ++k) s += L(i, k) * L(i, k);
    const T t = A(i, i) - s;
    if (t == T(0)) return false;
    L(i, i) = fmath::Sqrt(t);
    for (int j = i + 1; j < K; ++j) {
      T sum = 0;
      for (int k = 0; k < i; ++k) sum += L(j, k) * L(i, k);
      L(j, i) = (A(j, i) - sum) / L(i, i);
    }
  }
  return true;
}

// Solves L L^T x = b by forward and back substitution.
template <typename T, int K>
PINPOINT_HD bool CholeskySolve(const SquareMatrix<T, K>& L, const Vector<T, K>& b,
                               Vector<T, K>& x) {
  Vector<T, K> y;
  for (int i = 0; i < K; ++i) {
    if (L(i, i) == T(0)) return false;
    T sum = b[i];
    for (int k = 0; k < i; ++k) sum -= L(i, k) * y[k];
    y[i] = sum / L(i, i);
  }
  for (int k = K - 1; k >= 0; --k) {
    T sum = y[k];
    for (int j = k + 1; j < K; ++j) sum -= L(j, k) * x[j];
    x[k] = sum / L(k, k);
  }
  return true;
}

// Inverse by LU decomposition with partial pivoting. Fails when the largest remaining pivot
// candidate of a column is below `tolerance`.
template <typename T, int K>
PINPOINT_HD bool InvertMatrix(const SquareMatrix<T, K>& matrix, T tolerance,
                              SquareMatrix<T, K>& inverse) {
  SquareMatrix<T, K> A = matrix;
  int P[K];
  for (int i = 0; i < K; ++i) P[i] = i;

  for (int i = 0; i < K; ++i) {
    int pivotRow = i;
    T largest = fmath::Abs(A(i, i));
    for (int r = i + 1; r < K; ++r)  // the first of equal candidates wins
      if (fmath::Abs(A(r, i)) > largest) {
        largest = fmath::Abs(A(r, i));
        pivotRow = r;
      }
    if (largest < tolerance) return false;
    if (pivotRow != i) {
      for (int k = 0; k < K; ++k) {
        const T a = A(i, k);
        A(i, k) = A(pivotRow, k);
        A(pivotRow, k) = a;
      }
      const int p = P[i];
      P[i] = P[pivotRow];
      P[pivotRow] = p;
    }
    for (int j = i + 1; j < K; ++j) {
      A(j, i) /= A(i, i);
      for (int k = i + 1; k < K; ++k) A(j, k) -= A(j, i) * A(i, k);
    }
  }

  for (int j = 0; j < K; ++j) {
    for (int i = 0; i < K; ++i) {
      T x = P[i] == j ? T(1) : T(0);
      for (int k = 0; k < i; ++k) x -= A(i, k) * inverse(k, j);
      inverse(i, j) = x;
    }
    for (int i = K - 1; i >= 0; --i) {
      T x = inverse(i, j);
      for (int k = i + 1; k < K; ++k) x -= A(i, k) * inverse(k, j);
      inverse(i, j) = x / A(i, i);
    }
  }
  return true;
}

}  // namespace pinpoint
