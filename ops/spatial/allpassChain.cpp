// Four all-pass stages in series whose delays follow a smoothed base time
// (ratios 1, 40/47, 167/47, 147/47) and swing by up to +-16 samples under four
// sine oscillators at golden-ratio phase offsets; linear-interpolated reads.
// A block runs in chunks shorter than the shortest delay, stage by stage: the
// glides of a chunk first, then each stage's reads, then its writes, each
// sample computed as it would be sample by sample.

#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/delay_line.h"
#include "ops/common/helpers.h"
#include "ops/common/phase_rotor.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_allpassChain(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class AllpassChainOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kStages = 4;
    static constexpr std::array<double, kStages> kRatios{1.0, 40.0 / 47.0, 167.0 / 47.0, 147.0 / 47.0};
    static constexpr double kSwingSamples = 16.0;
    static constexpr double kGoldenFraction = 0.6180339887498949;

    explicit AllpassChainOp_Rt(double sampleRate)
        : sampleRateHz_(validRate(sampleRate)),
          stages_{line(0), line(1), line(2), line(3)},
          delayCoeff_(glideCoeff(0.050)),
          depthCoeff_(glideCoeff(0.005)),
          feedbackCoeff_(glideCoeff(0.030)),
          chunk_(chunkLength()) {
        setRate(0.5);
        startPhases();
        restartWraps();
    }

    void setParam(const char* name, double value) {
        if (name == nullptr || !std::isfinite(value)) return;
        if (std::strcmp(name, "delayMs") == 0) {
            delayTarget_ = std::clamp(value, 5.0, 120.0);
        } else if (std::strcmp(name, "feedback") == 0) {
            feedbackTarget_ = std::clamp(value, 0.0, 0.95);
        } else if (std::strcmp(name, "modDepth") == 0) {
            depthTarget_ = std::clamp(value, 0.0, 1.0);
        } else if (std::strcmp(name, "modRateHz") == 0) {
            setRate(std::clamp(value, 0.05, 3.0));
        }
    }

    void reset() {
        for (auto& stage : stages_) stage.clear();
        restartWraps();
        startPhases();
        delayMs_ = delayTarget_;
        feedback_ = feedbackTarget_;
        depth_ = depthTarget_;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        for (int done = 0; done < n;) {
            int count = std::min(n - done, chunk_);
            for (int k = 0; k < kStages; ++k) count = std::min(count, untilWrap_[k]);
            processChunk(in ? in + done : nullptr, out + done, count);
            for (int k = 0; k < kStages; ++k)
                if ((untilWrap_[k] -= count) == 0) untilWrap_[k] = stages_[k].length();
            done += count;
        }
        // The stages feed back on themselves: a non-finite state starts again from silence.
        if (!allFinite(out, n)) {
            for (auto& stage : stages_) stage.clear();
            restartWraps();
        }
    }

private:
    static constexpr int kChunk = 64;

    // Glides of the chunk, then the stages in turn over the whole chunk. A
    // stage reads the chunk's samples before writing any (chunk_ keeps every
    // read behind the chunk's writes), sample i at its delay less i behind
    // the chunk's first write. No stage's write position wraps within a
    // chunk, so each read position is the one the sample-by-sample read
    // takes, to the last bit.
    void processChunk(const float* in, float* out, int n) {
        std::array<double, kChunk> x, feedback, swing, base, read;
        for (int i = 0; i < n; ++i) {
            depth_ += (depthTarget_ - depth_) * depthCoeff_;
            feedback_ += (feedbackTarget_ - feedback_) * feedbackCoeff_;
            swing[i] = depth_ * kSwingSamples;
            feedback[i] = feedback_;
            x[i] = inputAt(in, i);
            delayMs_ += (delayTarget_ - delayMs_) * delayCoeff_;
            base[i] = delayMs_ * sampleRateHz_ * 0.001;
        }
        for (int k = 0; k < kStages; ++k) {
            auto& stage = stages_[k];
            const double longest = stage.length() - 17.0;
            for (int i = 0; i < n; ++i) {
                const double delay = std::min(longest, kRatios[k] * base[i]) - sines_[k].sine(phases_[k]) * swing[i];
                read[i] = stage.readLinear(delay - i);
                phases_[k] += phaseStep_;
                if (phases_[k] >= kTwoPi) phases_[k] -= kTwoPi;
                sines_[k].advance();
            }
            for (int i = 0; i < n; ++i) {
                const double v = x[i] + feedback[i] * read[i];
                stage.push(static_cast<float>(v));
                x[i] = read[i] - feedback[i] * v;
            }
        }
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(x[i]);
    }

    // Chunk length: short enough that every read of a chunk lies behind its
    // writes (two samples spare for the interpolation) at the shortest delay
    // any glide or swing reaches; 1 (sample by sample) where that is shorter.
    int chunkLength() const {
        double shortest = kChunk;
        for (int k = 0; k < kStages; ++k)
            shortest = std::min(shortest, std::min(stages_[k].length() - 17.0, kRatios[k] * 5.0 * sampleRateHz_ * 0.001) -
                                              kSwingSamples);
        return static_cast<int>(truncToInt(std::floor(shortest) - 2.0, 1, kChunk, 1));
    }

    // max(1, round(0.12 s x rate x ratio)) + 20 samples: the longest delay plus the swing.
    DelayLine<float> line(int k) const {
        return DelayLine<float>(static_cast<int>(roundToInt(0.12 * sampleRateHz_ * kRatios[k], 1, kIntMax - 20, 1)) + 20);
    }
    double glideCoeff(double seconds) const { return 1.0 - std::exp(-1.0 / (seconds * sampleRateHz_)); }
    void setRate(double hz) {
        phaseStep_ = kTwoPi * hz / sampleRateHz_;
        for (PhaseRotor& sine : sines_) sine.setStep(phaseStep_);
    }
    void restartWraps() {
        for (int k = 0; k < kStages; ++k) untilWrap_[k] = stages_[k].length();
    }
    void startPhases() {
        for (int k = 0; k < kStages; ++k) {
            phases_[k] = std::fmod(k * kTwoPi * kGoldenFraction, kTwoPi);
            sines_[k].restart();
        }
    }

    const double sampleRateHz_;
    std::array<DelayLine<float>, kStages> stages_;
    std::array<double, kStages> phases_{};
    std::array<PhaseRotor, kStages> sines_;  // sin(phase), rotated along with each phase
    const double delayCoeff_, depthCoeff_, feedbackCoeff_;
    double phaseStep_ = 0.0;
    double delayTarget_ = 40.0, feedbackTarget_ = 0.6, depthTarget_ = 0.0;
    double delayMs_ = 40.0, feedback_ = 0.6, depth_ = 0.0;
    const int chunk_;
    std::array<int, kStages> untilWrap_{};  // pushes until each stage's write position wraps
};

}  // namespace kelm::ops

void tshost::ts_register_allpassChain(Registry& r) { registerOp<kelm::ops::AllpassChainOp_Rt>(r, "allpassChain"); }
