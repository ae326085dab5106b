// Six-way Linkwitz-Riley crossover tree: each split takes a fourth-order
// Linkwitz-Riley low band off the remainder of the one before, and each band
// passes the all-passes of the crossovers above it, so every band carries all
// five crossovers' phase and the six sum to AP(f1) AP(f2) AP(f3) AP(f4) AP(f5).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/filters/eq_common.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class BandSplitOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<6> kOutputs{"sub", "low", "loMid", "hiMid", "high", "air"};

    static constexpr int kSplits = 5, kBands = 6;

    // One crossover setting: name, default, range.
    struct Setting {
        const char* name;
        double fallback, lo, hi;
    };
    static constexpr Setting kSettings[kSplits] = {{"subXover", 90, 30, 250},
                                                   {"loXover", 250, 100, 1000},
                                                   {"midXover", 800, 400, 2500},
                                                   {"hiXover", 3000, 1500, 8000},
                                                   {"airXover", 9000, 4000, 16000}};

    explicit BandSplitOp_Rt(double sampleRate) : fs_(sampleRate) {
        for (int k = 0; k < kSplits; ++k) raw_[k] = kSettings[k].fallback;
    }

    // Raw values; design() cleans them at the next block with an output connected.
    void setParam(const char* name, double value) {
        for (int k = 0; k < kSplits; ++k)
            if (std::strcmp(name, kSettings[k].name) == 0) {
                raw_[k] = value;
                designPending_ = true;
            }
    }

    void reset() {
        for (auto& s : pass_) s.reset();
        for (auto& s : allpass_) s.reset();
    }

    // The effective crossover frequencies after cleaning, limits and spacing.
    std::array<double, kSplits> crossovers() const {
        std::array<double, kSplits> f{};
        const double edge = 0.45 * fs_;
        for (int k = 0; k < kSplits; ++k) {
            const Setting& s = kSettings[k];
            const double v = std::isfinite(raw_[k]) ? std::clamp(raw_[k], s.lo, s.hi) : s.fallback;
            f[k] = k == 0 ? std::min(edge, v) : std::max(1.5 * f[k - 1], std::min(v, edge));
        }
        // The spacing can push the upper splits past fs/2 at low rates, where
        // the designs fail: each is held at 0.49 fs.
        for (double& hz : f) hz = std::min(hz, 0.49 * fs_);
        return f;
    }

    void process(const float* const* inputs, float* const* out, int n) {
        const float* in = inputs[0];
        bool any = false;
        for (int b = 0; b < kBands; ++b) any |= out[b] != nullptr;
        if (!any) return;
        if (designPending_) design();
        for (int i = 0; i < n; ++i) {
            double rest = inputAt(in, i);
            // band b: the low band of split b, then the all-passes of the splits above it.
            int ap = 0;
            for (int b = 0; b < kSplits; ++b) {
                BiquadTDF2* s = &pass_[4 * b];
                double band = s[1].step(lowK_[b], s[0].step(lowK_[b], rest));
                rest = s[3].step(highK_[b], s[2].step(highK_[b], rest));
                for (int a = b + 1; a < kSplits; ++a, ++ap) band = allpass_[ap].step(allpassK_[a], band);
                if (out[b]) out[b][i] = static_cast<float>(flushDenormal(band));
            }
            if (out[kSplits]) out[kSplits][i] = static_cast<float>(flushDenormal(rest));
        }
        for (auto& s : pass_) eq::settle(s);
        for (auto& s : allpass_) eq::settle(s);
    }

private:
    void design() {
        designPending_ = false;
        const auto f = crossovers();
        for (int k = 0; k < kSplits; ++k) {
            lowK_[k] = eq::butterworthLowpass(f[k], fs_);
            highK_[k] = eq::butterworthHighpass(f[k], fs_);
            allpassK_[k] = eq::allpassOf(lowK_[k]);
        }
    }

    const double fs_;
    // parameters, raw
    std::array<double, kSplits> raw_{};
    bool designPending_ = true;
    // coefficients per split
    std::array<BiquadCoeffs, kSplits> lowK_{}, highK_{}, allpassK_{};
    // state: per split two low-pass and two high-pass sections; then the ten
    // all-passes, band by band (sub: f2..f5, low: f3..f5, loMid: f4, f5, hiMid: f5)
    std::array<BiquadTDF2, 4 * kSplits> pass_{};
    std::array<BiquadTDF2, 10> allpass_{};
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_bandSplit(Registry& r) { registerOp<kelm::ops::BandSplitOp_Rt>(r, "bandSplit"); }
}  // namespace tshost
