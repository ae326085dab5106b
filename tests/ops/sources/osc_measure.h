#pragma once
// Test support for the oscillator ops: drives a registered op through its
// kernel table and measures what a listener hears (pitch, level, spectrum).

#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/op_interface.h"

namespace tstest::osc {

// One instance of a registered op, created and driven through its kernels.
class OpUnderTest {
public:
    OpUnderTest(const std::string& key, double sampleRate) {
        tshost::ts_register_all(registry_);
        info_ = registry_.find(key);
        if (!info_) throw std::runtime_error("op not registered: " + key);
        instance_ = info_->k_create(sampleRate);
    }
    ~OpUnderTest() { info_->k_destroy(instance_); }
    OpUnderTest(const OpUnderTest&) = delete;
    OpUnderTest& operator=(const OpUnderTest&) = delete;

    void set(const char* name, double value) { info_->k_setParam(instance_, name, value); }
    void reset() { info_->k_reset(instance_); }

    // Processes n samples; inputs by port position (null = unconnected), the
    // outputs named in `connected` (all when empty) into per-port vectors.
    std::vector<std::vector<float>> run(int n, const std::vector<const float*>& inputs = {},
                                        const std::vector<bool>& connected = {}) {
        std::vector<const float*> in(info_->inPorts.size() + 1, nullptr);
        for (std::size_t i = 0; i < inputs.size() && i < info_->inPorts.size(); ++i) in[i] = inputs[i];
        std::vector<std::vector<float>> outs(info_->outPorts.size(), std::vector<float>(n, 0.0f));
        std::vector<float*> out(outs.size() + 1, nullptr);
        for (std::size_t o = 0; o < outs.size(); ++o)
            if (connected.empty() || connected[o]) out[o] = outs[o].data();
        info_->k_call(instance_, in.data(), out.data(), n);
        return outs;
    }

    // First output, rendered in blocks of `block` samples with an optional constant input.
    std::vector<float> render(int n, int block = 64, const std::vector<const float*>& inputs = {}) {
        std::vector<float> all;
        all.reserve(n);
        for (int done = 0; done < n; done += block) {
            int len = std::min(block, n - done);
            std::vector<const float*> shifted;
            for (const float* p : inputs) shifted.push_back(p ? p + done : nullptr);
            auto outs = run(len, shifted);
            all.insert(all.end(), outs[0].begin(), outs[0].end());
        }
        return all;
    }

private:
    tshost::Registry registry_;
    const tshost::OpInfo* info_ = nullptr;
    void* instance_ = nullptr;
};

// Frequency from the rising zero crossings (interpolated between samples).
inline double zeroCrossingHz(const std::vector<float>& x, double sampleRate, std::size_t from = 0) {
    double first = -1.0, last = -1.0;
    int count = 0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < x.size(); ++i) {
        if (x[i - 1] <= 0.0f && x[i] > 0.0f) {
            double at = (i - 1) + x[i - 1] / double(x[i - 1] - x[i]);
            if (count == 0) first = at;
            last = at;
            ++count;
        }
    }
    if (count < 2) return 0.0;
    return (count - 1) * sampleRate / (last - first);
}

inline double rmsDb(const std::vector<float>& x, std::size_t from = 0, std::size_t to = 0) {
    if (to == 0) to = x.size();
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
    return 10.0 * std::log10(sum / double(to - from));
}

inline double peakAbs(const std::vector<float>& x, std::size_t from = 0) {
    double peak = 0.0;
    for (std::size_t i = from; i < x.size(); ++i) peak = std::max(peak, std::fabs(double(x[i])));
    return peak;
}

inline double dbOf(double linear) { return 20.0 * std::log10(linear); }

// Power spectrum |X[k]|^2 / N^2 of a power-of-two length signal (radix-2 FFT).
inline std::vector<double> powerSpectrum(const std::vector<float>& x) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> a(x.begin(), x.end());
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        std::complex<double> step = std::polar(1.0, -2.0 * M_PI / double(len));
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
    for (std::size_t k = 0; k < n; ++k) p[k] = std::norm(a[k]) / (double(n) * n);
    return p;
}

// Energy a periodic signal of `cycles` whole cycles in its length puts outside
// its harmonics below Nyquist (and DC), relative to the harmonic energy, in dB.
// With a prime cycle count the aliases land between the harmonics.
inline double aliasToHarmonicDb(const std::vector<float>& x, std::size_t cycles) {
    auto p = powerSpectrum(x);
    const std::size_t half = x.size() / 2;
    double harmonic = 0.0, alias = 0.0;
    for (std::size_t k = 1; k < half; ++k) (k % cycles == 0 ? harmonic : alias) += p[k];
    return 10.0 * std::log10(alias / harmonic);
}

}  // namespace tstest::osc
