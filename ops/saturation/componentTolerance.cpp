// Constant offset standing for component tolerance: a hash of the voice index
// and voice count gives a value in -1 .. 1, scaled by the profile's spread,
// the amount and aging, so nodes in different voices sit at different offsets.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class ComponentToleranceOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<3> kSelectorParams{{
        {"profile", {0, 1, 2, 3}}, {"voiceIdx", tshost::WholeNumbers{0, 63}},
        {"numVoices", tshost::WholeNumbers{1, 64}}}};

    // Spread per profile; the receiving node decides the unit.
    static constexpr std::array<double, 4> kProfileScale{0.0, 60.0, 6.0, 450.0};

    explicit ComponentToleranceOp_Rt(double) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "profile") == 0)
            profile_ = static_cast<int>(dsp::truncToInt(value, 0, 3, 0));
        else if (std::strcmp(name, "amount") == 0)
            amount_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "voiceIdx") == 0)
            voiceIdx_ = static_cast<uint32_t>(dsp::floorToInt(value, 0, 63, 0));
        else if (std::strcmp(name, "numVoices") == 0)
            numVoices_ = static_cast<uint32_t>(std::max<int64_t>(1, dsp::floorToInt(value, 1, 64, 1)));
        else if (std::strcmp(name, "aging") == 0)
            aging_ = std::clamp(value, 0.0, 1.0);
    }

    void process(float* out, int n) {
        if (!out) return;
        uint32_t h = ((voiceIdx_ + 1u) * 2654435761u) ^ ((numVoices_ + 1u) * 1597334677u);
        h ^= h << 13;
        h ^= h >> 17;
        h ^= h << 5;
        double u = 2.0 * h / 4294967295.0 - 1.0;
        auto value = static_cast<float>(kProfileScale[static_cast<std::size_t>(profile_)] * amount_ * u * (1.0 + aging_));
        std::fill_n(out, std::max(n, 0), value);
    }

private:
    int profile_ = 0;
    double amount_ = 0.5;
    uint32_t voiceIdx_ = 0;
    uint32_t numVoices_ = 1;
    double aging_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_componentTolerance(Registry& r) {
    registerOp<kelm::ops::ComponentToleranceOp_Rt>(r, "componentTolerance");
}
}  // namespace tshost
