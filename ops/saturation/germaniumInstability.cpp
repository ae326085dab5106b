// Unstable germanium fuzz: tanh((bias + drift + x) H) less the bias point's
// own output, where the bias shifts 2 mV per degree away from 25 C and drifts
// with unit-variance noise low-passed at 0.7 Hz; then a trapezoidal tone
// low-pass (held to 0.45 fs, where it stays stable) and an equal-power mix.
// The noise generator restarts at every reset, so the drift repeats.
// Parameters are stored as sent and cleaned per block.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/saturation/stored_params.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class GermaniumInstabilityOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr uint32_t kSeed = 12648430u;

    explicit GermaniumInstabilityOp_Rt(double sampleRate) : fs_(sampleRate) {}

    void setParam(const char* name, double value) {
        struct Slot {
            const char* name;
            double* dst;
        };
        const Slot slots[] = {{"fuzz", &raw_.fuzz},   {"volume", &raw_.volume},           {"bias", &raw_.bias},
                              {"tempC", &raw_.tempC}, {"instability", &raw_.instability}, {"tone", &raw_.tone},
                              {"mix", &raw_.mix},     {"output", &raw_.output}};
        for (const auto& s : slots)
            if (std::strcmp(name, s.name) == 0) *s.dst = value;
    }

    void reset() {
        tone_.reset();
        drift_ = 0.0;
        rng_.state = kSeed;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        double fuzz = std::clamp(sat::finiteOr(raw_.fuzz, 0.7), 0.0, 1.0);
        double volume = std::clamp(sat::finiteOr(raw_.volume, 0.7), 0.0, 1.0);
        double bias = std::clamp(sat::finiteOr(raw_.bias, 0.05), -0.5, 0.5);
        double tempC = std::clamp(sat::finiteOr(raw_.tempC, 25.0), -20.0, 60.0);
        double instability = std::clamp(sat::finiteOr(raw_.instability, 0.3), 0.0, 1.0);
        double toneHz = std::min(std::clamp(sat::finiteOr(raw_.tone, 3000.0), 500.0, 8000.0), 0.45 * fs_);
        auto mix = dsp::equalPowerMix(std::clamp(sat::finiteOr(raw_.mix, 1.0), 0.0, 1.0));
        double outGain = dsp::dbToGain(std::clamp(sat::finiteOr(raw_.output, -6.0), -12.0, 12.0));

        double workingBias = bias - (tempC - 25.0) * 0.002;
        double drive = 1.0 + 60.0 * fuzz;
        double driftDepth = 0.25 * instability;
        double driftPole = std::exp(-dsp::kTwoPi * 0.7 / fs_);
        // Unit variance after the one-pole: uniform noise has variance 1/3.
        double driftGain = std::sqrt(3.0 * (1.0 + driftPole) / (1.0 - driftPole)) * (1.0 - driftPole);
        double g = dsp::tptGain(toneHz, fs_);
        double G = g / (1.0 + g);
        double wetGain = volume * mix.wet;
        double d = drift_;
        for (int i = 0; i < n; ++i) {
            double x = dsp::inputAt(in, i);
            d = std::clamp(d * driftPole + rng_.bipolar() * driftGain, -3.0, 3.0);
            double point = driftDepth * d + workingBias;
            double q = std::tanh((point + x) * drive) - std::tanh(point * drive);
            double y = tone_.lowpass(G, q);
            out[i] = static_cast<float>(dsp::flushDenormal((x * mix.dry + y * wetGain) * outGain));
        }
        drift_ = dsp::flushDenormal(d);
        tone_.s = std::isfinite(tone_.s) ? dsp::flushDenormal(tone_.s) : 0.0;
    }

private:
    struct RawParams {
        double fuzz = 0.7, volume = 0.7, bias = 0.05, tempC = 25.0, instability = 0.3, tone = 3000.0, mix = 1.0,
               output = -6.0;
    };

    const double fs_;
    RawParams raw_;
    dsp::ZdfOnePole tone_;
    double drift_ = 0.0;
    dsp::LcgRng rng_{kSeed};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_germaniumInstability(Registry& r) {
    registerOp<kelm::ops::GermaniumInstabilityOp_Rt>(r, "germaniumInstability");
}
}  // namespace tshost
