// Three-band tone control on fixed frequencies: a slope-1 low shelf at
// 200 Hz, a peak at 4800 Hz (Q 1) and a peak at 2500 Hz (Q 2), in that order;
// the "mid" band lies above the "treble" band by design. Gains glide (30 ms)
// and are redesigned only after moving 0.001 dB; trim glides over 20 ms.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class RobinsonToneOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kBassHz = 200.0, kMidHz = 4800.0, kMidQ = 1.0, kTrebleHz = 2500.0, kTrebleQ = 2.0;

    explicit RobinsonToneOp_Rt(double sampleRate)
        : fs_(validRate(sampleRate)),
          gains_{eq::Glide(0.0, eq::kKnobGlideSeconds, fs_), eq::Glide(0.0, eq::kKnobGlideSeconds, fs_),
                 eq::Glide(0.0, eq::kKnobGlideSeconds, fs_)},
          trim_(1.0, eq::kTrimGlideSeconds, fs_) {
        for (int k = 0; k < 3; ++k) coeffs_[k] = design(k, 0.0);
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "bass") == 0)
            gains_[0].target = std::clamp(value, -12.0, 12.0);
        else if (std::strcmp(name, "mid") == 0)
            gains_[1].target = std::clamp(value, -12.0, 12.0);
        else if (std::strcmp(name, "treble") == 0)
            gains_[2].target = std::clamp(value, -12.0, 12.0);
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = dbToGain(std::clamp(value, -48.0, 48.0));
    }

    void reset() {
        for (auto& s : sections_) s.reset();
        for (auto& g : gains_) g.snap();
        trim_.snap();
        for (auto& d : lastDesign_) d.forget();
    }

    void process(const float* in, float* out, int n) {
        if (eq::unconnectedBlock(in, out, n)) return;
        if (gains_[0].settled() && gains_[1].settled() && gains_[2].settled() && trim_.settled() &&
            lastDesign_[0].designed() && lastDesign_[1].designed() && lastDesign_[2].designed()) {
            eq::runSettled(coeffs_, sections_, trim_.value, in, out, n);
            return;
        }
        static constexpr double kThreshold = 0.001;
        for (int i = 0; i < n; ++i) {
            double y = in[i];
            for (int k = 0; k < 3; ++k) {
                const double gainDb = gains_[k].step();
                if (lastDesign_[k].due(&gainDb, &kThreshold, 1)) coeffs_[k] = design(k, gainDb);
                y = sections_[k].step(coeffs_[k], y);
            }
            out[i] = eq::guarded(y * trim_.step());
        }
        for (auto& s : sections_) eq::settle(s);
    }

private:
    BiquadCoeffs design(int section, double gainDb) const {
        if (section == 0) return eq::slopeOneLowShelf(kBassHz, fs_, gainDb);
        if (section == 1) return eq::peaking(kMidHz, fs_, kMidQ, gainDb);
        return eq::peaking(kTrebleHz, fs_, kTrebleQ, gainDb);
    }

    const double fs_;
    // parameters and their glides: bass, mid, treble
    std::array<eq::Glide, 3> gains_;
    eq::Glide trim_;
    // coefficients, designed lazily
    std::array<eq::LazyDesign, 3> lastDesign_;
    std::array<BiquadCoeffs, 3> coeffs_{};
    // state
    std::array<BiquadTDF2, 3> sections_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_robinsonTone(Registry& r) { registerOp<kelm::ops::RobinsonToneOp_Rt>(r, "robinsonTone"); }
}  // namespace tshost
