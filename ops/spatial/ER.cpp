// Early reflections: twelve taps of one line at fixed times scaled by a room
// size, gains falling as 0.85 / (1 + 0.45 k), summed, scaled by "level", then a
// Butterworth air low-pass and an equal-power dry/wet mix.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/filter_design.h"
#include "ops/common/helpers.h"
#include "ops/spatial/reverb_sections.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_ER(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class EROp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kTaps = 12;
    // Tap times in ms at room size 1.
    static constexpr std::array<double, kTaps> kTapMs{5.3,  8.7,  13.1, 18.9, 24.7, 31.4,
                                                      38.2, 45.9, 53.6, 61.4, 70.2, 79.3};

    explicit EROp_Rt(double sampleRate)
        : sampleRateHz_(validRate(sampleRate)),
          longestTap_(ceilSamples(0.2 * sampleRateHz_) + 1),
          airHz_(std::min(8000.0, 0.49 * sampleRateHz_)) {
        // Room for a chunk of new samples beyond the longest tap's reach.
        line_.allocate(longestTap_ + 1 + kChunk);
        for (int k = 0; k < kTaps; ++k) gains_[k] = 0.85 / (1.0 + 0.45 * k);
        updateTaps();
        designAir();
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "roomSize") == 0) {
            roomSize_ = std::clamp(value, 0.25, 2.0);
            updateTaps();
        } else if (std::strcmp(name, "airHz") == 0) {
            airHz_ = std::clamp(value, 20.0, 0.49 * sampleRateHz_);
            designAir();
        } else if (std::strcmp(name, "level") == 0) {
            level_ = value;
        } else if (std::strcmp(name, "mix") == 0) {
            mix_ = std::clamp(value, 0.0, 1.0);
        }
    }

    void reset() {
        line_.clear();
        clock_ = 0;
        air_.reset();
    }

    // Tap delays in samples: round(size x time), at least 1, at most ceil(0.2 s) + 1.
    void updateTaps() {
        for (int k = 0; k < kTaps; ++k)
            delays_[k] = static_cast<int>(roundToInt(roomSize_ * kTapMs[k] * 0.001 * sampleRateHz_, 1, longestTap_, 1));
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const MixGains gains = equalPowerMix(mix_);
        for (int done = 0; done < n;) {
            // A chunk ends before any tap's reads wrap round the line.
            int count = std::min(n - done, kChunk);
            for (int k = 0; k < kTaps; ++k) count = std::min(count, line_.runFrom(clock_, delays_[k]).length);
            processChunk(in ? in + done : nullptr, out + done, count, gains);
            done += count;
        }
        // The air filter is the one recursion: a non-finite state starts again from silence.
        if (!air_.finite()) air_.reset();
    }

private:
    static constexpr int kChunk = 64;
    using Pair = double __attribute__((vector_size(16)));

    // A chunk's inputs go into the line first (every tap reads at least one
    // sample back, and the line holds a chunk more than the longest tap), then
    // each sample sums its taps in tap order, reading every tap along one
    // piece of the line. An input below 1e-30 in magnitude goes in as 0, so
    // every tap reads it flushed.
    void processChunk(const float* in, float* out, int n, MixGains gains) {
        for (int i = 0; i < n; ++i)
            line_.write(clock_ + static_cast<uint32_t>(i), flushDenormal(static_cast<double>(inputAt(in, i))));
        std::array<const double*, kTaps> taps;
        for (int k = 0; k < kTaps; ++k) taps[k] = line_.runFrom(clock_, delays_[k]).first;
        // Two samples' sums side by side, each through the filter as soon as
        // it is ready, so the sums fill the filter's wait for its last output.
        BiquadDF1 air = air_;
        auto emit = [&](int i, double sum) {
            const double y = air.step(airCoeffs_, sum * level_);
            out[i] = static_cast<float>(inputAt(in, i) * gains.dry + y * gains.wet);
        };
        int i = 0;
        for (; i + 1 < n; i += 2) {
            Pair sum{};
            for (int k = 0; k < kTaps; ++k) {
                Pair values;
                std::memcpy(&values, taps[k] + i, sizeof values);
                sum += gains_[k] * values;
            }
            emit(i, sum[0]);
            emit(i + 1, sum[1]);
        }
        if (i < n) {
            double sum = 0.0;
            for (int k = 0; k < kTaps; ++k) sum += gains_[k] * taps[k][i];
            emit(i, sum);
        }
        air_ = air;
        clock_ += static_cast<uint32_t>(n);
    }

    void designAir() { airCoeffs_ = cookbookLowpass(cookbookW0(airHz_, sampleRateHz_), 1.0 / std::sqrt(2.0)); }

    const double sampleRateHz_;
    const int64_t longestTap_;
    BasicRingBuffer<double> line_;
    uint32_t clock_ = 0;
    std::array<double, kTaps> gains_{};
    std::array<int, kTaps> delays_{};
    double roomSize_ = 1.0;
    double airHz_;
    double level_ = 1.0;
    double mix_ = 1.0;
    BiquadCoeffs airCoeffs_;
    BiquadDF1 air_;
};

}  // namespace kelm::ops

void tshost::ts_register_ER(Registry& r) { registerOp<kelm::ops::EROp_Rt>(r, "ER"); }
