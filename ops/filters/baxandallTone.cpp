// Feedback-style bass and treble control: first-order low and high shelves
// (bilinear transform prewarped at the corner) of full gain g at DC or fs/2
// and sqrt(g) at the corner. Gains glide (30 ms) and are redesigned only after
// moving 0.001 dB or when a corner changes; the trim glides over 20 ms.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class BaxandallToneOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit BaxandallToneOp_Rt(double sampleRate)
        : fs_(validRate(sampleRate)),
          bass_(0.0, eq::kKnobGlideSeconds, fs_),
          treble_(0.0, eq::kKnobGlideSeconds, fs_),
          trim_(1.0, eq::kTrimGlideSeconds, fs_) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "bass") == 0)
            bass_.target = std::clamp(value, -20.0, 20.0);
        else if (std::strcmp(name, "treble") == 0)
            treble_.target = std::clamp(value, -20.0, 20.0);
        else if (std::strcmp(name, "bassFreq") == 0)
            bassHz_ = std::clamp(value, 20.0, 2000.0);
        else if (std::strcmp(name, "trebleFreq") == 0)
            trebleHz_ = std::clamp(value, 500.0, 22000.0);
        else if (std::strcmp(name, "trim") == 0)
            trim_.target = dbToGain(std::clamp(value, -48.0, 48.0));
    }

    void reset() {
        low_ = high_ = {};
        bass_.snap();
        treble_.snap();
        trim_.snap();
        lastLow_.forget();
        lastHigh_.forget();
    }

    void process(const float* in, float* out, int n) {
        if (eq::unconnectedBlock(in, out, n)) return;
        const bool still = bass_.settled() && treble_.settled() && trim_.settled() && lastLow_.last[1] == bassHz_ &&
                           lastHigh_.last[1] == trebleHz_;
        if (still) {
            const double trim = trim_.value;
            for (int i = 0; i < n; ++i) out[i] = eq::guarded(high_.step(highK_, low_.step(lowK_, in[i])) * trim);
        } else {
            static constexpr double kThreshold[2] = {0.001, 0.0};
            for (int i = 0; i < n; ++i) {
                const double low[2] = {bass_.step(), bassHz_}, high[2] = {treble_.step(), trebleHz_};
                if (lastLow_.due(low, kThreshold, 2)) lowK_ = shelf(false, low[0], low[1]);
                if (lastHigh_.due(high, kThreshold, 2)) highK_ = shelf(true, high[0], high[1]);
                const double y = high_.step(highK_, low_.step(lowK_, in[i]));
                out[i] = eq::guarded(y * trim_.step());
            }
        }
        for (auto* s : {&low_, &high_}) {
            if (!s->finite()) *s = {};
            s->x1 = flushDenormal(s->x1);
            s->y1 = flushDenormal(s->y1);
        }
    }

private:
    // First-order section in direct form I: y = b0 x + b1 x1 - a1 y1.
    struct Section {
        double x1 = 0.0, y1 = 0.0;

        double step(const FirstOrderCoeffs& k, double x) {
            const double y = k.b0 * x + k.b1 * x1 - k.a1 * y1;
            x1 = x;
            y1 = y;
            return y;
        }
        bool finite() const { return std::isfinite(x1) && std::isfinite(y1); }
    };

    // Prewarped first-order shelf: t = tan(pi f/fs), r = sqrt(g).
    FirstOrderCoeffs shelf(bool high, double gainDb, double hz) const {
        const double t = std::tan(kPi * std::max(1.0, std::min(0.49 * fs_, hz)) / fs_);
        const double g = dbToGain(gainDb), r = std::sqrt(g);
        if (!high) {
            const double d = 1.0 + t / r;
            return {(1.0 + t * r) / d, (t * r - 1.0) / d, (t / r - 1.0) / d};
        }
        const double d = 1.0 + t * r;
        return {g * (1.0 + t / r) / d, g * (t / r - 1.0) / d, (t * r - 1.0) / d};
    }

    const double fs_;
    // parameters and their glides
    eq::Glide bass_, treble_, trim_;
    double bassHz_ = 100.0, trebleHz_ = 4000.0;
    // coefficients, designed lazily
    eq::LazyDesign lastLow_, lastHigh_;
    FirstOrderCoeffs lowK_, highK_;
    // state
    Section low_, high_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_baxandallTone(Registry& r) { registerOp<kelm::ops::BaxandallToneOp_Rt>(r, "baxandallTone"); }
}  // namespace tshost
