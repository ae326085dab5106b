// Sample-and-hold LFO: a new uniform random value in -1 .. 1 on each wrap of
// the phase, held for the cycle or glided to with a time constant of a
// fraction of a cycle; free or tempo-synced, with a seed.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/common/seed_selectors.h"
#include "ops/control/lfo_sync.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class LfoSHOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<2> kOutputs{"uni", "bi"};
    static constexpr tshost::SelectorParams<4> kSelectorParams{{{"retrigger", {0, 1}},
                                                                {"tempoSync", {0, 1}},
                                                                {"division", tshost::WholeNumbers{0, 9}},
                                                                dsp::kPositiveSeedSelector}};
    static constexpr const auto& DIV_MULT = kTempoDivisions;

    explicit LfoSHOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) { restart(); }

    void setParam(const char* name, double value) {
        if (params_.set(name, value, phase_)) return;
        if (std::strcmp(name, "smoothing") == 0) {
            dsp::setIfFinite(smoothing_, value, 0.0, 1.0);
        } else if (std::strcmp(name, "seed") == 0) {
            // A non-finite seed keeps the stored one but still asks for the restart.
            if (std::isfinite(value)) seed_ = static_cast<uint32_t>(dsp::floorToInt(value, 1, 2147483647, 1));
            restartAsked_ = true;
        }
    }

    void reset() {
        if (params_.retrigger) restart();
    }

    void process(float* uni, float* bi, int n) {
        if (!uni && !bi) return;
        // A seed restarts from the next sample on, when "retrigger" is on by then
        // (however the writes before this block were ordered), and always
        // before the first block: a sequence that has not begun takes its seed.
        if (restartAsked_ && (params_.retrigger || !started_)) restart();
        restartAsked_ = false;
        started_ = true;
        const double rate = params_.rate();
        const double inc = rate / sampleRate_, depth = params_.depth;
        if (smoothing_ <= 0.0) {
            for (int i = 0; i < n; ++i) {
                write(uni, bi, i, heldValue_, depth);
                advance(inc);
            }
            smoothedValue_ = heldValue_;
            return;
        }
        const double samplesPerCycle = sampleRate_ / std::max(rate, 0.01);
        const double glideSamples = smoothing_ * std::max(samplesPerCycle, 1.0);
        const double a = std::exp(-1.0 / std::max(glideSamples, 1.0));
        double v = smoothedValue_;
        for (int i = 0; i < n; ++i) {
            v += (heldValue_ - v) * (1.0 - a);
            write(uni, bi, i, v, depth);
            advance(inc);
        }
        smoothedValue_ = v;
    }

private:
    static void write(float* uni, float* bi, int i, double value, double depth) {
        if (bi) bi[i] = static_cast<float>(depth * value);
        if (uni) uni[i] = static_cast<float>((value + 1.0) * 0.5 * depth);
    }

    // One generator step per wrap; the new value shows from the next sample.
    void advance(double inc) {
        phase_ += inc;
        if (phase_ < 1.0 && phase_ >= 0.0) [[likely]]
            return;
        wrap();
    }

    void wrap() {
        if (phase_ < 0.0) {
            phase_ = dsp::wrapPhase(phase_);
            return;
        }
        uint32_t word = rng_.state;
        while (phase_ >= 1.0) {
            phase_ -= 1.0;
            word = rng_.next();
        }
        heldValue_ = dsp::LcgRng::bipolarOf(word);
    }

    void restart() {
        phase_ = params_.startPhase;
        rng_.state = seed_;
        heldValue_ = smoothedValue_ = dsp::LcgRng::bipolarOf(rng_.next());
    }

    const double sampleRate_;
    // parameters
    LfoSyncParams params_;
    double smoothing_ = 0.0;
    uint32_t seed_ = 1;
    // state
    bool restartAsked_ = false;  // by a "seed" since the last block
    bool started_ = false;       // a block has been played
    double phase_ = 0.0;
    dsp::LcgRng rng_{1};
    double heldValue_ = 0.0;
    double smoothedValue_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_lfoSH(Registry& r) { registerOp<kelm::ops::LfoSHOp_Rt>(r, "lfoSH"); }
}  // namespace tshost
