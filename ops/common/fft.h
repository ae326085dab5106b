#pragma once
// In-place complex FFT shared by the runtime's spectrum, the spectral ops (single
// precision) and table builds that need double precision.

#include <cmath>
#include <utility>

namespace kelm::dsp {

// Radix-2 decimation-in-time FFT with the forward sign, X[k] = sum x[i] e^(-2 pi i k / n).
// n must be a power of two. Bit-reversed reordering, then butterfly stages of
// length 2, 4, ..., n; each stage's twiddle starts at 1 and advances by complex
// multiplication with (cos, sin)(-2 pi / length), so one stage costs one cos and
// one sin. The recurrence adds a relative error of about n * 1e-7 to the bins.
inline void fftRadix2(float* re, float* im, int n) {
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
        const float stepRe = static_cast<float>(std::cos(angle));
        const float stepIm = static_cast<float>(std::sin(angle));
        const int half = length >> 1;
        for (int start = 0; start < n; start += length) {
            float wRe = 1.0f;
            float wIm = 0.0f;
            for (int k = 0; k < half; ++k) {
                const int a = start + k;
                const int b = a + half;
                const float tRe = re[b] * wRe - im[b] * wIm;
                const float tIm = re[b] * wIm + im[b] * wRe;
                re[b] = re[a] - tRe;
                im[b] = im[a] - tIm;
                re[a] += tRe;
                im[a] += tIm;
                const float nextRe = wRe * stepRe - wIm * stepIm;
                wIm = wRe * stepIm + wIm * stepRe;
                wRe = nextRe;
            }
        }
    }
}

// Double-precision radix-2 decimation-in-time FFT, forward (sign -) or inverse
// (sign +, scaled by 1/n). Each twiddle exp(+-2 pi i k / length) is computed
// directly with cos and sin, so the bins carry only rounding error (about
// log2(n) * 1e-16 relative). n must be a power of two.
inline void fftRadix2(double* re, double* im, int n, bool inverse) {
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    const double sign = inverse ? 1.0 : -1.0;
    for (int length = 2; length <= n; length <<= 1) {
        const double theta = sign * 2.0 * 3.14159265358979323846 / length;
        const int half = length >> 1;
        for (int k = 0; k < half; ++k) {
            const double wRe = std::cos(theta * k);
            const double wIm = std::sin(theta * k);
            for (int start = 0; start < n; start += length) {
                const int a = start + k;
                const int b = a + half;
                const double tRe = re[b] * wRe - im[b] * wIm;
                const double tIm = re[b] * wIm + im[b] * wRe;
                re[b] = re[a] - tRe;
                im[b] = im[a] - tIm;
                re[a] += tRe;
                im[a] += tIm;
            }
        }
    }
    if (inverse) {
        const double scale = 1.0 / n;
        for (int i = 0; i < n; ++i) {
            re[i] *= scale;
            im[i] *= scale;
        }
    }
}

}  // namespace kelm::dsp
