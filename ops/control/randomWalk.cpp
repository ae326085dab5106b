// Bounded random walk: each sample moves by up to "step" (uniform, from a
// xor/add generator) and is mirrored back at +-1; scaled by "level".

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/seed_selectors.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Adds a random increment to a stored position on each sample, folds the sum back into -1 .. 1 and
// writes it times the level. The position and the generator persist between process() calls, so
// the walk continues across blocks. A new seed restarts only the generator, while reset() also
// returns the position to 0 and so makes the walk repeatable.
class RandomWalkOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{dsp::kSeedSelector}};

    explicit RandomWalkOp_Rt(double /*sampleRate*/) { reseed(); }

    void setParam(const char* name, double value) {
        // Handled before the conversion to float, which could not hold every whole seed above
        // 2^24.
        if (std::strcmp(name, "seed") == 0) {
            if (!std::isfinite(value)) return;
            seed_ = static_cast<int32_t>(dsp::truncToInt(value, dsp::kIntMin, dsp::kIntMax, 0));
            reseed();  // the walk's position stays
            return;
        }
        const auto v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "step") == 0) step_ = std::clamp(v, 0.0001f, 0.5f);
        else if (std::strcmp(name, "level") == 0) level_ = std::clamp(v, 0.0f, 1.0f);
    }

    void reset() {
        walkValue_ = 0.0f;
        reseed();
    }

    void process(float* out, int n) {
        if (!out || n < 1) return;
        constexpr float k2pow31 = 1.0f / 2147483648.0f;
        const float step = step_, level = level_;
        float w = walkValue_;
        dsp::XorAddRng rng = rng_;
        for (int i = 0; i < n; ++i) {
            // The word read as signed and scaled by 2^-31 spans -1 .. 1: 0x40000000 gives 0.5,
            // which at step 0.125 moves the walk by 0.0625.
            w += static_cast<float>(static_cast<int32_t>(rng.b)) * k2pow31 * step;
            // One fold is enough because "step" is at most 0.5, so w stays within +-1.5; 1.2
            // becomes 0.8.
            if (w > 1.0f) w = 2.0f - w;
            else if (w < -1.0f) w = -2.0f - w;
            out[i] = w * level;
            rng.next();
        }
        walkValue_ = w;
        rng_ = rng;
    }

private:
    // Seed 0 gives the generator's own start words.
    void reseed() {
        // Unsigned, so that the products below wrap modulo 2^32 instead of overflowing a signed
        // type.
        const auto s = static_cast<uint32_t>(seed_);
        rng_.a = (s * 2654435761u) ^ 0x67452301u;
        rng_.b = (s * 2246822507u) ^ 0xEFCDAB89u;
    }

    // parameters
    float step_ = 0.125f;
    float level_ = 1.0f;
    int32_t seed_ = 0;
    // state
    float walkValue_ = 0.0f;
    dsp::XorAddRng rng_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_randomWalk(Registry& r) { registerOp<kelm::ops::RandomWalkOp_Rt>(r, "randomWalk"); }
}  // namespace tshost
