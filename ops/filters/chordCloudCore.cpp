// Chord resonator cloud: the input, DC-blocked, excites the chord bank's
// voices directly; their sum passes a tanh saturator and a DC blocker and is
// added to the dry input.

#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/filters/chord_bank.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class ChordCloudCoreOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<5> kSelectorParams{{{"chordType", {0, 1, 2, 3, 4, 5, 6, 7}},
                                                                {"motionShape", {0, 1, 2, 3, 4}},
                                                                {"spread", chord::kSpreads},
                                                                {"root", chord::kRoots},
                                                                {"octave", chord::kOctaves}}};

    static constexpr double kMaxQ = 50.0;

    // A rate that is not finite and positive would leave every period NaN: 48 kHz stands in.
    explicit ChordCloudCoreOp_Rt(double sampleRate) : sampleRateHz_(validRate(sampleRate)) { reset(); }

    void setParam(const char* name, double value) { params_.set(name, value); }

    void reset() {
        bank_.reset();
        previousSaturated_ = outputBlock_ = previousInput_ = inputBlock_ = 0.0;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const chord::BankBlock b = chord::BankBlock::make(params_, sampleRateHz_, kMaxQ);
        const double drive = dbToGain(chord::cleaned(params_.tilt, -6.0, 6.0, 0.0));
        const double gain = dbToGain(chord::cleaned(params_.output, -24.0, 6.0, 0.0));
        const double depth = chord::cleaned(params_.depth, 0.0, 2.0, 0.7);
        const double norm = 1.0 / std::sqrt(static_cast<double>(b.voices));
        double u = inputBlock_, xPrev = previousInput_, h = outputBlock_, tPrev = previousSaturated_;
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            u = 0.995 * u + x - xPrev;
            double sum = 0.0;
            for (int k = 0; k < b.voices; ++k) sum += bank_.voices[k].step(u, b.tunedHz[k], b);
            const double t = std::tanh(sum * norm * drive);
            h = 0.995 * h + t - tPrev;
            tPrev = t;
            out[i] = static_cast<float>(flushDenormal((x + depth * h) * gain));
            xPrev = x;
        }
        // A non-finite input would stay in the two blockers: they restart from 0.
        const bool finite = std::isfinite(u) && std::isfinite(xPrev) && std::isfinite(h) && std::isfinite(tPrev);
        inputBlock_ = finite ? u : 0.0;
        previousInput_ = finite ? xPrev : 0.0;
        outputBlock_ = finite ? h : 0.0;
        previousSaturated_ = finite ? tPrev : 0.0;
    }

private:
    const double sampleRateHz_;
    chord::BankParams params_;
    chord::VoiceBank bank_;
    // output stage
    double previousSaturated_ = 0.0, outputBlock_ = 0.0, previousInput_ = 0.0, inputBlock_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_chordCloudCore(Registry& r) { registerOp<kelm::ops::ChordCloudCoreOp_Rt>(r, "chordCloudCore"); }
}  // namespace tshost
