// Compander gain cell: a peak or RMS detector level L, floored at the
// threshold, sets a gain (max(threshold, L) - onset) F dB that pivots around
// the onset level, F = 1/ratio - 1 compressing or ratio - 1 expanding.
// Threshold, onset and the detector times glide linearly across each call.
// Both detectors run on every sample, the one not selected unheard, so a
// switch hands over to a detector that already holds the level: one left
// idle would read silence, and compression would lift the input to the gain
// of the threshold (+30 dB at the defaults) until the attack caught up.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/dynamics/follower.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class CompanderCellOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{{{"mode", {0, 1}}, {"detector", {0, 1, 2}}}};

    // The most compress mode can raise a level (threshold -120 dB against onset
    // +24 dB); expand mode, whose ratio has no bound, is held to the same.
    static constexpr double kMaxGainDb = 144.0;

    explicit CompanderCellOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {}

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "mode") == 0) {
            expand_ = std::round(value) == 1.0;
        } else if (std::strcmp(name, "ratio") == 0) {
            ratio_ = std::max(value, 1.0);
        } else if (std::strcmp(name, "thresholdDb") == 0) {
            threshold_.current = std::clamp(value, -120.0, 0.0);
        } else if (std::strcmp(name, "onsetDb") == 0) {
            onset_.current = std::clamp(value, -60.0, 24.0);
        } else if (std::strcmp(name, "attackMs") == 0) {
            attack_.current = std::max(value, 0.1);
        } else if (std::strcmp(name, "releaseMs") == 0) {
            release_.current = std::max(value, 0.1);
        } else if (std::strcmp(name, "detector") == 0) {
            detector_ = static_cast<int>(dsp::roundToInt(value, 0, 2, 1));
        }
    }

    void reset() {
        peak_ = meanSquare_ = 0.0;
        positiveOffset_ = false;
        for (Glide* g : {&threshold_, &onset_, &attack_, &release_}) g->start = kNoStart;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!in) {
            std::fill_n(out, std::max(n, 0), 0.0f);
            return;
        }
        const double factor = expand_ ? ratio_ - 1.0 : 1.0 / ratio_ - 1.0;
        const int steps = n >= 2 ? n : 1;
        const bool rms = detector_ == 1;
        const bool timesGlide = attack_.moves() || release_.moves();
        double attackPole = pole(attack_.from()), releasePole = pole(release_.from());
        if (!timesGlide) {
            attackPole = pole(attack_.current);
            releasePole = pole(release_.current);
        }
        // Levels at rest are their current values, with no glide step (two
        // divisions) per sample; that pays for running the second detector.
        const bool levelsGlide = threshold_.moves() || onset_.moves();
        double thresholdDb = threshold_.current, onsetDb = onset_.current;
        // In locals: around the calls to log and exp, members would be stored and reloaded every sample.
        double peak = peak_, meanSquare = meanSquare_;
        bool positiveOffset = positiveOffset_;
        for (int i = 0; i < n; ++i) {
            const double x = in[i];
            const int step = i + 1;
            if (timesGlide) {
                attackPole = pole(attack_.at(step, steps));
                releasePole = pole(release_.at(step, steps));
            }
            if (levelsGlide) {
                thresholdDb = threshold_.at(step, steps);
                onsetDb = onset_.at(step, steps);
            }
            const double offset = positiveOffset ? 1e-20 : -1e-20;
            const double x2 = x * x, a = std::fabs(x);
            meanSquare = dsp::followBlend(meanSquare, x2, meanSquare < x2 ? attackPole : releasePole) + offset;
            peak = dsp::followBlend(peak, a, peak < a ? attackPole : releasePole) + offset;
            const double level = rms ? std::sqrt(std::max(meanSquare, 0.0)) : peak;
            positiveOffset = !positiveOffset;
            const double levelDb = dsp::amplitudeDb(level + 1e-12);
            const double floored = std::max(thresholdDb, levelDb);
            const double gainDb = std::min((floored - onsetDb) * factor, kMaxGainDb);
            out[i] = static_cast<float>(x * dsp::dbToGainExp(gainDb));
        }
        peak_ = peak;
        meanSquare_ = meanSquare;
        positiveOffset_ = positiveOffset;
        for (Glide* g : {&threshold_, &onset_, &attack_, &release_}) g->start = g->current;
        if (!std::isfinite(peak_)) peak_ = 0.0;
        if (!std::isfinite(meanSquare_)) meanSquare_ = 0.0;
    }

private:
    static constexpr double kNoStart = -1e30;

    // A value that glides in a straight line from its start to its current value over one call.
    struct Glide {
        double current;
        double start = kNoStart;
        double from() const { return start < -1e29 ? current : start; }
        bool moves() const { return from() != current; }
        double at(int step, int steps) const { return from() + step * (current - from()) / steps; }
    };

    double pole(double ms) const { return std::exp(-1.0 / (sampleRate_ * std::max(ms * 0.001, 0.0001))); }

    const double sampleRate_;
    // parameters
    bool expand_ = false;
    double ratio_ = 2.0;
    int detector_ = 1;  // 1 RMS; 0 and 2 peak
    Glide threshold_{-60.0};
    Glide onset_{0.0};
    Glide attack_{5.0};
    Glide release_{50.0};
    // state
    double peak_ = 0.0;
    double meanSquare_ = 0.0;
    bool positiveOffset_ = false;  // sign of the next anti-denormal offset
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_companderCell(Registry& r) { registerOp<kelm::ops::CompanderCellOp_Rt>(r, "companderCell"); }
}  // namespace tshost
