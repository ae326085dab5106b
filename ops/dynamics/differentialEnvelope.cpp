// Transient and sustain shaper on two envelope pairs (times as 80 dB falls):
// the attack pair's relative lead (fast over slow) raises onsets by up to
// 15 dB per unit of "attack", the sustain pair's relative fall (long over
// short) raises tails by up to 24 dB per unit of "sustain". Controls glide
// (30 ms, trim 10 ms).

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/dynamics/follower.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class DifferentialEnvelopeOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit DifferentialEnvelopeOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "attack") == 0) {
            attackTarget_ = std::clamp(value, -1.0, 1.0);
        } else if (std::strcmp(name, "sustain") == 0) {
            sustainTarget_ = std::clamp(value, -1.0, 1.0);
        } else if (std::strcmp(name, "trim") == 0) {
            trimTarget_ = dsp::dbToGain(std::clamp(value, -24.0, 12.0));
        }
    }

    void reset() {
        for (Envelope* e : {&fast_, &slow_, &short_, &long_}) e->value = 0.0;
        attack_ = attackTarget_;
        sustain_ = sustainTarget_;
        trim_ = trimTarget_;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        for (int i = 0; i < n; ++i) {
            attack_ += (attackTarget_ - attack_) * controlCoeff_;
            sustain_ += (sustainTarget_ - sustain_) * controlCoeff_;
            trim_ += (trimTarget_ - trim_) * trimCoeff_;
            const double x = in[i];
            const double a = std::fabs(x);
            const double f = fast_.step(a), s = slow_.step(a), sh = short_.step(a), lo = long_.step(a);
            const double onset = f > s ? (f - s) / (f + 1e-6) : 0.0;
            const double fall = lo > sh ? (lo - sh) / (lo + 1e-6) : 0.0;
            const double gainDb = 15.0 * attack_ * onset + 24.0 * sustain_ * fall;
            out[i] = static_cast<float>(trim_ * std::exp(gainDb * 0.11512925464970229) * x);
        }
        for (Envelope* e : {&fast_, &slow_, &short_, &long_})
            if (!std::isfinite(e->value)) e->value = 0.0;
    }

private:
    struct Envelope {
        double rise = 0.0, fall = 0.0, value = 0.0;
        double step(double a) {
            value = dsp::flushDenormal(dsp::followBlend(value, a, dsp::riseOrFall(value, a, rise, fall)));
            return value;
        }
    };
    Envelope envelope(double riseSeconds, double fallSeconds) const {
        return {dsp::coeff80Db(riseSeconds, sampleRate_), dsp::coeff80Db(fallSeconds, sampleRate_), 0.0};
    }

    const double sampleRate_;
    const double controlCoeff_ = dsp::onePoleCoeff(0.03, sampleRate_);
    const double trimCoeff_ = dsp::onePoleCoeff(0.01, sampleRate_);
    // parameters (targets) and their smoothed values
    double attackTarget_ = 0.0, sustainTarget_ = 0.0, trimTarget_ = 1.0;
    double attack_ = 0.0, sustain_ = 0.0, trim_ = 1.0;
    // attack pair and sustain pair
    Envelope fast_ = envelope(0.001, 0.1);
    Envelope slow_ = envelope(0.06, 0.1);
    Envelope short_ = envelope(0.01, 0.1);
    Envelope long_ = envelope(0.01, 1.0);
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_differentialEnvelope(Registry& r) {
    registerOp<kelm::ops::DifferentialEnvelopeOp_Rt>(r, "differentialEnvelope");
}
}  // namespace tshost
