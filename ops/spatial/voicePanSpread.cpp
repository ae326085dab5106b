// Per-voice fixed stereo placement: from its voice number and the voice count
// (plain parameters set by the graph document) a voice takes its place in an
// even fan of positions across the field, with one of three pan laws.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_voicePanSpread(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class VoicePanSpreadOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // Equal power (-3 dB at the centre), equal power raised to 0.75 (-2.3 dB)
    // and linear (-6 dB).
    enum class Law { EqualPower, SoftEqualPower, Linear };

    static constexpr int kMaxVoices = 64;
    static constexpr tshost::SelectorParams<3> kSelectorParams{{{"panLaw", {0, 1, 2}},
                                                                {"voiceIdx", tshost::WholeNumbers{0, kMaxVoices - 1}},
                                                                {"numVoices", tshost::WholeNumbers{1, kMaxVoices}}}};

    explicit VoicePanSpreadOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "spread") == 0) {
            spread_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "voiceIdx") == 0) {
            voiceIdx_ = static_cast<int>(floorToInt(value, 0, kMaxVoices - 1, 0));
        } else if (std::strcmp(name, "numVoices") == 0) {
            int count = static_cast<int>(floorToInt(value, 0, kMaxVoices, 1));
            numVoices_ = count < 2 ? 1 : count;
        } else if (std::strcmp(name, "panLaw") == 0) {
            law_ = static_cast<Law>(truncToInt(value, 0, 2, 0));
        }
    }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (!outL && !outR) return;
        if (!inL && !inR) {
            if (outL) std::fill(outL, outL + n, 0.0f);
            if (outR) std::fill(outR, outR + n, 0.0f);
            return;
        }
        const Gains g = gains();
        // Two distinct inputs are folded; a single (or doubly wired) input is taken at full level.
        const bool fold = inL && inR && inL != inR;
        const float* single = inL ? inL : inR;
        for (int i = 0; i < n; ++i) {
            float x = fold ? (inL[i] + inR[i]) * 0.5f : single[i];
            if (outL) outL[i] = x * g.left;
            if (outR) outR[i] = x * g.right;
        }
    }

private:
    struct Gains {
        float left, right;
    };

    // Position 0 (hard left) .. 1 (hard right): the voices sit evenly across
    // spread around the centre; an index past the count is held at the edge.
    double position() const {
        double offset = numVoices_ >= 2 ? static_cast<double>(voiceIdx_) / (numVoices_ - 1) - 0.5 : 0.0;
        return std::clamp(offset * spread_ + 0.5, 0.0, 1.0);
    }

    Gains gains() const {
        const double b = position();
        const double angle = b * kPi * 0.5;
        switch (law_) {
            case Law::EqualPower:
                return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
            case Law::SoftEqualPower:
                return {static_cast<float>(std::pow(std::cos(angle), 0.75)),
                        static_cast<float>(std::pow(std::sin(angle), 0.75))};
            case Law::Linear:
                return {static_cast<float>(1.0 - b), static_cast<float>(b)};
        }
        return {0.0f, 0.0f};
    }

    // parameters
    double spread_ = 0.5;
    int voiceIdx_ = 0;
    int numVoices_ = 1;
    Law law_ = Law::EqualPower;
};

}  // namespace kelm::ops

void tshost::ts_register_voicePanSpread(Registry& r) {
    registerOp<kelm::ops::VoicePanSpreadOp_Rt>(r, "voicePanSpread");
}
