// Virtual-analog VCO: a phase accumulator in cycles read as a triangle, a saw
// or a pulse, with polyBLEP corrections at the saw's wrap and at both pulse
// edges (the triangle has no steps and is left naive). Octave and tune offsets
// set the base frequency; "pitchMod" scales it in octaves and "freqMod" adds Hz.
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/sources/polyblep_pulse.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class VcoOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"freqMod", "pitchMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"wave", {0, 1, 2}}}};

    explicit VcoOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0) {
            if (dsp::setIfFinite(freqHz_, value, 0.01, 20000.0)) updateBase();
        } else if (std::strcmp(name, "wave") == 0) {
            if (std::isfinite(value)) wave_ = static_cast<Wave>(dsp::roundToInt(value, 0, 2, 1));
        } else if (std::strcmp(name, "pw") == 0) {
            dsp::setIfFinite(pulseWidth_, value, 0.05, 0.95);
        } else if (std::strcmp(name, "octave") == 0) {
            if (dsp::setIfFinite(octaves_, value, -4.0, 4.0)) updateBase();
        } else if (std::strcmp(name, "tune") == 0) {
            if (dsp::setIfFinite(tuneSemitones_, value, -24.0, 24.0)) updateBase();
        } else if (std::strcmp(name, "amp") == 0) {
            dsp::setIfFinite(ampLinear_, value, 0.0, 4.0);
        }
    }

    void reset() { phase_ = 0.0; }

    void process(const float* freqMod, const float* pitchMod, float* out, int n) {
        if (!out) return;
        if (freqMod || pitchMod)
            runWave<true>(freqMod, pitchMod, out, n);
        else
            runWave<false>(freqMod, pitchMod, out, n);
    }

private:
    enum class Wave { Triangle = 0, Saw = 1, Pulse = 2 };

    void updateBase() { baseHz_ = freqHz_ * std::exp2(tuneSemitones_ / 12.0 + octaves_); }

    template <Wave W>
    static double waveAt(double t, double dt, double pw) {
        if constexpr (W == Wave::Triangle) {
            return 1.0 - 4.0 * std::fabs(t - 0.5);
        } else if constexpr (W == Wave::Saw) {
            return 2.0 * t - 1.0 - dsp::polyBlepResidual(t, dt);
        } else {
            return dsp::polyBlepPulse(t, dt, pw);
        }
    }

    template <bool Modulated>
    void runWave(const float* freqMod, const float* pitchMod, float* out, int n) {
        switch (wave_) {
            case Wave::Triangle: return run<Wave::Triangle, Modulated>(freqMod, pitchMod, out, n);
            case Wave::Saw: return run<Wave::Saw, Modulated>(freqMod, pitchMod, out, n);
            case Wave::Pulse: return run<Wave::Pulse, Modulated>(freqMod, pitchMod, out, n);
        }
    }

    template <Wave W, bool Modulated>
    void run(const float* freqMod, const float* pitchMod, float* out, int n) {
        const double baseHz = baseHz_;
        const double maxHz = 0.49 * sampleRate_;
        const double invRate = 1.0 / sampleRate_;
        const double pw = pulseWidth_;
        const double gain = ampLinear_;
        double dt = std::min(baseHz, maxHz) * invRate;
        double t = phase_;
        for (int i = 0; i < n; ++i) {
            if constexpr (Modulated) {
                double hz = pitchMod ? baseHz * std::exp2(pitchMod[i]) : baseHz;
                if (freqMod && std::isfinite(freqMod[i])) hz += freqMod[i];
                // A NaN from "pitchMod" holds the phase for that sample instead
                // of poisoning it for good.
                hz = hz > 0.0 ? std::min(hz, maxHz) : 0.0;
                dt = hz * invRate;
            }
            out[i] = static_cast<float>(waveAt<W>(t, dt, pw) * gain);
            t += dt;
            if (t >= 1.0) t -= 1.0;
        }
        phase_ = t;
    }

    const double sampleRate_;
    // parameters
    double freqHz_ = 440.0;
    Wave wave_ = Wave::Saw;
    double pulseWidth_ = 0.5;
    double octaves_ = 0.0;
    double tuneSemitones_ = 0.0;
    double ampLinear_ = 1.0;
    double baseHz_ = 440.0;  // "freq" with the octave and tune offsets
    // state
    double phase_ = 0.0;  // cycles, 0 <= phase < 1
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_vco(Registry& r);
}
void tshost::ts_register_vco(Registry& r) { registerOp<kelm::ops::VcoOp_Rt>(r, "vco"); }
