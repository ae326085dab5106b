#pragma once
// One cookbook section whose design values glide per sample (30 ms) and are
// redesigned only past per-value thresholds, with a gliding linear dry/wet mix
// (30 ms) and output gain (20 ms): the shared body of "headBumpEQ" and
// "bootstrapLF". `Shape` gives the count of design values, their thresholds
// and the design.

#include <algorithm>
#include <array>
#include <cmath>

#include "ops/filters/eq_common.h"

namespace kelm::ops::eq {

template <class Shape>
class SmoothedBand {
public:
    static constexpr int kValues = Shape::kValues;

    SmoothedBand(double sampleRate, const std::array<double, kValues>& initial)
        : fs_(validRate(sampleRate)), mix_(1.0, kKnobGlideSeconds, fs_), output_(1.0, kTrimGlideSeconds, fs_) {
        for (int k = 0; k < kValues; ++k) values_[k] = Glide(initial[k], kKnobGlideSeconds, fs_);
        coeffs_ = Shape::design(initial.data(), fs_);
    }

    double sampleRate() const { return fs_; }
    void setTarget(int value, double target) { values_[value].target = target; }
    void setMix(double mix) { mix_.target = mix; }
    void setOutputDb(double db) { output_.target = dbToGain(db); }

    void reset() {
        section_.reset();
        for (auto& v : values_) v.snap();
        mix_.snap();
        output_.snap();
        lastDesign_.forget();
    }

    // A null input writes zeros and keeps the state.
    void process(const float* in, float* out, int n) {
        if (unconnectedBlock(in, out, n)) return;
        if (settled()) {
            // Nothing moves: the section as designed, with constant mix and gain.
            const double gain = output_.value, mix = mix_.value;
            const BiquadCoeffs k = coeffs_;
            BiquadTDF2 s = section_;
            for (int i = 0; i < n; ++i) {
                const double x = in[i];
                out[i] = guarded(((1.0 - mix) * x + mix * s.step(k, x)) * gain);
            }
            section_ = s;
            settle(section_);
            return;
        }
        for (int i = 0; i < n; ++i) {
            double now[kValues];
            for (int k = 0; k < kValues; ++k) now[k] = values_[k].step();
            if (lastDesign_.due(now, Shape::kThresholds, kValues)) coeffs_ = Shape::design(now, fs_);
            const double gain = output_.step(), mix = mix_.step();
            const double x = in[i];
            const double y = section_.step(coeffs_, x);
            out[i] = guarded(((1.0 - mix) * x + mix * y) * gain);
        }
        settle(section_);
    }

private:
    bool settled() const {
        bool all = mix_.settled() && output_.settled() && lastDesign_.designed();
        for (const auto& v : values_) all &= v.settled();
        return all;
    }

    const double fs_;
    // parameters and their glides
    std::array<Glide, kValues> values_;
    Glide mix_, output_;
    // coefficients, designed lazily
    LazyDesign lastDesign_;
    BiquadCoeffs coeffs_;
    // state
    BiquadTDF2 section_;
};

}  // namespace kelm::ops::eq
