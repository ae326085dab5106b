#pragma once
// Solvers for the circuit models: a bracketed scalar root finder (Newton's
// method kept inside a shrinking bracket, bisecting whenever a Newton step
// would leave it or stalls) and Gaussian elimination with partial pivoting
// for small fixed-size linear systems. Neither allocates.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

}  // namespace kelm::sat
