// Console amplifier card BA283 op-amp: six tanh stages in cascade with
// stage gains 1.3, 1.4, 1.3, 1.3, 1; the wet path never exceeds tanh(1) = 0.762.

#include <cmath>

#include "ops/saturation/amp_card.h"

namespace kelm::ops {

struct NeveBA283OpAmpWet {
    static constexpr double kGainNanDb = 20.0;
    static constexpr double kGainMaxDb = 40.0;
    static constexpr double kFeedbackNan = 0.85;
    static constexpr double kFeedbackDefault = 0.85;
    static constexpr double kBetaScale = 0.1;
    static double shape(double z) {
        double a = std::tanh(z * 0.1 * 1.3);
        double b = std::tanh(1.3 * a);
        double c = std::tanh(1.4 * b);
        double d = std::tanh(1.3 * c);
        double e = std::tanh(1.3 * d);
        return std::tanh(e);
    }
};

class NeveBA283OpAmpOp_Rt : public sat::AmpCard<NeveBA283OpAmpWet> {
public:
    using AmpCard::AmpCard;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_neveBA283OpAmp(Registry& r) {
    registerOp<kelm::ops::NeveBA283OpAmpOp_Rt>(r, "neveBA283OpAmp");
}
}  // namespace tshost
