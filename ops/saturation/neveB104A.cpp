// Console amplifier card B104A: three tanh stages; the last one is scaled by
// 0.6, so the wet path never exceeds tanh(0.6) = 0.537.

#include <cmath>

#include "ops/saturation/amp_card.h"

namespace kelm::ops {

struct NeveB104AWet {
    static constexpr double kGainNanDb = 30.0;
    static constexpr double kGainMaxDb = 66.0;
    static constexpr double kFeedbackNan = 0.7;
    static constexpr double kFeedbackDefault = 0.7;
    static constexpr double kBetaScale = 0.05;
    static double shape(double z) {
        double t1 = std::tanh(z * 0.005 * 5.0);
        double t2 = std::tanh(t1 * 20.0 / 0.6);
        return std::tanh(t2 * 0.6);
    }
};

class NeveB104AOp_Rt : public sat::AmpCard<NeveB104AWet> {
public:
    using AmpCard::AmpCard;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_neveB104A(Registry& r) { registerOp<kelm::ops::NeveB104AOp_Rt>(r, "neveB104A"); }
}  // namespace tshost
