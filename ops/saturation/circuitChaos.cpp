// Control signal of analog circuit imperfection: slow drift (pink-ish noise
// through a low-pass), a band of flutter noise and random collapse dips with a
// 5 ms decay, limited to +-1. Single precision apart from the generator.
// Each instance is seeded from its creation number within its engine's build,
// so the two channel instances of a node, and every node, run different
// sequences, and an engine built again starts from the same ones.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/instance_numbers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class CircuitChaosOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit CircuitChaosOp_Rt(double sampleRate)
        : sampleRate_(static_cast<float>(dsp::validRate(sampleRate))),
          collapseDecay_(std::exp(-1.0f / (0.005f * sampleRate_))) {
        state_ = 12345u + tshost::InstanceNumbers::next() * 2654435761u;
        setDriftRate(0.5f);
        setFlutterRate(15.0f);
    }

    uint32_t generatorState() const { return state_; }

    void setParam(const char* name, double value) {
        if (!name) return;
        float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "driftDepth") == 0)
            driftDepth_ = std::clamp(v, 0.0f, 1.0f);
        else if (std::strcmp(name, "driftRate") == 0)
            setDriftRate(std::clamp(v, 0.01f, 5.0f));
        else if (std::strcmp(name, "flutterDepth") == 0)
            flutterDepth_ = std::clamp(v, 0.0f, 1.0f);
        else if (std::strcmp(name, "flutterRate") == 0)
            setFlutterRate(std::clamp(v, 1.0f, 200.0f));
        else if (std::strcmp(name, "collapseRate") == 0)
            collapseRate_ = std::clamp(v, 0.0f, 50.0f);
        else if (std::strcmp(name, "collapseDepth") == 0)
            collapseDepth_ = std::clamp(v, 0.0f, 1.0f);
        else if (std::strcmp(name, "masterDepth") == 0)
            masterDepth_ = std::clamp(v, 0.0f, 1.0f);
    }

    // The generator runs on across a reset, so a reset does not replay the sequence.
    void reset() { p0_ = p1_ = p2_ = drift_ = flutterLow_ = flutterBand_ = collapse_ = 0.0f; }

    void process(float* out, int n) {
        if (!out) return;
        const float collapseChance = collapseRate_ / sampleRate_;
        uint32_t state = state_;
        float p0 = p0_, p1 = p1_, p2 = p2_, c0 = drift_, c1 = flutterLow_, e = flutterBand_, f = collapse_;
        for (int i = 0; i < n; ++i) {
            uint32_t s1 = state * 1664525u + 1013904223u;
            float white = static_cast<float>(2.0 * s1 / 4294967296.0 - 1.0);
            // Three one-poles approximate a -3 dB/octave (pink) slope.
            p0 = 0.319f * p0 + 0.681f * 0.021092379f * white;
            p1 = 0.7756f * p1 + 0.2244f * 0.071134783f * white;
            p2 = 0.9613f * p2 + 0.038699985f * 0.6887356f * white;
            c0 += (p0 + p1 + p2 - c0) * driftCoeff_;
            c1 += (white - c1) * flutterLowCoeff_;
            e += (white - c1 - e) * flutterHighCoeff_;
            // The collapse draw is the generator two steps on.
            uint32_t s2 = state * 389569705u + 1196435762u;
            float r = static_cast<float>(s2 / 4294967296.0);
            float dip = r < collapseChance ? 1.0f : f;
            f = dip * collapseDecay_;
            float y = (4.0f * flutterDepth_ * e + 20.0f * driftDepth_ * c0 - collapseDepth_ * dip) * masterDepth_;
            out[i] = std::clamp(y, -1.0f, 1.0f);
            state = s2;
        }
        state_ = state;
        p0_ = dsp::flushDenormal(p0), p1_ = dsp::flushDenormal(p1), p2_ = dsp::flushDenormal(p2);
        drift_ = dsp::flushDenormal(c0), flutterLow_ = dsp::flushDenormal(c1);
        flutterBand_ = dsp::flushDenormal(e), collapse_ = dsp::flushDenormal(f);
    }

private:
    void setDriftRate(float hz) { driftCoeff_ = 1.0f - std::exp(-2.0f * float(dsp::kPi) * hz / sampleRate_); }
    void setFlutterRate(float hz) {
        float lo = std::max(0.25f * hz, 0.5f), hi = std::min(4.0f * hz, 0.45f * sampleRate_);
        flutterLowCoeff_ = 1.0f - std::exp(-2.0f * float(dsp::kPi) * lo / sampleRate_);
        flutterHighCoeff_ = 1.0f - std::exp(-2.0f * float(dsp::kPi) * hi / sampleRate_);
    }

    const float sampleRate_;
    const float collapseDecay_;  // 5 ms
    // parameters
    float driftDepth_ = 0.1f;
    float flutterDepth_ = 0.0f;
    float collapseRate_ = 0.0f;
    float collapseDepth_ = 0.5f;
    float masterDepth_ = 1.0f;
    // coefficients
    float driftCoeff_ = 0.0f, flutterLowCoeff_ = 0.0f, flutterHighCoeff_ = 0.0f;
    // state
    uint32_t state_ = 0;
    float p0_ = 0.0f, p1_ = 0.0f, p2_ = 0.0f, drift_ = 0.0f, flutterLow_ = 0.0f, flutterBand_ = 0.0f, collapse_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_circuitChaos(Registry& r) { registerOp<kelm::ops::CircuitChaosOp_Rt>(r, "circuitChaos"); }
}  // namespace tshost
