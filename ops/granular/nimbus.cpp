// Texture granulator over the last second of input: grains start at a steady
// "density" per second at "position" in the buffer, scattered by "spread",
// each transposed at random within +-"pitch" semitones, under a Hann window;
// up to 16 at once. All six parameters glide over 20 ms; "mix" blends the
// undelayed input with the cloud. Each instance seeds its generator from its
// creation number within its engine's build, so channels and voices differ.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ops/common/helpers.h"
#include "runtime/instance_numbers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Records the input into a one-second ring and plays short, windowed, resampled pieces of it
// alongside the dry signal. The order within a sample matters: process glides the parameters,
// stores the input at write_, starts a grain when the countdown has run out, sums the active
// grains, and only then moves the countdown and write_. spawnGrain fixes a grain's length, start
// and speed once, so later changes of size, position, pitch or spread reach new grains only;
// playGrain advances it until its slot is free again.
class NimbusOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kSlots = 16;
    static constexpr uint32_t kFirstSeed = 12345u;
    static constexpr uint32_t kSeedStep = 0x9e3779b1u;
    static constexpr float kCloudGain = 0.25f;

    explicit NimbusOp_Rt(double sampleRate)
        : fs_(static_cast<float>(dsp::validRate(sampleRate))),
          glide_(static_cast<float>(dsp::onePoleCoeff(0.02, fs_))),
          length_(std::max(1, static_cast<int>(dsp::truncToInt(std::ceil(fs_), 1, dsp::kIntMax, 48000)))),
          buffer_(static_cast<std::size_t>(length_), 0.0f) {
        rng_.state = kFirstSeed + tshost::InstanceNumbers::next() * kSeedStep;
    }

    void setParam(const char* name, double value) {
        if (!name) return;
        const float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "density") == 0) params_[kDensity].target = std::clamp(v, 0.5f, 60.0f);
        else if (std::strcmp(name, "size") == 0) params_[kSize].target = std::clamp(v, 5.0f, 500.0f);
        else if (std::strcmp(name, "position") == 0) params_[kPosition].target = std::clamp(v, 0.0f, 1.0f);
        else if (std::strcmp(name, "pitch") == 0) params_[kPitch].target = std::clamp(v, -24.0f, 24.0f);
        else if (std::strcmp(name, "spread") == 0) params_[kSpread].target = std::clamp(v, 0.0f, 1.0f);
        else if (std::strcmp(name, "mix") == 0) params_[kMix].target = std::clamp(v, 0.0f, 1.0f);
    }

    // The generator keeps running: a reset instance scatters differently.
    void reset() {
        std::fill(buffer_.begin(), buffer_.end(), 0.0f);
        write_ = 0;
        // Zero makes the first sample after a reset start a grain at once.
        countdown_ = 0;
        for (Slot& g : slots_) g.active = false;
        for (Glided& p : params_) p.value = p.target;
    }

    void process(const float* in, float* out, int n) {
        // Without an output nothing advances: the input is not recorded, and the glides and the
        // countdown stand still.
        if (!out) return;
        for (int i = 0; i < n; ++i) {
            for (Glided& p : params_) p.value += (p.target - p.value) * glide_;
            const float x = in ? in[i] : 0.0f;
            buffer_[static_cast<std::size_t>(write_)] = x;
            if (countdown_ <= 0) {
                spawnGrain();
                // At the default density of 8 and 48 kHz the next grain is 6000 samples away. The
                // countdown restarts even when spawnGrain found no slot, so that grain is dropped,
                // not postponed.
                countdown_ = static_cast<int>(dsp::roundToInt(fs_ / params_[kDensity].value, 1, dsp::kIntMax, 1));
            }
            float sum = 0.0f;
            for (Slot& g : slots_)
                if (g.active) sum += playGrain(g);
            const float mix = params_[kMix].value;
            out[i] = (1.0f - mix) * x + sum * mix * kCloudGain;
            --countdown_;
            if (++write_ >= length_) write_ = 0;
        }
    }

    void spawnGrain() {
        Slot* free = nullptr;
        for (Slot& g : slots_)
            if (!g.active) {
                free = &g;
                break;
            }
        // Long grains at high density get here: 60 per second of 500 ms each would need 30 slots.
        if (!free) return;
        int length = static_cast<int>(dsp::roundToInt(params_[kSize].value * fs_ / 1000.0f, 0, dsp::kIntMax, 2));
        if (length < 3) length = 2;
        const float n = static_cast<float>(length_);
        const float u1 = draw();
        // Samples behind write_. The defaults at 48 kHz give 24000 plus or minus up to 4800.
        float offset = params_[kPosition].value * n + (u1 - 0.5f) * params_[kSpread].value * n;
        // Keeps the start clear of the write position on both sides: a faster grain gains on it
        // from behind, a slower one is caught up by it. A grain of 4800 samples at 48 kHz gives
        // 9600. As nearest is at most a quarter of the buffer, the range is never empty.
        const float nearest = std::min(0.25f * n, 2.0f * static_cast<float>(length));
        offset = std::min(n - nearest, std::max(nearest, offset));
        const float u2 = draw();
        // The spread is even in semitones, not in speed: with pitch at 12, u2 = 0.75 gives half an
        // octave up, a step of about 1.414.
        free->step = std::exp2((2.0f * u2 - 1.0f) * params_[kPitch].value / 12.0f);
        free->position = wrap(static_cast<float>(write_) - offset);
        free->age = 0;
        free->length = length;
        free->active = true;
    }

private:
    enum { kDensity, kSize, kPosition, kPitch, kSpread, kMix, kParamCount };

    struct Glided {
        float target, value;
    };

    struct Slot {
        bool active = false;
        float position = 0.0f;
        int length = 0, age = 0;
        float step = 1.0f;
    };

    float draw() { return static_cast<float>(rng_.next() * (1.0 / 4294967296.0)); }

    // Into 0 .. N by whole buffer lengths.
    float wrap(float p) const {
        const float n = static_cast<float>(length_);
        while (p >= n) p -= n;
        while (p < 0.0f) p += n;
        return p;
    }

    float playGrain(Slot& g) {
        // The slot is freed one call after the last windowed sample, so a grain holds it for
        // length + 1 samples.
        if (g.age >= g.length) {
            g.active = false;
            return 0.0f;
        }
        const float p = g.position;
        const int j = static_cast<int>(dsp::truncToInt(p, 0, length_ - 1, 0));
        const float f = p - static_cast<float>(j);
        // The last cell interpolates towards cell 0, which follows it in the ring.
        const float next = buffer_[static_cast<std::size_t>(j + 1 < length_ ? j + 1 : 0)];
        const float s = (1.0f - f) * buffer_[static_cast<std::size_t>(j)] + f * next;
        const float window = 0.5f * (1.0f - std::cos(static_cast<float>(dsp::kTwoPi) * static_cast<float>(g.age) /
                                                     static_cast<float>(g.length)));
        ++g.age;
        g.position = wrap(p + g.step);
        return window * s;
    }

    // fs_ and length_ must stay declared ahead of glide_ and buffer_, whose initialisers read
    // them.
    const float fs_;
    // In the order of the enum that indexes this array. Each value starts at its target, so
    // nothing glides at first.
    std::array<Glided, kParamCount> params_{{{8.0f, 8.0f}, {100.0f, 100.0f}, {0.5f, 0.5f}, {0.0f, 0.0f}, {0.2f, 0.2f},
                                             {0.5f, 0.5f}}};
    const float glide_;
    const int length_;
    std::vector<float> buffer_;
    int write_ = 0;
    std::array<Slot, kSlots> slots_{};
    int countdown_ = 0;
    dsp::LcgRng rng_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_nimbus(Registry& r) { registerOp<kelm::ops::NimbusOp_Rt>(r, "nimbus"); }
}  // namespace tshost
