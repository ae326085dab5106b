// Headphone crossfeed after Bauer's stereophonic-to-binaural filters: each
// output is its own side high-boosted plus the other side low-passed (one-pole
// filters), scaled back to unity at low frequencies. Float arithmetic.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_crossfeed(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class CrossfeedOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit CrossfeedOp_Rt(double sampleRate) : fs_(static_cast<float>(validRate(sampleRate))) { design(); }

    void setParam(const char* name, double value) {
        const float v = static_cast<float>(value);
        if (name == nullptr || !std::isfinite(v)) return;
        if (std::strcmp(name, "fcut") == 0) {
            fcut_ = std::clamp(v, 300.0f, 2000.0f);
            design();
        } else if (std::strcmp(name, "feed") == 0) {
            feed_ = std::clamp(v, 1.0f, 15.0f);
            design();
        }
    }

    void reset() { state_ = {}; }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if ((!outL && !outR) || n < 1) return;
        State s = state_;
        for (int i = 0; i < n; ++i) {
            const float l = inputAt(inL, i), r = inputAt(inR, i);
            s.loL = cL_ * l + pL_ * s.loL;
            s.loR = cL_ * r + pL_ * s.loR;
            s.hiL = cH0_ * l + cH1_ * s.prevL + pH_ * s.hiL;
            s.hiR = cH0_ * r + cH1_ * s.prevR + pH_ * s.hiR;
            s.prevL = l;
            s.prevR = r;
            if (outL) outL[i] = (s.hiL + s.loR) * gain_;
            if (outR) outR[i] = (s.hiR + s.loL) * gain_;
        }
        // One-pole recursions: a non-finite state starts again from silence.
        state_ = std::isfinite(s.loL + s.loR + s.hiL + s.hiR + s.prevL + s.prevR) ? s : State{};
    }

private:
    struct State {
        float loL = 0, loR = 0, hiL = 0, hiR = 0, prevL = 0, prevR = 0;
    };

    // Low-pass gain -5 feed / 6 - 3 dB on the crossed side; the high boost's
    // corner follows from the two gains so the sum stays level.
    void design() {
        const float twoPi = static_cast<float>(kTwoPi);
        const float gLdB = -5.0f * feed_ / 6.0f - 3.0f;
        const float gL = std::pow(10.0f, gLdB / 20.0f);
        const float gH = 1.0f - std::pow(10.0f, (feed_ / 6.0f - 3.0f) / 20.0f);
        const float fH = fcut_ * std::exp2((gLdB - 20.0f * std::log10(gH)) / 12.0f);
        pL_ = std::exp(-twoPi * fcut_ / fs_);
        cL_ = gL * (1.0f - pL_);
        pH_ = std::exp(-twoPi * fH / fs_);
        cH0_ = 1.0f - gH * (1.0f - pH_);
        cH1_ = -pH_;
        gain_ = 1.0f / (1.0f - gH + gL);
    }

    const float fs_;
    float fcut_ = 700.0f, feed_ = 4.5f;
    float cL_ = 0, pL_ = 0, cH0_ = 0, cH1_ = 0, pH_ = 0, gain_ = 1;
    State state_;
};

}  // namespace kelm::ops

void tshost::ts_register_crossfeed(Registry& r) { registerOp<kelm::ops::CrossfeedOp_Rt>(r, "crossfeed"); }
