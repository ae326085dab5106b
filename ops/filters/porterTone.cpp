// Bass and treble control of two slope-1 cookbook shelves whose gains and
// midpoint frequencies all glide (30 ms); a shelf is redesigned only after
// its gain moved 0.001 dB or its frequency 0.5 Hz. Trim glides over 20 ms.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

// Passes each sample through the low shelf, then the high shelf, then the trim gain. setParam
// moves only glide targets; process advances the glides sample by sample and refreshes coeffs_
// when a shelf has drifted far enough from its last design. Once the glides rest and both shelves
// are designed, whole blocks take a shorter path with fixed coefficients. Both paths share coeffs_
// and sections_, so the sound continues across the switch.
class PorterToneOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // fs_ must stay declared first, because the glides and maxTrebleHz() read it during
    // construction.
    explicit PorterToneOp_Rt(double sampleRate)
        : fs_(validRate(sampleRate)),
          bass_(0.0, eq::kKnobGlideSeconds, fs_),
          bassHz_(150.0, eq::kKnobGlideSeconds, fs_),
          treble_(0.0, eq::kKnobGlideSeconds, fs_),
          trebleHz_(std::min(8000.0, maxTrebleHz()), eq::kKnobGlideSeconds, fs_),
          trim_(1.0, eq::kTrimGlideSeconds, fs_) {
        coeffs_[0] = eq::slopeOneLowShelf(bassHz_.value, fs_, 0.0);
        coeffs_[1] = eq::slopeOneHighShelf(trebleHz_.value, fs_, 0.0);
    }

    void setParam(const char* name, double value) {
        // std::clamp lets a NaN through, so it has to be stopped before it reaches a glide target.
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "bass") == 0)
            bass_.target = std::clamp(value, -10.0, 10.0);
        else if (std::strcmp(name, "bassFreq") == 0)
            bassHz_.target = std::clamp(value, 20.0, 500.0);
        else if (std::strcmp(name, "treble") == 0)
            treble_.target = std::clamp(value, -10.0, 10.0);
        else if (std::strcmp(name, "trebleFreq") == 0)
            // Held below fs/2 (0.499 fs): a shelf at or above Nyquist is unstable.
            trebleHz_.target = std::min(std::clamp(value, 1000.0, 22000.0), maxTrebleHz());
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = dbToGain(std::clamp(value, -48.0, 48.0));
    }

    void reset() {
        for (auto& s : sections_) s.reset();
        for (auto* g : {&bass_, &bassHz_, &treble_, &trebleHz_, &trim_}) g->snap();
        for (auto& d : lastDesign_) d.forget();
    }

    void process(const float* in, float* out, int n) {
        if (eq::unconnectedBlock(in, out, n)) return;
        // Resting glides alone do not prove that coeffs_ is current: reset snaps the glides while
        // the coefficients may still belong to older values. The designed() checks send such a
        // block through the loop below.
        if (bass_.settled() && bassHz_.settled() && treble_.settled() && trebleHz_.settled() && trim_.settled() &&
            lastDesign_[0].designed() && lastDesign_[1].designed()) {
            eq::runSettled(coeffs_, sections_, trim_.value, in, out, n);
            return;
        }
        // The order is gain in dB, then Hz, and must match low and high below. A gain moving
        // 0.0004 dB per sample is redesigned every third sample, at 0.0012 dB.
        static constexpr double kThreshold[2] = {0.001, 0.5};
        for (int i = 0; i < n; ++i) {
            // The glides step on each sample, redesign or not; stepping them only on a redesign
            // would stretch the glide time.
            const double low[2] = {bass_.step(), bassHz_.step()};
            if (lastDesign_[0].due(low, kThreshold, 2)) coeffs_[0] = eq::slopeOneLowShelf(low[1], fs_, low[0]);
            const double high[2] = {treble_.step(), trebleHz_.step()};
            if (lastDesign_[1].due(high, kThreshold, 2)) coeffs_[1] = eq::slopeOneHighShelf(high[1], fs_, high[0]);
            const double y = sections_[1].step(coeffs_[1], sections_[0].step(coeffs_[0], in[i]));
            out[i] = eq::guarded(y * trim_.step());
        }
        for (auto& s : sections_) eq::settle(s);
    }

private:
    // At 48 kHz this is 23952 Hz, above the 22 kHz parameter limit; at 32 kHz it is 15968 Hz and
    // becomes the real limit.
    double maxTrebleHz() const { return 0.499 * fs_; }

    const double fs_;
    // parameters and their glides
    eq::Glide bass_, bassHz_, treble_, trebleHz_, trim_;
    // coefficients (low shelf, high shelf), designed lazily
    std::array<eq::LazyDesign, 2> lastDesign_;
    std::array<BiquadCoeffs, 2> coeffs_{};
    // state
    std::array<BiquadTDF2, 2> sections_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_porterTone(Registry& r) { registerOp<kelm::ops::PorterToneOp_Rt>(r, "porterTone"); }
}  // namespace tshost
