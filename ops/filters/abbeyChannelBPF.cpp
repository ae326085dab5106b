// Console channel band-limiting filter: Butterworth high-pass at 30 Hz, a
// slope-1 low shelf at 50 Hz, a slope-1 high shelf at 10 kHz and a
// Butterworth low-pass at 20 kHz, in transposed direct form II. The shelf
// gains glide (30 ms) and are redesigned only after moving 0.001 dB; the trim
// glides over 20 ms.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class AbbeyChannelBPFOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kHighpassHz = 30.0, kBassHz = 50.0, kTrebleHz = 10000.0, kLowpassHz = 20000.0;
    static constexpr double kRedesignDb = 0.001;

    explicit AbbeyChannelBPFOp_Rt(double sampleRate)
        : fs_(validRate(sampleRate)),
          bass_(0.0, eq::kKnobGlideSeconds, fs_),
          treble_(0.0, eq::kKnobGlideSeconds, fs_),
          trim_(1.0, eq::kTrimGlideSeconds, fs_) {
        // The fixed upper sections stay below fs/2: at 40 kHz sampling and
        // below, 20 kHz is no stable low-pass (nor 10 kHz a shelf at 20 kHz and below).
        const double top = fs_ / 2.0 - 100.0;
        coeffs_[0] = eq::butterworthHighpass(kHighpassHz, fs_);
        coeffs_[3] = eq::butterworthLowpass(std::min(kLowpassHz, top), fs_);
        trebleHz_ = std::min(kTrebleHz, top);
        coeffs_[1] = eq::slopeOneLowShelf(kBassHz, fs_, 0.0);
        coeffs_[2] = eq::slopeOneHighShelf(trebleHz_, fs_, 0.0);
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "bassAot") == 0)
            bass_.target = std::clamp(value, -12.0, 12.0);
        else if (std::strcmp(name, "trebleAot") == 0)
            treble_.target = std::clamp(value, -12.0, 12.0);
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = dbToGain(std::clamp(value, -48.0, 48.0));
    }

    void reset() {
        for (auto& s : sections_) s.reset();
        bass_.snap();
        treble_.snap();
        trim_.snap();
        lastBass_.forget();
        lastTreble_.forget();
    }

    void process(const float* in, float* out, int n) {
        if (eq::unconnectedBlock(in, out, n)) return;
        if (bass_.settled() && treble_.settled() && trim_.settled() && lastBass_.designed() && lastTreble_.designed()) {
            eq::runSettled(coeffs_, sections_, trim_.value, in, out, n);
            return;
        }
        for (int i = 0; i < n; ++i) {
            designShelves();
            double y = in[i];
            for (int k = 0; k < 4; ++k) y = sections_[k].step(coeffs_[k], y);
            out[i] = eq::guarded(y * trim_.step());
        }
        for (auto& s : sections_) eq::settle(s);
    }

private:
    // One glide step of each shelf gain; a shelf is redesigned only past the threshold.
    void designShelves() {
        const double bass = bass_.step(), treble = treble_.step();
        if (lastBass_.due(&bass, &kRedesignDb, 1)) coeffs_[1] = eq::slopeOneLowShelf(kBassHz, fs_, bass);
        if (lastTreble_.due(&treble, &kRedesignDb, 1)) coeffs_[2] = eq::slopeOneHighShelf(trebleHz_, fs_, treble);
    }

    const double fs_;
    double trebleHz_ = kTrebleHz;
    // parameters and their glides
    eq::Glide bass_, treble_, trim_;
    eq::LazyDesign lastBass_, lastTreble_;
    // coefficients: high-pass, bass shelf, treble shelf, low-pass
    std::array<BiquadCoeffs, 4> coeffs_{};
    // state
    std::array<BiquadTDF2, 4> sections_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_abbeyChannelBPF(Registry& r) { registerOp<kelm::ops::AbbeyChannelBPFOp_Rt>(r, "abbeyChannelBPF"); }
}  // namespace tshost
