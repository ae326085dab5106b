#pragma once
// In-place complex FFT in single or double precision, shared by the runtime's
// spectrum and the spectral ops.

#include <cmath>
#include <utility>

namespace kelm::dsp {

// Radix-2 decimation-in-time FFT with the forward sign, X[k] = sum x[i] e^(-2 pi i k / n).
// n must be a power of two. Bit-reversed reordering, then butterfly stages of
// length 2, 4, ..., n; each stage's twiddle starts at 1 and advances by complex
// multiplication with (cos, sin)(-2 pi / length), so one stage costs one cos and
// one sin. The recurrence adds a relative error of about n times the sample
// type's epsilon to the bins (n * 1e-7 in float, n * 1e-16 in double).
template <class Sample>
inline void fftRadix2(Sample* re, Sample* im, int n) {
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int length = 2; length <= n; length <<= 1) {
        const double angle = -2.0 * 3.14159265358979323846 / length;
        const Sample stepRe = static_cast<Sample>(std::cos(angle));
        const Sample stepIm = static_cast<Sample>(std::sin(angle));
        const int half = length >> 1;
        for (int start = 0; start < n; start += length) {
            Sample wRe = 1;
            Sample wIm = 0;
            for (int k = 0; k < half; ++k) {
                const int a = start + k;
                const int b = a + half;
                const Sample tRe = re[b] * wRe - im[b] * wIm;
                const Sample tIm = re[b] * wIm + im[b] * wRe;
                re[b] = re[a] - tRe;
                im[b] = im[a] - tIm;
                re[a] += tRe;
                im[a] += tIm;
                const Sample nextRe = wRe * stepRe - wIm * stepIm;
                wIm = wRe * stepIm + wIm * stepRe;
                wRe = nextRe;
            }
        }
    }
}

}  // namespace kelm::dsp
