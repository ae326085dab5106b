// Memoryless triode waveshaper: Koren's plate current at a fixed plate
// voltage (no load line) around its operating point, every tube constant
// settable. Single precision throughout, float exp, log and pow included.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/saturation/shapers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Turns each input sample into a grid voltage by multiplying it by the drive and subtracting the
// bias, then takes the plate current at that voltage. The idle current iq_ is subtracted so that a
// silent input gives zero, and the rest is scaled by outputScale_ and the trim. setParam calls
// recompute whenever a value behind iq_ or outputScale_ changes, so process only reads them. No
// signal is kept between samples, so blocks may be split anywhere.
class TubeSimOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit TubeSimOp_Rt(double) { recompute(); }

    void setParam(const char* name, double value) {
        if (!name) return;
        float v = static_cast<float>(value);
        // Tested after the narrowing, so a finite double too large for a float is dropped as well
        // and the old setting stays.
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "drive") == 0) {
            drive_ = std::clamp(v, 0.0f, 20.0f);
            return;
        }
        if (std::strcmp(name, "trim") == 0) {
            trim_ = std::clamp(v, 0.0f, 4.0f);
            return;
        }
        if (std::strcmp(name, "bias") == 0)
            bias_ = std::clamp(v, 0.0f, 5.0f);
        else if (std::strcmp(name, "plateV") == 0)
            plateV_ = std::clamp(v, 50.0f, 500.0f);
        else if (name[0] == 'm' && name[1] == 'u' && name[2] == '\0')
            tube_.mu = std::clamp(v, 5.0f, 200.0f);
        else if (name[0] == 'e' && name[1] == 'x' && name[2] == '\0')
            tube_.ex = std::clamp(v, 1.0f, 2.0f);
        else if (std::strcmp(name, "kg1") == 0)
            tube_.kg1 = std::clamp(v, 100.0f, 5000.0f);
        else if (name[0] == 'k' && name[1] == 'p' && name[2] == '\0')
            tube_.kp = std::clamp(v, 50.0f, 2000.0f);
        else if (std::strcmp(name, "kvb") == 0)
            tube_.kvb = std::clamp(v, 10.0f, 1000.0f);
        else
            return;
        recompute();
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const float gain = outputScale_ * trim_, drive = drive_, bias = bias_, plateV = plateV_, iq = iq_;
        const sat::KorenTube<float> tube = tube_;
        for (int i = 0; i < n; ++i) {
            float ip = sat::korenPlateCurrent(tube, plateV, dsp::inputAt(in, i) * drive - bias);
            float y = (ip - iq) * gain;
            // With no feedback in the shaper, a non-finite result costs this one sample and cannot
            // spread to the next.
            out[i] = std::isfinite(y) ? dsp::flushDenormal(y) : 0.0f;
        }
    }

private:
    void recompute() {
        // Must remain the same expression as in process with an input of 0, or silence would come
        // out as a constant offset.
        iq_ = sat::korenPlateCurrent(tube_, plateV_, -bias_);
        // Koren's current is inversely proportional to kg1, so multiplying by kg1 keeps that
        // constant from changing the level. At the default 1060 the scale is about 192.7.
        outputScale_ = tube_.kg1 / 5.5f;
    }

    // parameters
    float drive_ = 1.5f;
    float bias_ = 1.5f;
    float plateV_ = 250.0f;
    sat::KorenTube<float> tube_{100.0f, 1.4f, 1060.0f, 600.0f, 300.0f};
    float trim_ = 1.0f;
    // operating point
    float iq_ = 0.0f;
    float outputScale_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_tubeSim(Registry& r) { registerOp<kelm::ops::TubeSimOp_Rt>(r, "tubeSim"); }
}  // namespace tshost
