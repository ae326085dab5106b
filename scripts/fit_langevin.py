#!/usr/bin/env python3
"""Fits the rational Langevin curve of ops/saturation/langevin.h and prints its
coefficients as C++ hex literals.

L(q) = coth q - 1/q is q A(t) / B(t) with t = q^2 for |q| < 6: A and B of
degree 5, B(0) = 1, chosen to minimise the largest relative error of L(q)/q
(a Stieltjes function of t, sum of 2 / (t + pi^2 n^2)) over 0 <= t <= 36 by a
Lawson-weighted linearised least-squares fit at 40 digits on 600 Chebyshev
points. Also prints C = B - 2A, whose coefficients are all positive, for
L'(q) = 1 - L^2 - 2 L / q = (B C - t A^2) / B^2.

Needs mpmath. Run: python3 scripts/fit_langevin.py
"""
import mpmath as mp

mp.mp.dps = 40
DEGREE = 5
T_MAX = mp.mpf(36)
POINTS = 600
ITERATIONS = 60


def langevin_over_q(t):
    if t == 0:
        return mp.mpf(1) / 3
    q = mp.sqrt(t)
    return (mp.coth(q) - 1 / q) / q


def fit():
    pts = [T_MAX * (1 - mp.cos(mp.pi * (i + mp.mpf(0.5)) / POINTS)) / 2 for i in range(POINTS)]
    values = [langevin_over_q(t) for t in pts]
    weights = [mp.mpf(1)] * POINTS
    best = None
    for _ in range(ITERATIONS):
        rows, rhs = [], []
        for t, f, w in zip(pts, values, weights):
            s = mp.sqrt(w)
            rows.append([s * t**k / f for k in range(DEGREE + 1)] + [-s * t**k for k in range(1, DEGREE + 1)])
            rhs.append(s)
        m = mp.matrix(rows)
        x = mp.lu_solve(m.T * m, m.T * mp.matrix(rhs))
        a = [x[k] for k in range(DEGREE + 1)]
        b = [mp.mpf(1)] + [x[DEGREE + 1 + k] for k in range(DEGREE)]
        errors = [(mp.polyval(a[::-1], t) / mp.polyval(b[::-1], t) - f) / f for t, f in zip(pts, values)]
        worst = max(abs(e) for e in errors)
        if best is None or worst < best[0]:
            best = (worst, a, b)
        total = sum(w * abs(e) for w, e in zip(weights, errors))
        weights = [w * abs(e) / total for w, e in zip(weights, errors)]
    return best


def main():
    worst, a, b = fit()
    c = [bk - 2 * ak for ak, bk in zip(a, b)]
    print(f"// largest relative error of L(q)/q on the fit: {mp.nstr(worst, 3)}")
    for name, coeffs in (("A", a), ("B", b), ("C", c)):
        print(f"{name}: " + ", ".join(float(v).hex() for v in coeffs))


if __name__ == "__main__":
    main()
