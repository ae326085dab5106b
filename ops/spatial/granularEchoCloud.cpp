// A cloud of short grains read back from a delay buffer: grains start at
// random moments (from a steady rhythm to a Poisson-like stream), some starts
// are skipped, each starts at a random distance behind the newest sample with
// a parabolic envelope and a random pitch ratio. The grain sum, scaled by the
// square root of the most grains ever overlapping, is the wet signal and is
// fed back into the buffer. A grain reads at r samples per sample (its
// distance shrinks by r - 1), so "pitchSpread" 0 plays at the input's pitch.
// Parameters are stored raw and cleaned at the start of each block.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/delay_line.h"
#include "ops/common/grain_window.h"
#include "ops/common/helpers.h"
#include "ops/common/param_intake.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_granularEchoCloud(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class GranularEchoCloudOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kSlots = 16;
    static constexpr int kMinBufferLength = 100000;
    static constexpr int kFarthestStart = 50000;
    static constexpr uint32_t kSeed = 0x12345678u;

    // The buffer holds the farthest start plus the growth of the longest grain
    // (1 s) at the highest ratio (2).
    explicit GranularEchoCloudOp_Rt(double sampleRate)
        : fs_(validRate(sampleRate)),
          buffer_(std::max(kMinBufferLength, delayLineLength(1.0, fs_, kFarthestStart + 2))) {
        reset();
    }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "delayMs") == 0) raw_.delayMs = value;
        else if (std::strcmp(name, "grainMs") == 0) raw_.grainMs = value;
        else if (std::strcmp(name, "density") == 0) raw_.density = value;
        else if (std::strcmp(name, "asynchronicity") == 0) raw_.asynchronicity = value;
        else if (std::strcmp(name, "intermittency") == 0) raw_.intermittency = value;
        else if (std::strcmp(name, "pitchSpread") == 0) raw_.pitchSpread = value;
        else if (std::strcmp(name, "feedback") == 0) raw_.feedback = value;
        else if (std::strcmp(name, "mix") == 0) raw_.mix = value;
        else if (std::strcmp(name, "output") == 0) raw_.output = value;
    }

    void reset() {
        buffer_.clear();
        for (Grain& g : grains_) g = Grain{};
        countdown_ = 0;
        mostActive_ = 1;
        previousSum_ = 0.0;
        rng_.state = kSeed;
        started_ = false;
    }

    // Starts a grain in the lowest free slot; none when all are busy.
    void spawnGrain(int grainLength, int maxDistance, double pitchSpread) {
        Grain* slot = nullptr;
        for (Grain& g : grains_) {
            if (!g.active) {
                slot = &g;
                break;
            }
        }
        if (!slot) return;
        const int lo = std::max(16, grainLength);
        const int hi = std::max(std::min(maxDistance, kFarthestStart), lo + 1);
        const double ua = rng_.unipolar();
        const double ub = rng_.unipolar();
        slot->ratio = std::exp2((ub - 0.5) * 2.0 * pitchSpread);
        slot->distance = lo + (hi - lo) * ua + std::max(0.0, slot->ratio - 1.0) * grainLength;
        const int length = std::max(4, grainLength);
        slot->window.start(length);
        slot->remaining = length;
        slot->active = true;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const double delayMs = cleanedParam(raw_.delayMs, 500.0, 50.0, 2000.0);
        const double grainMs = cleanedParam(raw_.grainMs, 80.0, 10.0, 1000.0);
        const double density = cleanedParam(raw_.density, 8.0, 0.1, 200.0);
        const double async = cleanedParam(raw_.asynchronicity, 0.7, 0.0, 1.0);
        const double intermittency = cleanedParam(raw_.intermittency, 0.0, 0.0, 1.0);
        const double pitchSpread = cleanedParam(raw_.pitchSpread, 0.0, 0.0, 1.0);
        const Smoothed target{cleanedParam(raw_.mix, 1.0, 0.0, 1.0),
                              std::pow(10.0, cleanedParam(raw_.output, 0.0, -12.0, 12.0) / 20.0),
                              cleanedParam(raw_.feedback, 0.3, 0.0, 0.9)};
        const double a = 1.0 - std::exp(-1.0 / (0.01 * fs_));
        if (!started_) {
            smoothed_ = target;
            started_ = true;
        }
        const int grainLength = static_cast<int>(truncToInt(grainMs * fs_ / 1000.0, 0, kIntMax, 0));
        const int farthest = static_cast<int>(truncToInt(delayMs * fs_ / 1000.0, 0, kIntMax, 0));
        const double interval = fs_ / density;
        Smoothed v = smoothed_;
        for (int i = 0; i < n; ++i) {
            const double x = inputAt(in, i);
            v.mix += (target.mix - v.mix) * a;
            v.gain += (target.gain - v.gain) * a;
            v.feedback += (target.feedback - v.feedback) * a;
            buffer_.push(v.feedback * previousSum_ + x);
            if (countdown_ > 0) {
                --countdown_;
            } else {
                if (rng_.unipolar() >= intermittency) spawnGrain(grainLength, farthest, pitchSpread);
                const double u = rng_.unipolar();
                const int64_t next =
                    truncToInt((1.0 - async) * interval - std::log(std::max(1e-6, u)) * interval * async, 0, kIntMax, 0);
                countdown_ = static_cast<int>(next < 2 ? 1 : next) - 1;
            }
            double sum = 0.0;
            int active = 0;
            for (Grain& g : grains_) {
                if (!g.active) continue;
                ++active;
                // The newest sample is already in the buffer.
                sum += buffer_.readLinear(g.distance + 1.0) * g.window.next();
                g.distance -= g.ratio - 1.0;
                if (g.remaining-- <= 1) g.active = false;
            }
            mostActive_ = std::max(mostActive_, active);
            sum /= std::sqrt(static_cast<double>(mostActive_));
            previousSum_ = sum;
            const MixGains mix = equalPowerMix(v.mix);
            const double o = v.gain * (mix.dry * x + mix.wet * sum);
            out[i] = static_cast<float>(std::isfinite(o) ? std::clamp(flushDenormal(o), -4.0, 4.0) : 0.0);
        }
        smoothed_ = v;
        previousSum_ = flushDenormal(previousSum_);
        // The cloud feeds back: a non-finite sum starts the buffer again from silence.
        if (!std::isfinite(previousSum_)) {
            buffer_.clear();
            previousSum_ = 0.0;
        }
    }

private:
    struct Grain {
        bool active = false;
        double distance = 0.0;
        double ratio = 1.0;
        ParabolicWindow window;
        int remaining = 0;
    };
    struct Raw {
        double delayMs = 500.0, grainMs = 80.0, density = 8.0, asynchronicity = 0.7, intermittency = 0.0,
               pitchSpread = 0.0, feedback = 0.3, mix = 1.0, output = 0.0;
    };
    struct Smoothed {
        double mix, gain, feedback;
    };

    const double fs_;
    DelayLine<double> buffer_;
    std::array<Grain, kSlots> grains_{};
    Raw raw_;
    Smoothed smoothed_{1.0, 1.0, 0.3};
    bool started_ = false;
    int countdown_ = 0;
    int mostActive_ = 1;
    double previousSum_ = 0.0;
    LcgRng rng_;
};

}  // namespace kelm::ops

void tshost::ts_register_granularEchoCloud(Registry& r) {
    registerOp<kelm::ops::GranularEchoCloudOp_Rt>(r, "granularEchoCloud");
}
