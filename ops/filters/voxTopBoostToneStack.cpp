// Top-boost style tone control of three cookbook sections in direct form I:
// a bass low shelf (+-24 dB) whose corner moves with the treble knob
// (100 + 80 t Hz), a treble peak at 3200 Hz (Q 1.5) that the bass knob pulls
// down by up to 3 dB, and a bright high shelf at 4500 Hz (0 .. +12 dB). The
// knobs glide (30 ms); the sections are redesigned whenever a smoothed knob
// moved and reused, bit for bit the same, while none moves.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class VoxTopBoostToneStackOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kTrebleHz = 3200.0, kBrightHz = 4500.0;
    static constexpr double kShelfQ = 0.7;  // alpha = s / 1.4

    explicit VoxTopBoostToneStackOp_Rt(double sampleRate)
        : fs_(sampleRate),
          bass_(0.5, eq::kKnobGlideSeconds, fs_),
          treble_(0.5, eq::kKnobGlideSeconds, fs_),
          bright_(0.0, eq::kKnobGlideSeconds, fs_),
          trim_(1.0, eq::kTrimGlideSeconds, fs_) {}

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "bass") == 0)
            bass_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "treble") == 0)
            treble_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "bright") == 0)
            bright_.target = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = std::clamp(value, 0.0, 4.0);
    }

    void reset() {
        for (auto& s : sections_) s.reset();
        for (auto* g : {&bass_, &treble_, &bright_, &trim_}) g->snap();
    }

    // An unconnected input runs the filters on zeros, so their tails ring out.
    void process(const float* in, float* out, int n) {
        if (!out) return;
        const bool still = treble_.settled() && bass_.settled() && bright_.settled() && trim_.settled() &&
                           treble_.value == designedFor_[0] && bass_.value == designedFor_[1] &&
                           bright_.value == designedFor_[2];
        if (still) {
            const double trim = trim_.value;
            auto write = [out](int i, double y) { out[i] = static_cast<float>(y); };
            // From finite states (the block-end hygiene keeps them within the
            // float range) finite input cannot reach a non-finite value in
            // double, so such blocks leave out the per-section check.
            if (!in || !allFinite(in, n) || !eq::runGainFreeCascade(cascade_, sections_, in, n, trim, write)) {
                const std::array<BiquadCoeffs, 3> k = coeffs_;
                std::array<BiquadDF1, 3> s = sections_;
                for (int i = 0; i < n; ++i)
                    write(i, trim * stepFinite(s[2], k[2], stepFinite(s[1], k[1], stepFinite(s[0], k[0], inputAt(in, i)))));
                sections_ = s;
            }
            flushDenormals(out, n);
            for (auto& section : sections_) eq::settle(section);
            return;
        }
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            const double t = treble_.step(), b = bass_.step();
            if (t != designedFor_[0] || b != designedFor_[1]) {
                designedFor_[0] = t;
                designedFor_[1] = b;
                const double w0 = cookbookW0(100.0 + 80.0 * t, fs_);
                coeffs_[0] = cookbookLowShelf(w0, (b - 0.5) * 48.0, cookbookShelfAlphaQ(w0, kShelfQ));
                coeffs_[1] = eq::peaking(kTrebleHz, fs_, 1.5, (t - 0.5) * 48.0 - 3.0 * b);
            }
            const double y1 = stepFinite(sections_[0], coeffs_[0], x);
            const double y2 = stepFinite(sections_[1], coeffs_[1], y1);
            const double r = bright_.step(), trim = trim_.step();
            if (r != designedFor_[2]) {
                designedFor_[2] = r;
                const double w0 = cookbookW0(kBrightHz, fs_);
                coeffs_[2] = cookbookHighShelf(w0, 12.0 * r, cookbookShelfAlphaQ(w0, kShelfQ));
            }
            const double y3 = stepFinite(sections_[2], coeffs_[2], y2);
            out[i] = static_cast<float>(flushDenormal(trim * y3));
        }
        for (auto& s : sections_) eq::settle(s);
        cascade_ = eq::GainFreeCascade<3>(coeffs_);
    }

private:
    // A non-finite section result is stored and passed on as 0.
    static double stepFinite(BiquadDF1& s, const BiquadCoeffs& k, double x) {
        const double y = eq::stepFeedbackLast(s, k, x);
        if (std::isfinite(y)) return y;
        s.y1 = 0.0;
        return 0.0;
    }

    const double fs_;
    // parameters and their glides
    eq::Glide bass_, treble_, bright_, trim_;
    // coefficients, for the knob positions (treble, bass, bright) they were designed for
    double designedFor_[3] = {NAN, NAN, NAN};
    std::array<BiquadCoeffs, 3> coeffs_{};
    eq::GainFreeCascade<3> cascade_{coeffs_};  // the same sections with their b0 taken out
    // state
    std::array<BiquadDF1, 3> sections_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_voxTopBoostToneStack(Registry& r) {
    registerOp<kelm::ops::VoxTopBoostToneStackOp_Rt>(r, "voxTopBoostToneStack");
}
}  // namespace tshost
