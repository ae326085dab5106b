#include "ops/spatial/delay_line.h"

namespace kelm::dsp {

namespace {

template <class Sample>
inline void catmullRomRunOf(const Sample* taps, double w0, double k0, double delaySamples, double* out, int n) {
    for (int j = 0; j < n; ++j) {
        // Exactly readCubic's fraction; in (0, 1) here, so its guard is not needed.
        const double frac = (w0 + j - delaySamples) - (k0 + j);
        out[j] = catmullRom(taps[j], taps[j + 1], taps[j + 2], taps[j + 3], frac);
    }
}

}  // namespace

__attribute__((target_clones("avx2", "default")))
void catmullRomRun(const float* taps, double w0, double k0, double delaySamples, double* out, int n) {
    catmullRomRunOf(taps, w0, k0, delaySamples, out, n);
}

__attribute__((target_clones("avx2", "default")))
void catmullRomRun(const double* taps, double w0, double k0, double delaySamples, double* out, int n) {
    catmullRomRunOf(taps, w0, k0, delaySamples, out, n);
}

}  // namespace kelm::dsp
