// Grain cloud over the last two seconds of input: grains start at random (on
// average "density" per second) a set delay behind the input with a random
// jitter, play at a set transposition with a random per-grain detune, under a
// Hann window; up to 16 at once. The output is the wet cloud only. A grain
// starts at least one sample back: the newest sample, never the slot the next
// sample is about to take (which holds the oldest, two seconds back).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class GranularBufferOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kSlots = 16;
    static constexpr float kCloudGain = 0.25f;

    explicit GranularBufferOp_Rt(double sampleRate)
        : fs_(static_cast<float>(dsp::validRate(sampleRate))),
          length_(std::max(1, static_cast<int>(dsp::truncToInt(std::ceil(2.0 * fs_), 1, dsp::kIntMax / 2, 96000)))),
          buffer_(static_cast<std::size_t>(length_), 0.0f) {}

    void setParam(const char* name, double value) {
        if (!name) return;
        const float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "delayMs") == 0) delay_ = std::clamp(v, 0.0f, 2000.0f) * 0.001f;
        else if (std::strcmp(name, "grainMs") == 0) grain_ = std::clamp(v, 1.0f, 500.0f) * 0.001f;
        else if (std::strcmp(name, "density") == 0) density_ = std::clamp(v, 0.1f, 200.0f);
        else if (std::strcmp(name, "jitterMs") == 0) jitter_ = std::clamp(v, 0.0f, 1000.0f) * 0.001f;
        else if (std::strcmp(name, "pitchCents") == 0) pitch_ = std::exp2(std::clamp(v, -2400.0f, 2400.0f) / 1200.0f);
        else if (std::strcmp(name, "detuneCents") == 0) detune_ = std::clamp(v, 0.0f, 1200.0f);
        else if (std::strcmp(name, "level") == 0) level_ = std::clamp(v, 0.0f, 1.0f);
    }

    void reset() {
        std::fill(buffer_.begin(), buffer_.end(), 0.0f);
        write_ = 0;
        slots_ = {};
        rng_ = {};
    }

    void process(const float* in, float* out, int n) {
        if (!out || n <= 0) return;
        const double chance = density_ / fs_;
        for (int i = 0; i < n; ++i) {
            buffer_[static_cast<std::size_t>(write_)] = in ? in[i] : 0.0f;
            if (++write_ >= length_) write_ = 0;
            if (chance > (rng_.next() + 1.0) * 0.5) spawn_(write_);
            float sum = 0.0f;
            for (Slot& g : slots_)
                if (g.active) sum += playGrain(g);
            out[i] = sum * kCloudGain * level_;
        }
    }

    void spawn_(int writeIndex) {
        Slot* free = nullptr;
        for (Slot& g : slots_)
            if (!g.active) {
                free = &g;
                break;
            }
        if (!free) return;
        int length = static_cast<int>(dsp::roundToInt(grain_ * fs_, 0, dsp::kIntMax, 4));
        if (length < 5) length = 4;
        const double u1 = rng_.next(), u2 = rng_.next();
        const float distance = std::max(fs_ * delay_ + static_cast<float>(u1) * jitter_ * fs_, 1.0f);
        double start = writeIndex - static_cast<double>(distance);
        start -= std::floor(start / length_) * length_;
        free->position = start;
        free->step = pitch_ * std::exp2(u2 * detune_ / 1200.0);
        free->remaining = free->length = length;
        free->active = true;
    }

private:
    struct Slot {
        double position = 0.0, step = 0.0;
        int remaining = 0, length = 0;
        bool active = false;
    };

    // One windowed, linearly interpolated sample of a grain; advances it.
    float playGrain(Slot& g) {
        const int i = g.length - g.remaining;
        const float divisor = g.length < 3 ? 1.0f : static_cast<float>(g.length - 1);
        const float window = 0.5f * (1.0f - std::cos(static_cast<float>(dsp::kTwoPi) * static_cast<float>(i) / divisor));
        const double p = g.position - std::floor(g.position / length_) * length_;
        const int j = static_cast<int>(dsp::truncToInt(p, 0, length_ - 1, 0));
        const double f = p - j;
        const float s = static_cast<float>(buffer_[static_cast<std::size_t>(j)] * (1.0 - f) +
                                           buffer_[static_cast<std::size_t>((j + 1) % length_)] * f);
        g.position = p + g.step;
        if (g.remaining-- <= 1) g.active = false;
        return s * window;
    }

    const float fs_;
    const int length_;
    std::vector<float> buffer_;
    int write_ = 0;
    float delay_ = 0.1f, grain_ = 0.05f, density_ = 20.0f, jitter_ = 0.0f, pitch_ = 1.0f, detune_ = 0.0f,
          level_ = 1.0f;
    std::array<Slot, kSlots> slots_{};
    dsp::XorAddRng rng_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_granularBuffer(Registry& r) { registerOp<kelm::ops::GranularBufferOp_Rt>(r, "granularBuffer"); }
}  // namespace tshost
