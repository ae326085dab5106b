// White noise from a 32-bit linear congruential generator: the top 24 bits of
// each word, centred, times "amount", plus "offset".
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/seed_selectors.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class NoiseOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{dsp::kSeedSelector}};

    explicit NoiseOp_Rt(double) {}

    // "amount" and "offset" are stored unchecked (a non-finite value reaches
    // the output); a new "seed" restarts the sequence at once.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "seed") == 0) {
            if (dsp::setSeed(seed_, value)) rng_.state = static_cast<uint32_t>(seed_);
        } else if (std::strcmp(name, "amount") == 0) {
            amount_ = value;
        } else if (std::strcmp(name, "offset") == 0) {
            offset_ = value;
        }
    }

    void reset() { rng_.state = static_cast<uint32_t>(seed_); }

    void process(float* out, int n) {
        if (!out || n < 1) return;
        const double amount = amount_, offset = offset_;
        dsp::NoiseLcg rng = rng_;
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(dsp::NoiseLcg::bipolar(rng.next()) * amount + offset);
        rng_ = rng;
    }

private:
    // parameters
    int32_t seed_ = 22222;
    double amount_ = 1.0;
    double offset_ = 0.0;
    // state
    dsp::NoiseLcg rng_{22222u};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_noise(Registry& r);
}
void tshost::ts_register_noise(Registry& r) { registerOp<kelm::ops::NoiseOp_Rt>(r, "noise"); }
