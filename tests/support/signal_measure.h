#pragma once
// Test signals and what a listener would measure in them: levels in dB, pitch
// from zero crossings, energy, stereo correlation and spectra.

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace tstest {

using Signal = std::vector<float>;

constexpr std::size_t kToEnd = std::numeric_limits<std::size_t>::max();

// ------------------------------------------------------------------ signals

inline Signal filled(int n, float value) { return Signal(static_cast<std::size_t>(n), value); }

// A gate that is 1 on [on, off) and 0 elsewhere.
inline Signal gateSignal(int n, int on, int off) {
    Signal g(static_cast<std::size_t>(n), 0.0f);
    for (int i = std::max(0, on); i < std::min(n, off); ++i) g[static_cast<std::size_t>(i)] = 1.0f;
    return g;
}

inline Signal impulse(int length, int at = 0, float level = 1.0f) {
    Signal s(static_cast<std::size_t>(length), 0.0f);
    s[static_cast<std::size_t>(at)] = level;
    return s;
}

// Deterministic white noise in -amplitude .. amplitude.
inline Signal noise(int length, float amplitude = 1.0f, unsigned seed = 1) {
    Signal s(static_cast<std::size_t>(length));
    unsigned x = seed;
    for (float& v : s) {
        x = x * 1664525u + 1013904223u;
        v = amplitude * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
    }
    return s;
}

inline uint32_t bitsOf(float x) { return std::bit_cast<uint32_t>(x); }

// ------------------------------------------------------------- measurements

inline bool allFinite(const Signal& s) {
    return std::all_of(s.begin(), s.end(), [](float v) { return std::isfinite(v); });
}

inline double toDb(double gain) { return 20.0 * std::log10(std::fabs(gain)); }

// Sum of squares over [from, to).
inline double energy(const Signal& x, std::size_t from = 0, std::size_t to = kToEnd) {
    to = std::min(to, x.size());
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// RMS level of [from, to) in dB; silence reads -300 dB rather than -inf.
inline double rmsDb(const Signal& x, std::size_t from = 0, std::size_t to = kToEnd) {
    to = std::min(to, x.size());
    return 10.0 * std::log10(energy(x, from, to) / static_cast<double>(to - from) + 1e-30);
}

inline double peakAbs(const Signal& x, std::size_t from = 0, std::size_t to = kToEnd) {
    to = std::min(to, x.size());
    double peak = 0.0;
    for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(static_cast<double>(x[i])));
    return peak;
}

// Normalised cross-correlation of two channels at lag 0 over [from, to).
inline double correlation(const Signal& a, const Signal& b, std::size_t from, std::size_t to) {
    double ab = 0.0;
    for (std::size_t i = from; i < to; ++i) ab += static_cast<double>(a[i]) * b[i];
    return ab / std::sqrt(energy(a, from, to) * energy(b, from, to));
}

// Indices whose magnitude exceeds the threshold.
inline std::vector<int> samplesAbove(const Signal& s, float threshold) {
    std::vector<int> at;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::fabs(s[i]) > threshold) at.push_back(static_cast<int>(i));
    return at;
}

// Frequency from the rising zero crossings within [from, to), interpolated
// between samples; 0 with fewer than two crossings.
inline double zeroCrossingHz(const Signal& x, double sampleRate, std::size_t from = 0, std::size_t to = kToEnd) {
    to = std::min(to, x.size());
    double first = -1.0, last = -1.0;
    int count = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (x[i - 1] <= 0.0f && x[i] > 0.0f) {
            double at = static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]);
            if (count == 0) first = at;
            last = at;
            ++count;
        }
    }
    if (count < 2) return 0.0;
    return (count - 1) * sampleRate / (last - first);
}

// Magnitude of the DFT of s[from, to) at one frequency.
inline double magnitudeAt(const Signal& s, double freqHz, double sampleRate, std::size_t from, std::size_t to) {
    std::complex<double> acc = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        double w = 2.0 * M_PI * freqHz * static_cast<double>(i - from) / sampleRate;
        acc += static_cast<double>(s[i]) * std::polar(1.0, -w);
    }
    return std::abs(acc);
}

// Power spectrum |X[k]|^2 / N^2 of a power-of-two length signal (radix-2 FFT).
inline std::vector<double> powerSpectrum(const Signal& x) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> a(x.begin(), x.end());
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        std::complex<double> step = std::polar(1.0, -2.0 * M_PI / static_cast<double>(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w = 1.0;
            for (std::size_t k = 0; k < len / 2; ++k) {
                auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
    std::vector<double> p(n);
    for (std::size_t k = 0; k < n; ++k) p[k] = std::norm(a[k]) / (static_cast<double>(n) * n);
    return p;
}

// The strongest spectral line of the first 4096 samples, under a 4-term
// Blackman-Harris window (sidelobes below -92 dB, main lobe +-4 bins), and the
// strongest bin more than five bins away from it, in dB below it.
struct SpectralLine {
    double hz = 0.0;
    double restDb = 0.0;
};

inline SpectralLine strongestLine(const Signal& x, double sampleRate) {
    constexpr std::size_t kN = 4096;
    Signal windowed(kN);
    for (std::size_t i = 0; i < kN && i < x.size(); ++i) {
        const double p = 2.0 * M_PI * static_cast<double>(i) / (kN - 1);
        const double w = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
        windowed[i] = static_cast<float>(x[i] * w);
    }
    const std::vector<double> power = powerSpectrum(windowed);
    std::size_t peak = 1;
    for (std::size_t k = 1; k < kN / 2; ++k)
        if (power[k] > power[peak]) peak = k;
    double rest = 0.0;
    for (std::size_t k = 1; k < kN / 2; ++k)
        if (k + 5 < peak || k > peak + 5) rest = std::max(rest, power[k]);
    return {static_cast<double>(peak) * sampleRate / kN,
            10.0 * std::log10(std::max(rest, 1e-30) / std::max(power[peak], 1e-30))};
}

// Energy a periodic signal of `cycles` whole cycles in its length puts outside
// its harmonics below Nyquist (and DC), relative to the harmonic energy, in dB.
// With a prime cycle count the aliases land between the harmonics.
inline double aliasToHarmonicDb(const Signal& x, std::size_t cycles) {
    auto p = powerSpectrum(x);
    const std::size_t half = x.size() / 2;
    double harmonic = 0.0, alias = 0.0;
    for (std::size_t k = 1; k < half; ++k) (k % cycles == 0 ? harmonic : alias) += p[k];
    return 10.0 * std::log10(alias / harmonic);
}

// Energy a periodic signal of `cycles` whole cycles in its length puts off its
// harmonics below Nyquist (DC excluded), relative to the fundamental alone, in dB.
inline double aliasToFundamentalDb(const Signal& x, std::size_t cycles) {
    auto p = powerSpectrum(x);
    const std::size_t half = x.size() / 2;
    double alias = 0.0;
    for (std::size_t k = 1; k < half; ++k)
        if (k % cycles != 0) alias += p[k];
    return 10.0 * std::log10(alias / p[cycles]);
}

// Amplitude of harmonic h of a signal holding `cycles` whole cycles in its
// (power-of-two) length: a sinusoid of amplitude A reads A.
inline double harmonicAmplitude(const Signal& x, std::size_t cycles, std::size_t h) {
    return 2.0 * std::sqrt(powerSpectrum(x)[cycles * h]);
}

// A sine of `amplitude` at freqHz, sample i = amplitude sin(2 pi f i / fs + phase).
inline Signal sine(int length, double freqHz, double sampleRate, double amplitude = 1.0, double phase = 0.0) {
    Signal s(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<float>(amplitude *
                                  std::sin(2.0 * M_PI * freqHz * static_cast<double>(i) / sampleRate + phase));
    return s;
}

// A band-limited sawtooth of `amplitude` at freqHz: every harmonic below
// Nyquist, harmonic h at amplitude (2/pi)/h, so the peak is near `amplitude`.
inline Signal sawtooth(int length, double freqHz, double sampleRate, double amplitude = 1.0) {
    Signal s(static_cast<std::size_t>(length), 0.0f);
    for (int h = 1; h * freqHz < 0.5 * sampleRate; ++h) {
        const double a = amplitude * (2.0 / M_PI) / h;
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] += static_cast<float>(a * std::sin(2.0 * M_PI * h * freqHz * static_cast<double>(i) / sampleRate));
    }
    return s;
}

// The lag (0 .. maxLag) at which `delayed` best matches `reference`.
inline int latencyByCrossCorrelation(const Signal& reference, const Signal& delayed, int maxLag) {
    int best = 0;
    double bestValue = -1e300;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (std::size_t i = 0; i + static_cast<std::size_t>(lag) < delayed.size() && i < reference.size(); ++i)
            sum += static_cast<double>(reference[i]) * delayed[i + static_cast<std::size_t>(lag)];
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

// Levels of harmonics 1..maxHarmonic of f0 in [from, to) (a whole number of
// cycles, so single DFT bins do not leak), in dB relative to the fundamental;
// entry 0 is the fundamental's own amplitude in dB.
inline std::vector<double> harmonicsDb(const Signal& s, double f0, double sampleRate, std::size_t from, std::size_t to,
                                       int maxHarmonic = 10) {
    const double scale = 2.0 / static_cast<double>(to - from);
    const double fundamental = magnitudeAt(s, f0, sampleRate, from, to);
    std::vector<double> db(static_cast<std::size_t>(maxHarmonic) + 1);
    db[0] = 20.0 * std::log10(fundamental * scale + 1e-300);
    for (int h = 1; h <= maxHarmonic; ++h)
        db[static_cast<std::size_t>(h)] =
            20.0 * std::log10(magnitudeAt(s, h * f0, sampleRate, from, to) / fundamental + 1e-300);
    return db;
}

// Total harmonic distortion over harmonics 2..maxHarmonic, in dB re the fundamental.
inline double thdDb(const Signal& s, double f0, double sampleRate, std::size_t from, std::size_t to,
                    int maxHarmonic = 10) {
    auto db = harmonicsDb(s, f0, sampleRate, from, to, maxHarmonic);
    double power = 0.0;
    for (int h = 2; h <= maxHarmonic; ++h) power += std::pow(10.0, db[static_cast<std::size_t>(h)] / 10.0);
    return 10.0 * std::log10(power + 1e-300);
}

}  // namespace tstest
