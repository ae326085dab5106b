#pragma once
// Measuring filters: the complex response at named frequencies from an
// impulse response (DFT), the steady-state gain of a sine through a nonlinear
// op, the ring decay rate in dB/s, latency by cross-correlation, and analog
// prototypes evaluated at the bilinear-warped frequency (a reference that
// shares nothing with the ops' coefficient code).

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace tstest {

using Complex = std::complex<double>;

// Impulse response of an op prepared with `params`: `length` samples after a
// unit impulse on the first input (other inputs unconnected).
inline Signal impulseResponse(const std::string& key, double sampleRate, const ParamList& params, int length) {
    OpDriver op = preparedOp(key, sampleRate, params);
    Signal in = impulse(length);
    return op.render(length, {in.data()}, 256);
}

// DFT of an impulse response at one frequency: the complex response there.
inline Complex responseAt(const Signal& ir, double hz, double sampleRate) {
    Complex acc = 0.0;
    for (std::size_t i = 0; i < ir.size(); ++i)
        acc += static_cast<double>(ir[i]) * std::polar(1.0, -2.0 * M_PI * hz * static_cast<double>(i) / sampleRate);
    return acc;
}

inline double responseDb(const Signal& ir, double hz, double sampleRate) {
    return 20.0 * std::log10(std::abs(responseAt(ir, hz, sampleRate)));
}

// Log-spaced frequencies from `from` to `to` inclusive.
inline std::vector<double> logFrequencies(double from, double to, int count) {
    std::vector<double> f;
    for (int i = 0; i < count; ++i) f.push_back(from * std::pow(to / from, i / static_cast<double>(count - 1)));
    return f;
}

// Gain in dB of a sine of `amplitude` through a (possibly nonlinear) op: the
// fundamental's amplitude in the output over whole cycles of the last half
// of one second, against the input's.
inline double steadySineGainDb(const std::string& key, double sampleRate, const ParamList& params, double hz,
                               double amplitude) {
    const int length = static_cast<int>(sampleRate);
    OpDriver op = preparedOp(key, sampleRate, params);
    Signal in = sine(length, hz, sampleRate, amplitude);
    Signal out = op.render(length, {in.data()}, 256);
    const double cycle = sampleRate / hz;
    const std::size_t span = static_cast<std::size_t>(std::floor((length / 2) / cycle) * cycle + 0.5);
    const std::size_t from = static_cast<std::size_t>(length) - span;
    return toDb(magnitudeAt(out, hz, sampleRate, from, from + span) / magnitudeAt(in, hz, sampleRate, from, from + span));
}

// How fast a ring dies, in dB per second (positive when it decays): the
// least-squares slope of the RMS level in windows of `window` samples over
// [from, to).
inline double ringDecayDbPerSecond(const Signal& x, double sampleRate, std::size_t from, std::size_t to,
                                   std::size_t window = 256) {
    double st = 0, sl = 0, stt = 0, stl = 0;
    int count = 0;
    for (std::size_t w = from; w + window <= to; w += window) {
        const double t = (static_cast<double>(w) + window / 2.0) / sampleRate;
        const double level = rmsDb(x, w, w + window);
        st += t;
        sl += level;
        stt += t * t;
        stl += t * level;
        ++count;
    }
    const double slope = (count * stl - st * sl) / (count * stt - st * st);
    return -slope;
}

// An analog prototype H(s) = num(s)/den(s), polynomials in ascending powers of s.
struct AnalogPrototype {
    std::vector<double> num, den;

    Complex at(Complex s) const {
        auto poly = [s](const std::vector<double>& c) {
            Complex v = 0.0;
            for (std::size_t i = c.size(); i-- > 0;) v = v * s + c[i];
            return v;
        };
        return poly(num) / poly(den);
    }
};

// The prototype normalised to its design frequency f0, as the bilinear
// transform pre-warped at f0 puts it at f: s = j tan(pi f/fs)/tan(pi f0/fs).
inline Complex warpedResponse(const AnalogPrototype& h, double hz, double designHz, double sampleRate) {
    return h.at(Complex(0.0, std::tan(M_PI * hz / sampleRate) / std::tan(M_PI * designHz / sampleRate)));
}

// The prototype with s in rad/s, as the plain bilinear transform s = 2 fs (1 - z^-1)/(1 + z^-1) puts it at f.
inline Complex bilinearResponse(const AnalogPrototype& h, double hz, double sampleRate) {
    return h.at(Complex(0.0, 2.0 * sampleRate * std::tan(M_PI * hz / sampleRate)));
}

// A difference equation's response at f: sum b_i z^-i / (1 + sum a_i z^-i).
inline Complex digitalResponse(std::initializer_list<double> b, std::initializer_list<double> a, double hz,
                               double sampleRate) {
    const Complex zInv = std::polar(1.0, -2.0 * M_PI * hz / sampleRate);
    Complex num = 0.0, den = 1.0, p = 1.0;
    for (double c : b) {
        num += c * p;
        p *= zInv;
    }
    p = zInv;
    for (double c : a) {
        den += c * p;
        p *= zInv;
    }
    return num / den;
}

inline double dbOf(Complex h) { return 20.0 * std::log10(std::abs(h)); }

}  // namespace tstest
