// Crackle: random impulses at a mean rate of "density" per second, each of
// uniformly random height, from a two-word xor/add generator. All arithmetic
// is single precision.
#include <cfloat>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class CrackleOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit CrackleOp_Rt(double sampleRate) : sampleRate_(static_cast<float>(sampleRate)) {
        hitProb_ = std::min(0.5f * sampleRate_, density_) / sampleRate_;
        impulseScale_ = 2.0f / hitProb_;
    }

    // A value beyond single precision (or not finite) is dropped.
    void setParam(const char* name, double value) {
        if (!(std::fabs(value) <= FLT_MAX)) return;
        const float v = static_cast<float>(value);
        if (std::strcmp(name, "density") == 0) {
            density_ = v;
            retune();
        } else if (std::strcmp(name, "mode") == 0) {
            bipolar_ = dsp::truncToInt(v, dsp::kIntMin, dsp::kIntMax, 0) == 1;
            retune();
        } else if (std::strcmp(name, "level") == 0) {
            levelDb_ = std::clamp(v, -60.0f, 0.0f);
            levelGain_ = std::pow(10.0f, levelDb_ / 20.0f);
        }
    }

    void reset() { rng_ = dsp::XorAddRng{}; }

    void process(float* out, int n) {
        if (!out || n < 1) return;
        const float prob = hitProb_, scale = impulseScale_, gain = levelGain_;
        const float shift = bipolar_ ? 1.0f : 0.0f;
        for (int i = 0; i < n; ++i) {
            const float u = (static_cast<float>(rng_.next()) + 1.0f) * 0.5f;
            out[i] = u < prob ? (u * scale - shift) * gain : 0.0f;
        }
    }

private:
    // Below prob, u * scale runs uniformly over 0 .. 2 (bipolar, shifted to
    // -1 .. 1) or 0 .. 1 (unipolar).
    void retune() {
        hitProb_ = std::clamp(density_, 0.01f, 0.5f * sampleRate_) / sampleRate_;
        impulseScale_ = hitProb_ > 0.0f ? (bipolar_ ? 2.0f : 1.0f) / hitProb_ : 0.0f;
    }

    const float sampleRate_;
    // parameters
    float density_ = 100.0f;  // as set; used clamped to 0.01 .. sampleRate / 2
    bool bipolar_ = true;
    float levelDb_ = 0.0f;
    float levelGain_ = 1.0f;
    float hitProb_ = 0.0f;
    float impulseScale_ = 0.0f;
    // state
    dsp::XorAddRng rng_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_crackle(Registry& r);
}
void tshost::ts_register_crackle(Registry& r) { registerOp<kelm::ops::CrackleOp_Rt>(r, "crackle"); }
