// The FFT facility alone in a library that can leave the process at dlclose
// (built without unique symbols, as clang builds the bundles), for the host
// check that loads and unloads it.

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "ops/common/fft.h"

// A complex tone of n points forward and back: the largest error against
// n times the tone.
extern "C" __attribute__((visibility("default"))) double fftRoundTripError(int n) {
    const kelm::dsp::FftPlan<double> plan(n);
    const auto points = static_cast<std::size_t>(n);
    std::vector<std::complex<double>> tone(points), bins(points), back(points);
    for (int i = 0; i < n; ++i) tone[std::size_t(i)] = std::polar(1.0, 2.0 * std::numbers::pi * 5.0 * i / n);
    plan.forward(tone.data(), bins.data());
    plan.inverse(bins.data(), back.data());
    double worst = 0.0;
    for (int i = 0; i < n; ++i) worst = std::max(worst, std::abs(back[std::size_t(i)] - double(n) * tone[std::size_t(i)]) / n);
    return worst;
}
