// Granular pitch shifter on a circular buffer: every fs/density samples a
// grain of "grainMs" starts in one of eight slots and reads the buffer with a
// head moving at the pitch ratio under a parabolic window. The grain sum is
// scaled by 1/sqrt(the most grains seen sounding at once) and blended with the
// undelayed input (equal power). Reports half a grain of latency.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/common/grain_window.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Turns a mono stream into overlapping, resampled grains, one output sample per input sample.
// Setters store raw values and derive() turns them into ratio, length and spacing, which spawn()
// copies into a free slot, so a change affects later grains and not those already sounding.
// process() writes the input sample first, then may spawn, then sums the active grains, so a new
// grain sounds in the sample that starts it. reset() clears audio and grain state but keeps the
// parameters.
class GranularPitchShifterOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kSlots = 8;

    explicit GranularPitchShifterOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {
        // The farthest read is 4 x 200 ms = 0.8 s back (+24 semitones, longest grain), so 1.2 s
        // holds it. At 48 kHz, 57600 rounds up to 65536; the power of two is what lets mask_ wrap
        // indices.
        const int64_t wanted = std::max<int64_t>(2048, dsp::roundToInt(1.2 * sampleRate_, 0, 1 << 30, 0));
        int size = 1;
        while (size < wanted) size *= 2;
        buffer_.assign(static_cast<std::size_t>(size), 0.0f);
        mask_ = size - 1;
        derive();
    }

    // Values are stored as given and cleaned where they are used.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "pitch") == 0) pitch_ = value;
        else if (std::strcmp(name, "grainMs") == 0) grainMs_ = value;
        else if (std::strcmp(name, "density") == 0) density_ = value;
        else if (std::strcmp(name, "mix") == 0) { mix_ = value; return; }
        else return;
        derive();
    }

    void reset() {
        std::fill(buffer_.begin(), buffer_.end(), 0.0f);
        writeIndex_ = 0;
        for (auto& g : grains_) g.active = false;
        // A countdown of 1 makes the next processed sample spawn a grain at once.
        countdown_ = 1;
        mostActive_ = 1;
    }

    int latency() const {
        return std::max(1, static_cast<int>(dsp::floorToInt(sampleRate_ * cleanGrainMs() * 0.0005, 0, dsp::kIntMax, 1)));
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double mix = std::clamp(std::isfinite(mix_) ? mix_ : 1.0, 0.0, 1.0);
        const double gIn = std::cos(dsp::kPi * mix / 2), gWet = std::sin(dsp::kPi * mix / 2);
        for (int i = 0; i < n; ++i) {
            const float x = dsp::inputAt(in, i);
            buffer_[static_cast<std::size_t>(writeIndex_)] = x;
            if (countdown_ > 1) {
                --countdown_;
            } else {
                spawn();
                // Adding interval_ - 1 to the 1 left over gives a period of exactly interval_
                // samples; an interval of 1 spawns on every sample.
                countdown_ += interval_ - 1;
            }
            double sum = 0.0;
            for (auto& g : grains_) {
                if (!g.active) continue;
                // May be negative: index 10 with delay 2400 gives -2390, which the mask maps to
                // 63146 in a 65536 buffer.
                const double p = writeIndex_ - g.readDelay;
                const double jf = std::floor(p);
                const int j = static_cast<int>(dsp::floorToInt(jf, dsp::kIntMin, dsp::kIntMax, 0));
                const double a = buffer_[static_cast<std::size_t>(j & mask_)];
                const double b = buffer_[static_cast<std::size_t>((j + 1) & mask_)];
                sum += (a + (b - a) * (p - jf)) * g.window.next();
                // The write head gains one sample per step and the grain head ratio samples, so
                // the delay changes by the difference: at ratio 2 it shrinks by 1 each sample.
                g.readDelay -= g.ratio - 1.0;
                if (g.remaining-- <= 1) g.active = false;
            }
            out[i] = static_cast<float>(dsp::flushDenormal(gIn * x + gWet * sum / std::sqrt(mostActive_)));
            writeIndex_ = (writeIndex_ + 1) & mask_;
        }
    }

private:
    struct Grain {
        bool active = false;
        double readDelay = 0.0, ratio = 1.0;
        dsp::ParabolicWindow window;
        int remaining = 0;
    };

    double cleanGrainMs() const { return std::clamp(std::isfinite(grainMs_) ? grainMs_ : 50.0, 10.0, 200.0); }

    void derive() {
        const double semis = std::clamp(std::isfinite(pitch_) ? pitch_ : 0.0, -24.0, 24.0);
        const double density = std::clamp(std::isfinite(density_) ? density_ : 30.0, 5.0, 80.0);
        ratio_ = dsp::semitonesToRatio(semis);
        length_ = static_cast<int>(std::max<int64_t>(2, dsp::roundToInt(0.001 * cleanGrainMs() * sampleRate_, 0, 1 << 28, 2)));
        interval_ = static_cast<int>(std::max<int64_t>(1, dsp::roundToInt(sampleRate_ / density, 0, 1 << 28, 1)));
    }

    // With all eight slots busy the new grain is dropped, as happens at 200 ms and 80 per second,
    // where 16 would overlap.
    void spawn() {
        for (auto& g : grains_) {
            if (g.active) continue;
            g.active = true;
            // Shifting up, the delay shrinks from ratio x length towards length; shifting down, it
            // grows from length. The head therefore never overtakes the newest sample.
            g.readDelay = std::max(1.0, ratio_) * length_;
            g.ratio = ratio_;
            g.window.start(length_);
            g.remaining = length_;
            break;
        }
        int active = 0;
        for (const auto& g : grains_) active += g.active ? 1 : 0;
        // The peak only rises until reset(), so the level does not jump as grains come and go;
        // starting at 1 keeps the divisor above zero.
        mostActive_ = std::max(mostActive_, active);
    }

    const double sampleRate_;
    // parameters as set, and what follows from them
    double pitch_ = 0.0, grainMs_ = 50.0, density_ = 30.0, mix_ = 1.0;
    double ratio_ = 1.0;
    int length_ = 2, interval_ = 1;
    // state
    std::vector<float> buffer_;
    int mask_ = 0, writeIndex_ = 0;
    std::array<Grain, kSlots> grains_{};
    int countdown_ = 1, mostActive_ = 1;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_granularPitchShifter(Registry& r) {
    registerOp<kelm::ops::GranularPitchShifterOp_Rt>(r, "granularPitchShifter");
}
}  // namespace tshost
