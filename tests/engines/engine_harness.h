#pragma once
// A built-in engine record on the heap, driven the way a voice drives it, and
// the measurements the engine tests share.

#include <cmath>
#include <memory>
#include <vector>

#include "engines/ts_synth.h"
#include "support/signal_measure.h"

namespace tstest {

struct Engine {
    std::unique_ptr<ts_synth> s = std::make_unique<ts_synth>();
    Engine(int id, double rate) { ts_synth_init(s.get(), id, rate); }
    ts_synth* get() { return s.get(); }
    ts_synth* operator->() { return s.get(); }
    double rate() const { return s->sampleRate; }
    void set(int slot, double value) { ts_synth_set_param(s.get(), slot, value); }
    void noteOn(double hz, double velocity = 1.0) { ts_synth_note_on(s.get(), hz, velocity); }
    void noteOff() { ts_synth_note_off(s.get()); }
    bool active() const { return ts_synth_active(s.get()) != 0; }
    Signal render(double seconds) { return renderSamples(static_cast<int>(std::lround(seconds * rate()))); }
    Signal renderSamples(int n) {
        Signal out(static_cast<std::size_t>(n));
        for (float& x : out) x = ts_synth_render1(s.get());
        return out;
    }
};

inline double midiHz(double note) { return 440.0 * std::exp2((note - 69.0) / 12.0); }
inline double cents(double measured, double expected) { return 1200.0 * std::log2(measured / expected); }

// Magnitude of the Hann-windowed DFT of x at one frequency (Goertzel).
inline double windowedMagnitude(const std::vector<double>& windowed, double hz, double rate) {
    const double w = 2.0 * M_PI * hz / rate, c = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (double v : windowed) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2));
}

inline std::vector<double> hann(const Signal& x, std::size_t from, std::size_t to) {
    std::vector<double> w(to - from);
    const double n = static_cast<double>(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = x[from + i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    return w;
}

struct Peak {
    double hz = 0.0;
    double magnitude = 0.0;
    bool interior = false;  // the maximum lies inside the searched band, not at its edge
};

// The spectral peak within +-rangeCents of `nearHz`: a 2-cent grid, then a
// parabola through the three grid points around the maximum (log magnitude).
inline Peak peakNear(const Signal& x, double rate, double nearHz, std::size_t from, std::size_t to,
                     double rangeCents = 60.0) {
    const auto w = hann(x, from, to);
    const int steps = static_cast<int>(rangeCents / 2.0);
    std::vector<double> mag(2 * steps + 1);
    for (int i = -steps; i <= steps; ++i)
        mag[i + steps] = windowedMagnitude(w, nearHz * std::exp2(2.0 * i / 1200.0), rate);
    int best = 0;
    for (int i = 1; i < static_cast<int>(mag.size()); ++i)
        if (mag[i] > mag[best]) best = i;
    Peak p;
    p.magnitude = mag[best] * 2.0 / (0.5 * static_cast<double>(w.size()));  // sine amplitude
    p.interior = best > 0 && best + 1 < static_cast<int>(mag.size());
    double offset = 0.0;
    if (p.interior) {
        const double a = std::log(mag[best - 1] + 1e-300), b = std::log(mag[best] + 1e-300),
                     c = std::log(mag[best + 1] + 1e-300);
        const double den = a - 2.0 * b + c;
        if (den < 0.0) offset = 0.5 * (a - c) / den;
    }
    p.hz = nearHz * std::exp2(2.0 * (best - steps + offset) / 1200.0);
    return p;
}

// RMS level in dB of consecutive frames of `frame` samples.
inline std::vector<double> frameDb(const Signal& x, int frame) {
    std::vector<double> out;
    for (std::size_t i = 0; i + frame <= x.size(); i += static_cast<std::size_t>(frame))
        out.push_back(rmsDb(x, i, i + static_cast<std::size_t>(frame)));
    return out;
}

// Least-squares slope of y over x.
inline double slope(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) sx += x[i], sy += y[i], sxx += x[i] * x[i], sxy += x[i] * y[i];
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

inline bool subnormal(float x) { return x != 0.0f && std::fabs(x) < 1.17549435e-38f; }

}  // namespace tstest
