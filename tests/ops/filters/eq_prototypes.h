#pragma once
// Analog prototypes of the equaliser sections, each evaluated at the
// frequency the bilinear transform pre-warped at its design frequency puts it,
// so a chain of sections is the product of these responses. They share
// nothing with the ops' coefficient code.

#include <cmath>
#include <functional>
#include <vector>

#include "ops/filters/filter_test_util.h"

namespace tstest::eqproto {

// A section's response at f for a sample rate.
using Response = std::function<Complex(double hz, double fs)>;

inline Response warped(AnalogPrototype h, double designHz) {
    return [h, designHz](double hz, double fs) { return warpedResponse(h, hz, designHz, fs); };
}

inline double amplitudeA(double gainDb) { return std::pow(10.0, gainDb / 40.0); }

// Cookbook peaking: (s^2 + s A/Q + 1) / (s^2 + s/(A Q) + 1).
inline Response peak(double hz, double q, double gainDb) {
    const double a = amplitudeA(gainDb);
    return warped({{1, a / q, 1}, {1, 1 / (a * q), 1}}, hz);
}

// Slope-1 shelves (Q = 1/sqrt 2): sqrt(A)/Q = sqrt(2 A).
inline Response lowShelf(double hz, double gainDb) {
    const double a = amplitudeA(gainDb), r = std::sqrt(2.0 * a);
    return warped({{a * a, a * r, a}, {1, r, a}}, hz);
}
inline Response highShelf(double hz, double gainDb) {
    const double a = amplitudeA(gainDb), r = std::sqrt(2.0 * a);
    return warped({{a, a * r, a * a}, {a, r, 1}}, hz);
}

inline Response lowpass(double hz, double q = M_SQRT1_2) { return warped({{1}, {1, 1 / q, 1}}, hz); }
inline Response highpass(double hz, double q = M_SQRT1_2) { return warped({{0, 0, 1}, {1, 1 / q, 1}}, hz); }
inline Response allpass(double hz, double q = M_SQRT1_2) { return warped({{1, -1 / q, 1}, {1, 1 / q, 1}}, hz); }

inline Response chain(std::vector<Response> sections) {
    return [sections](double hz, double fs) {
        Complex h = 1.0;
        for (const auto& s : sections) h *= s(hz, fs);
        return h;
    };
}

inline Response scaled(Response r, double gain) {
    return [r, gain](double hz, double fs) { return gain * r(hz, fs); };
}

// A static-setting case: the op's impulse response against the product of its sections.
struct ResponseCase {
    const char* key;
    ParamList params;
    Response expected;
    int irLength = 1 << 15;  // longer for resonances below 20 Hz
};

inline void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.key; }

// Rates of the response checks.
constexpr double kResponseRates[] = {44100.0, 48000.0, 96000.0};

inline void expectCaseResponse(const ResponseCase& c) {
    for (double fs : kResponseRates) {
        Signal ir = impulseResponse(c.key, fs, c.params, c.irLength);
        expectResponse(ir, fs, [&](double f) { return c.expected(f, fs); }, {.db = 0.02});
    }
}

}  // namespace tstest::eqproto
