#pragma once
// Shared checks of the filter op tests.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "support/filter_response.h"
#include "support/host_rates.h"

namespace tstest {

// Where a response is checked in dB and where by its distance from the
// expected one, relative to full scale.
struct ResponseTolerance {
    double db = 0.01;
    double floorDb = -60.0;
    double belowFloor = 1e-4;
};

// The op's impulse response against `expected` at 40 log-spaced frequencies
// from 20 Hz to 0.45 fs: within `tol.db` wherever the expected response is
// above `tol.floorDb` (below it, float rounding of the impulse response or of
// single-precision coefficients dominates, so there the difference must stay
// under `tol.belowFloor` of full scale).
inline void expectResponse(const Signal& ir, double fs, const std::function<Complex(double)>& expected,
                           ResponseTolerance tol = {}) {
    for (double f : logFrequencies(20.0, 0.45 * fs, 40)) {
        SCOPED_TRACE(testing::Message() << "at " << f << " Hz, fs " << fs);
        const Complex want = expected(f), got = responseAt(ir, f, fs);
        if (dbOf(want) > tol.floorDb)
            EXPECT_NEAR(dbOf(got), dbOf(want), tol.db);
        else
            EXPECT_LT(std::abs(got - want), tol.belowFloor);
    }
}

}  // namespace tstest
