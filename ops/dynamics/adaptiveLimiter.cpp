// Block limiter: overlapping 512-sample blocks (hop 384, trapezoid window whose
// 128-sample edges sum to one) are each scaled so their peak stays at or below
// the ceiling and rebuilt by overlap-add; the wet path and the dry path are
// both delayed by 511 samples, the reported latency.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Collects input into a block, scales the whole block by one gain and overlap-adds it into a ring
// that process reads one sample at a time. The first block needs 512 new samples; later ones reuse
// the last 128 and need 384, exactly as many as each block releases for reading. The dry signal
// runs through its own delay line, so it lines up with the wet one for mixing and for the gain
// reduction meter. Parameters survive a reset, while buffers, positions and meter holds are
// cleared.
class AdaptiveLimiterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"out", "gr"};

    static constexpr int kBlock = 512;
    static constexpr int kHop = 384;
    static constexpr int kEdge = kBlock - kHop;  // 128
    static constexpr int kLatency = kBlock - 1;
    static constexpr int kMeterWarmup = 1023;
    static constexpr double kHoldDecay = 0.999;

    explicit AdaptiveLimiterOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {
        for (int i = 0; i < kBlock; ++i) {
            float w = 1.0f;
            // Where blocks overlap, the rising i / 128 meets the falling (128 - i) / 128 of the
            // block before. Both scaled blocks respect the ceiling, so their weighted sum does
            // too.
            if (i < kEdge) w = static_cast<float>(i) / kEdge;
            else if (i >= kHop) w = static_cast<float>(kBlock - i) / kEdge;
            window_[static_cast<std::size_t>(i)] = w;
        }
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "ceiling") == 0) {
            ceiling_ = dsp::dbToGain(std::clamp(value, -20.0, 0.0));
        } else if (std::strcmp(name, "trim") == 0) {
            trimTarget_ = dsp::dbToGain(std::clamp(value, -24.0, 12.0));
        } else if (std::strcmp(name, "mix") == 0) {
            mix_ = std::clamp(value, 0.0, 1.0);
        }
    }

    void reset() {
        block_.fill(0.0f);
        ring_.fill(0.0f);
        dry_.fill(0.0f);
        fillIndex_ = readPos_ = available_ = dryPos_ = 0;
        dryHold_ = wetHold_ = 0.0;
        meterCount_ = 0;
        // After a reset the trim starts at its target instead of gliding there.
        trim_ = trimTarget_;
    }

    int latency() const { return kLatency; }

    void process(const float* in, float* out, float* gr, int n) {
        if (!out || n < 1) return;
        const float ceiling = static_cast<float>(ceiling_);
        const double mix = mix_, trimTarget = trimTarget_;
        for (int i = 0; i < n; ++i) {
            const float x = in ? in[i] : 0.0f;
            block_[static_cast<std::size_t>(fillIndex_)] = x;
            if (fillIndex_ < kBlock - 1) {
                ++fillIndex_;
            } else {
                // Must run before the ring is read: the previous block's 384 samples are used up
                // exactly when this one completes, and the output of this sample is the first of
                // the new ones.
                finishBlock(ceiling);
            }
            float wet = 0.0f;
            if (available_ > 0) {
                wet = ring_[static_cast<std::size_t>(readPos_)];
                // Slots are cleared once read because finishBlock adds to them; old samples would
                // otherwise return one turn of the ring later.
                ring_[static_cast<std::size_t>(readPos_)] = 0.0f;
                readPos_ = (readPos_ + 1) % kBlock;
                --available_;
            }
            trim_ += (trimTarget - trim_) * trimCoeff_;
            // Reading the slot before overwriting it makes the 511-entry ring a delay of exactly
            // 511 samples.
            const float dry = dry_[static_cast<std::size_t>(dryPos_)];
            dry_[static_cast<std::size_t>(dryPos_)] = x;
            dryPos_ = (dryPos_ + 1) % kLatency;
            // Trim scales both paths after limiting, so the ceiling bounds the wet signal before
            // trim, not the final output.
            out[i] = static_cast<float>(trim_ * (mix * wet + (1.0 - mix) * dry));
            if (gr) gr[i] = meter(dry, wet);
        }
        // A non-finite input would stall the peak holds for good.
        if (!std::isfinite(dryHold_) || !std::isfinite(wetHold_)) dryHold_ = wetHold_ = 0.0;
    }

private:
    void finishBlock(float ceiling) {
        float peak = 0.0f;
        for (float v : block_) peak = std::max(peak, std::fabs(v));
        // A peak of 2.0 against a ceiling of 0.891 gives about 0.446; blocks at or below the
        // ceiling, silent ones included, pass at gain 1 without a division.
        const float g = peak > ceiling ? ceiling / peak : 1.0f;
        for (int i = 0; i < kBlock; ++i) {
            // The read position has moved on by 384 since the last block, so this block's rising
            // edge lands on that block's falling tail.
            const std::size_t slot = static_cast<std::size_t>((readPos_ + i) % kBlock);
            ring_[slot] += block_[static_cast<std::size_t>(i)] * g * window_[static_cast<std::size_t>(i)];
        }
        available_ += kHop;
        // The tail is copied unscaled, so the next block derives its own gain from the raw input.
        std::copy(block_.begin() + kHop, block_.end(), block_.begin());
        fillIndex_ = kEdge;
    }

    // Peak-hold ratio of wet to dry, minus one; small reductions (above -0.12) read as none.
    float meter(float dry, float wet) {
        const int64_t count = meterCount_++;
        dryHold_ = std::fabs(dry) > dryHold_ ? std::fabs(dry) : dryHold_ * kHoldDecay;
        wetHold_ = std::fabs(wet) > wetHold_ ? std::fabs(wet) : wetHold_ * kHoldDecay;
        double r = 0.0;
        // Reads 0 during warm-up and when either hold is too small for a meaningful ratio. Holds
        // of 0.5 wet and 1.0 dry give -0.5, a linear value, not dB.
        if (count >= kMeterWarmup && dryHold_ >= 0.0001 && wetHold_ != 0.0) r = wetHold_ / dryHold_ - 1.0;
        if (r > -0.12) r = 0.0;
        return static_cast<float>(std::max(r, -1.0));
    }

    const double sampleRate_;
    // Initialised from sampleRate_, so it must stay declared after it.
    const double trimCoeff_ = dsp::onePoleCoeff(0.01, sampleRate_);
    std::array<float, kBlock> window_{};
    // parameters
    double ceiling_ = 0.8912509381337456;  // -1 dB
    double trimTarget_ = 1.0;
    double mix_ = 1.0;
    // state
    double trim_ = 1.0;
    std::array<float, kBlock> block_{};
    std::array<float, kBlock> ring_{};
    std::array<float, kLatency> dry_{};
    int fillIndex_ = 0, readPos_ = 0, available_ = 0, dryPos_ = 0;
    double dryHold_ = 0.0, wetHold_ = 0.0;
    int64_t meterCount_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_adaptiveLimiter(Registry& r) { registerOp<kelm::ops::AdaptiveLimiterOp_Rt>(r, "adaptiveLimiter"); }
}  // namespace tshost
