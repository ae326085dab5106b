// Bidirectional waveguide: two delay rails of N samples, a right-going one fed
// by the input and a left-going one, each end reflecting through a two-tap
// damping low-pass. The round trip is 2N samples, so the pitch is about
// sampleRate / (2N).
#include <array>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class WaveguideOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kMaxRail = 4096;

    // The rate is used as given: the graph runtime refuses one that is not finite and positive.
    explicit WaveguideOp_Rt(double sampleRate) : sampleRate_(sampleRate) { railLength_ = railLengthFor(2.0 * freqHz_); }

    void setParam(const char* name, double value) {
        if (!name) return;
        if (std::strcmp(name, "freq") == 0) {
            if (!dsp::setIfFinite(freqHz_, value, 20.0, sampleRate_ / 8.0)) return;
            const int length = railLengthFor(2.0 * freqHz_);
            if (length != railLength_) {
                railLength_ = length;
                reset();
            }
        } else if (std::strcmp(name, "reflL") == 0) {
            dsp::setIfFinite(reflectLeft_, value, -1.0, 1.0);
        } else if (std::strcmp(name, "reflR") == 0) {
            dsp::setIfFinite(reflectRight_, value, -1.0, 1.0);
        } else if (std::strcmp(name, "damp") == 0) {
            dsp::setIfFinite(damp_, value, 0.0, 1.0);
        }
    }

    void reset() {
        right_.fill(0.0f);
        left_.fill(0.0f);
        pos_ = 0;
        rightPrev_ = leftPrev_ = 0.0;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const int length = railLength_;
        const double past = 0.5 * damp_, now = 1.0 - past;
        const double reflL = reflectLeft_, reflR = reflectRight_;
        double aPrev = rightPrev_, bPrev = leftPrev_;
        double magnitude = 0.0;  // tells a non-finite value anywhere in this block
        for (int i = 0; i < n; ++i) {
            const double a = right_[pos_], b = left_[pos_];
            const double r = (now * b + past * bPrev) * reflL + (in ? in[i] : 0.0f);
            const double l = (now * a + past * aPrev) * reflR;
            right_[pos_] = static_cast<float>(r);
            left_[pos_] = static_cast<float>(l);
            out[i] = static_cast<float>(r + b);
            magnitude += std::fabs(r) + std::fabs(l);
            bPrev = b;
            aPrev = a;
            if (++pos_ >= length) pos_ = 0;
        }
        rightPrev_ = aPrev;
        leftPrev_ = bPrev;
        if (!std::isfinite(magnitude)) reset();
    }

private:
    // Nearest whole number of samples for sampleRate / hz, 4 .. kMaxRail.
    int railLengthFor(double hz) const {
        return static_cast<int>(dsp::roundToInt(sampleRate_ / hz, 4, kMaxRail, kMaxRail));
    }

    const double sampleRate_;
    // parameters
    double freqHz_ = 220.0;
    double reflectLeft_ = 0.98, reflectRight_ = 0.98;
    double damp_ = 0.1;
    int railLength_ = 4;
    // state
    std::array<float, kMaxRail> right_{}, left_{};  // A (right-going) and B (left-going)
    int pos_ = 0;
    double rightPrev_ = 0.0, leftPrev_ = 0.0;  // previous values read from A and B
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_waveguide(Registry& r);
}
void tshost::ts_register_waveguide(Registry& r) { registerOp<kelm::ops::WaveguideOp_Rt>(r, "waveguide"); }
