#pragma once
// Drives one instance of a registered op through its kernel table, the way the
// graph runtime does, plus the signal measurements the spatial tests share.

#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "runtime/op_interface.h"

namespace tstest::spatial {

inline const tshost::Registry& libraryRegistry() {
    static const tshost::Registry registry = [] {
        tshost::Registry r;
        tshost::ts_register_all(r);
        return r;
    }();
    return registry;
}

// One op instance; pointer lists follow the k_call layout of the op's channel mode.
class OpInstance {
public:
    explicit OpInstance(const std::string& key, double sampleRate = 48000.0)
        : info_(*libraryRegistry().find(key)), op_(info_.k_create(sampleRate)) {}
    ~OpInstance() { info_.k_destroy(op_); }
    OpInstance(const OpInstance&) = delete;
    OpInstance& operator=(const OpInstance&) = delete;

    OpInstance& set(const char* name, double value) {
        info_.k_setParam(op_, name, value);
        return *this;
    }
    void reset() { info_.k_reset(op_); }
    void call(std::vector<const float*> in, std::vector<float*> out, int n) {
        info_.k_call(op_, in.data(), out.data(), n);
    }

private:
    const tshost::OpInfo& info_;
    void* op_;
};

using Signal = std::vector<float>;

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

inline double toDb(double gain) { return 20.0 * std::log10(std::fabs(gain)); }

// Index of the loudest sample in [from, to).
inline int loudestIndex(const Signal& s, int from = 0, int to = -1) {
    if (to < 0) to = static_cast<int>(s.size());
    auto it = std::max_element(s.begin() + from, s.begin() + to,
                               [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    return static_cast<int>(it - s.begin());
}

// Indices whose magnitude exceeds the threshold.
inline std::vector<int> samplesAbove(const Signal& s, float threshold) {
    std::vector<int> at;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::fabs(s[i]) > threshold) at.push_back(static_cast<int>(i));
    return at;
}

inline bool allFinite(const Signal& s) {
    return std::all_of(s.begin(), s.end(), [](float v) { return std::isfinite(v); });
}

inline double peakAbs(const Signal& s, int from = 0, int to = -1) {
    if (to < 0) to = static_cast<int>(s.size());
    double peak = 0.0;
    for (int i = from; i < to; ++i) peak = std::max(peak, static_cast<double>(std::fabs(s[static_cast<std::size_t>(i)])));
    return peak;
}

// Magnitude of the DFT of s[from, to) at one frequency.
inline double magnitudeAt(const Signal& s, double freqHz, double sampleRate, int from, int to) {
    std::complex<double> acc = 0.0;
    for (int i = from; i < to; ++i) {
        double w = 2.0 * 3.14159265358979323846 * freqHz * (i - from) / sampleRate;
        acc += static_cast<double>(s[static_cast<std::size_t>(i)]) * std::polar(1.0, -w);
    }
    return std::abs(acc);
}

// Runs the op over whole signals in blocks: one input pointer per entry of
// `inputs` (null entries stay unconnected), `outputs` output signals of
// `length` samples, in k_call order.
inline std::vector<Signal> render(OpInstance& op, const std::vector<const Signal*>& inputs, int outputs,
                                  int length, int block = 64) {
    std::vector<Signal> out(static_cast<std::size_t>(outputs), Signal(static_cast<std::size_t>(length), 0.0f));
    for (int start = 0; start < length; start += block) {
        int n = std::min(block, length - start);
        std::vector<const float*> in;
        for (const Signal* s : inputs) in.push_back(s ? s->data() + start : nullptr);
        std::vector<float*> o;
        for (Signal& s : out) o.push_back(s.data() + start);
        op.call(in, o, n);
    }
    return out;
}

}  // namespace tstest::spatial
