// Level in dB with a 20 ms one-pole glide on the dB value. The "gainMod" input
// adds to the linear gain, so a gain-reduction signal given as linear gain minus
// one (0 unity, -1 silence) applies directly: the gain cell of a graph-built
// compressor.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class GainOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "gainMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // Time constant of the level glide.
    static constexpr double kGlideSeconds = 0.02;
    // Levels at or below this are hard silence rather than a -60 dB residue.
    static constexpr double kSilenceDb = -59.5;
    static constexpr double kSettledDb = 1e-9;
    // 10^(dB/20) reaches infinity past about +6000 dB and infinity times a silent
    // sample is NaN; capping the gain at the largest float (about +770 dB) keeps
    // silence silent at any finite "gainDb".
    static constexpr double kMaxGainLinear = std::numeric_limits<float>::max();

    explicit GainOp_Rt(double sampleRate)
        : smoothCoeff_(dsp::onePoleCoeff(kGlideSeconds, dsp::validRate(sampleRate))) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "gainDb") == 0) targetDb_ = std::isfinite(value) ? value : 0.0;
    }

    void reset() { currentDb_ = targetDb_; }

    void process(const float* in, const float* gainMod, float* out, int n) {
        if (!out) return;
        if (!in) {
            // Silence, but the glide runs on as if audio were flowing.
            double db = currentDb_;
            for (int i = 0; i < n; ++i) db = glideStep(db);
            currentDb_ = db;
            std::fill_n(out, std::max(n, 0), 0.0f);
        } else if (currentDb_ == targetDb_) {
            // Settled: the smoother would add exactly zero, so the gain is fixed.
            const double g = linearGain(targetDb_);
            if (gainMod) {
                for (int i = 0; i < n; ++i) out[i] = static_cast<float>((gainMod[i] + g) * in[i]);
            } else {
                for (int i = 0; i < n; ++i) out[i] = static_cast<float>(in[i] * g);
            }
        } else {
            double db = currentDb_;
            if (gainMod) {
                for (int i = 0; i < n; ++i) {
                    db = glideStep(db);
                    out[i] = static_cast<float>((gainMod[i] + linearGain(db)) * in[i]);
                }
            } else {
                for (int i = 0; i < n; ++i) {
                    db = glideStep(db);
                    out[i] = static_cast<float>(in[i] * linearGain(db));
                }
            }
            currentDb_ = db;
        }
    }

private:
    // One sample of the dB glide. Rounding stalls a one-pole a few hundred ulps
    // short of its target, so the last 1e-9 dB (a gain error of 1.2e-10, far
    // below float resolution) is snapped, and the settled path takes over.
    double glideStep(double db) const {
        db += (targetDb_ - db) * smoothCoeff_;
        return std::fabs(targetDb_ - db) < kSettledDb ? targetDb_ : db;
    }

    // The glide settles on a fixed dB value, so the last conversion is remembered
    // and pow runs only while the level moves.
    double linearGain(double db) {
        if (db != cachedDb_) {
            cachedDb_ = db;
            cachedGain_ = db <= kSilenceDb ? 0.0 : std::min(dsp::dbToGain(db), kMaxGainLinear);
        }
        return cachedGain_;
    }

    const double smoothCoeff_;
    // parameters
    double targetDb_ = 0.0;
    // state: a new instance starts at 0 dB and glides to its first target
    double currentDb_ = 0.0;
    double cachedDb_ = 0.0;
    double cachedGain_ = 1.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_gain(Registry& r) { registerOp<kelm::ops::GainOp_Rt>(r, "gain"); }
}  // namespace tshost
