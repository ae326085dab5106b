#include "ops/spatial/delay_line.h"

namespace kelm::dsp {

namespace {

using RunFunction = void (*)(const float*, double, double, double, double*, int);

[[gnu::always_inline]] inline void runOf(const float* taps, double w0, double k0, double delaySamples, double* out,
                                         int n) {
    for (int j = 0; j < n; ++j) {
        // Exactly readCubic's fraction; in (0, 1) here, so its guard is not needed.
        const double frac = (w0 + j - delaySamples) - (k0 + j);
        out[j] = catmullRom(taps[j], taps[j + 1], taps[j + 2], taps[j + 3], frac);
    }
}

void runPlain(const float* taps, double w0, double k0, double delaySamples, double* out, int n) {
    runOf(taps, w0, k0, delaySamples, out, n);
}

// AVX2 only widens the lanes; no fused multiply-add, so the bits stay those of runPlain.
[[gnu::target("avx2")]] void runAvx2(const float* taps, double w0, double k0, double delaySamples, double* out,
                                     int n) {
    runOf(taps, w0, k0, delaySamples, out, n);
}

// Chosen once at start-up, before any audio thread runs.
const RunFunction kRun = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? runAvx2 : runPlain;
}();

}  // namespace

void catmullRomRun(const float* taps, double w0, double k0, double delaySamples, double* out, int n) {
    kRun(taps, w0, k0, delaySamples, out, n);
}

}  // namespace kelm::dsp
