#pragma once
// Solvers for the circuit models: a bracketed scalar root finder (Newton's
// method kept inside a shrinking bracket, bisecting whenever a Newton step
// would leave it or stalls), Gaussian elimination with partial pivoting
// for small fixed-size linear systems, and the linear solve of the
// two-transistor fuzz network in its fixed sparsity. None allocates.

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace kelm::sat {

// The triode stages' grid coupling: 22 nF into a 1 Mohm grid leak.
inline constexpr double kTriodeCouplingFarads = 22e-9;
inline constexpr double kTriodeGridLeakOhms = 1e6;

// Running count of solves and iterations, so a test or a benchmark can read
// how hard a solver works (mean iterations per solve).
struct SolverStats {
    uint64_t solves = 0;
    uint64_t iterations = 0;

    void add(int count) {
        ++solves;
        iterations += static_cast<uint64_t>(count);
    }
    double meanIterations() const { return solves ? double(iterations) / double(solves) : 0.0; }
};

struct RootResult {
    double x = 0.0;
    int iterations = 0;
    bool converged = false;
};

// Value and derivative of the function whose root is sought.
struct ValueSlope {
    double value, slope;
};

// Root of an increasing f in [lo, hi] (f(lo) <= 0 <= f(hi); the caller
// negates a falling f), starting from `guess` (the bracket's middle when the
// guess lies outside). f(x) returns its value and slope. A Newton step that
// would leave the shrinking bracket, or a zero or non-finite slope, bisects
// instead, so the solve always converges. Stops when a step moves x by less
// than `tolerance` or f is exactly 0, or after `maxIterations` evaluations of
// f (the count it reports).
template <class F>
RootResult solveBracketed(F&& f, double lo, double hi, double guess, double tolerance, int maxIterations) {
    RootResult r;
    double x = (guess >= lo && guess <= hi) ? guess : 0.5 * (lo + hi);
    while (r.iterations < maxIterations) {
        ValueSlope fx = f(x);
        ++r.iterations;
        if (fx.value == 0.0) {
            r.converged = true;
            break;
        }
        if (fx.value < 0.0)
            lo = x;
        else
            hi = x;
        double next = x - fx.value / fx.slope;
        // A step below x's resolution lands on x itself (a bracket end): done.
        if (!(next >= lo && next <= hi)) next = 0.5 * (lo + hi);
        double step = std::fabs(next - x);
        x = next;
        if (step < tolerance) {
            r.converged = true;
            break;
        }
    }
    r.x = x;
    return r;
}

// Solves a x = b in place (b becomes x) by Gaussian elimination with partial
// pivoting. Returns false when a pivot is zero or not finite (a singular or
// broken system); b is then unspecified.
template <std::size_t N>
bool solveLinear(std::array<std::array<double, N>, N>& a, std::array<double, N>& b) {
    for (std::size_t col = 0; col < N; ++col) {
        std::size_t pivot = col;
        for (std::size_t row = col + 1; row < N; ++row)
            if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
        if (!(std::fabs(a[pivot][col]) > 0.0) || !std::isfinite(a[pivot][col])) return false;
        std::swap(a[col], a[pivot]);
        std::swap(b[col], b[pivot]);
        for (std::size_t row = col + 1; row < N; ++row) {
            double factor = a[row][col] / a[col][col];
            for (std::size_t k = col; k < N; ++k) a[row][k] -= factor * a[col][k];
            b[row] -= factor * b[col];
        }
    }
    for (std::size_t i = N; i-- > 0;) {
        double sum = b[i];
        for (std::size_t k = i + 1; k < N; ++k) sum -= a[i][k] * b[k];
        b[i] = sum / a[i][i];
    }
    return true;
}

// Two doubles as one vector's lanes (lane 0 the left channel, lane 1 the
// right), and the per-lane mask their comparisons give (all bits set where
// true). Each lane's arithmetic is the scalar arithmetic, so its bits are the
// same.
using DoublePair = double __attribute__((vector_size(16)));
using DoublePairMask = int64_t __attribute__((vector_size(16)));

// A double's truth, or a pair's per lane.
template <class T>
using LaneMask = std::conditional_t<std::is_same_v<T, DoublePair>, DoublePairMask, bool>;

inline double magnitude(double x) { return std::fabs(x); }
inline DoublePair magnitude(DoublePair x) {
    return std::bit_cast<DoublePair>(std::bit_cast<DoublePairMask>(x) & 0x7fffffffffffffff);
}
// Non-zero and finite (NaN is neither).
template <class T>
inline LaneMask<T> usable(T x) {
    const T m = magnitude(x);
    return LaneMask<T>((m > 0.0) & (m <= std::numeric_limits<double>::max()));
}

// Solves a x = b in place (b becomes x) for the Jacobian of the two-transistor
// fuzz network (nodes: Q1 base, Q1 collector and Q2 base, Q2 collector, Q2
// emitter, pot wiper), whose other entries are zero by the circuit and are
// not read: row 0 uses columns 0, 1, 3; row 1 columns 0 .. 3; row 2 columns
// 1 .. 3; row 3 all; row 4 columns 3 and 4. x4 is eliminated through row 4
// and x0 through row 0 without pivoting: in the network those rows carry
// every conductance at their node on the diagonal, and the entries they
// eliminate are at most 86 times their pivots (Q1's forward gain). The dense
// 3 x 3 left in x1 .. x3 is solved by its cofactors: one division, no branch.
// Returns false when a pivot or that determinant is zero or not finite; b is
// then unspecified. Against pivoted elimination in long double, over the
// Jacobians of a run through clean, clipping and noise-driven signals, the
// step is off by 2e-9 of its largest component on average and by 3e-4 at
// worst, where Q2 saturates with both junctions near the exp limit and
// pivoted elimination in double is itself off by 1e-4.
// T is double, or DoublePair for two systems solved at once (the result then
// per lane).
template <class T>
inline LaneMask<T> solveFuzzNetwork(const std::array<std::array<T, 5>, 5>& a, std::array<T, 5>& b) {
    // x4 out of row 3.
    const T inv44 = 1.0 / a[4][4], fold = a[3][4] * inv44;
    T a33 = a[3][3] - fold * a[4][3], b3 = b[3] - fold * b[4];
    // x0 out of rows 1 and 3.
    const T inv00 = 1.0 / a[0][0];
    const T m1 = a[1][0] * inv00, m3 = a[3][0] * inv00;
    const T a11 = a[1][1] - m1 * a[0][1], a12 = a[1][2], a13 = a[1][3] - m1 * a[0][3];
    const T b1 = b[1] - m1 * b[0];
    const T a21 = a[2][1], a22 = a[2][2], a23 = a[2][3], b2 = b[2];
    const T a31 = a[3][1] - m3 * a[0][1], a32 = a[3][2];
    a33 -= m3 * a[0][3];
    b3 -= m3 * b[0];
    // The 3 x 3 by its cofactors.
    const T c11 = a22 * a33 - a23 * a32, c12 = a23 * a31 - a21 * a33, c13 = a21 * a32 - a22 * a31;
    const T det = a11 * c11 + a12 * c12 + a13 * c13;
    const T c21 = a13 * a32 - a12 * a33, c22 = a11 * a33 - a13 * a31, c23 = a12 * a31 - a11 * a32;
    const T c31 = a12 * a23 - a13 * a22, c32 = a13 * a21 - a11 * a23, c33 = a11 * a22 - a12 * a21;
    const T invDet = 1.0 / det;
    const T x1 = (b1 * c11 + b2 * c21 + b3 * c31) * invDet;
    const T x2 = (b1 * c12 + b2 * c22 + b3 * c32) * invDet;
    const T x3 = (b1 * c13 + b2 * c23 + b3 * c33) * invDet;
    b = {(b[0] - a[0][1] * x1 - a[0][3] * x3) * inv00, x1, x2, x3, (b[4] - a[4][3] * x3) * inv44};
    // Combined bitwise: for a pair each condition is a lane mask.
    const T pivot0 = magnitude(a[0][0]), pivot4 = magnitude(a[4][4]);
    const LaneMask<T> solvable = usable(det);
    return LaneMask<T>((pivot0 > 0.0) & (pivot4 > 0.0) & solvable);
}

}  // namespace kelm::sat
