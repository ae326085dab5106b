// Four all-pass stages in series whose delays follow a smoothed base time
// (ratios 1, 40/47, 167/47, 147/47) and swing by up to +-16 samples under four
// sine oscillators at golden-ratio phase offsets; linear-interpolated reads.
// A block runs in chunks shorter than the shortest delay: the glides of a
// chunk first, then every read position (two stages per vector), then the
// stages in turn, each sample computed as it would be sample by sample.

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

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
          stages_{stage(0), stage(1), stage(2), stage(3)},
          delayCoeff_(glideCoeff(0.050)),
          depthCoeff_(glideCoeff(0.005)),
          feedbackCoeff_(glideCoeff(0.030)),
          chunk_(chunkLength()) {
        setRate(0.5);
        startPhases();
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
        for (Stage& stage : stages_) stage.clear();
        startPhases();
        delayMs_ = delayTarget_;
        feedback_ = feedbackTarget_;
        depth_ = depthTarget_;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        for (int done = 0; done < n;) {
            const int count = std::min(n - done, chunk_);
            processChunk(in ? in + done : nullptr, out + done, count);
            done += count;
        }
        // The stages feed back on themselves: a non-finite state starts again from silence.
        if (!allFinite(out, n))
            for (Stage& stage : stages_) stage.clear();
    }

private:
    static constexpr int kChunk = 64;

    using Pair = double __attribute__((vector_size(16)));
    using PairWhole = int64_t __attribute__((vector_size(16)));
    static constexpr int kPairs = kStages / 2;

    // A stage's float buffer and write position: a value pushed goes in at
    // the position, which then moves on, wrapping at the end.
    struct Stage {
        std::vector<float> samples;
        int write = 0;

        int length() const { return static_cast<int>(samples.size()); }
        void clear() {
            std::fill(samples.begin(), samples.end(), 0.0f);
            write = 0;
        }
        void push(float v) {
            samples[static_cast<std::size_t>(write)] = v;
            if (++write == length()) write = 0;
        }
    };

    // Where a stage's read falls: the slot and the fraction towards the next.
    struct Read {
        int slot;
        double frac;
    };

    // Glides of the chunk, then the read positions of every stage and sample
    // (two stages per vector), then the stages in turn over the whole chunk.
    // No read of a chunk reaches a slot the chunk writes (chunk_ is held
    // below the shortest delay), so each sample hears what it would sample
    // by sample.
    void processChunk(const float* in, float* out, int n) {
        std::array<double, kChunk> x, feedback, swing, base;
        for (int i = 0; i < n; ++i) {
            depth_ += (depthTarget_ - depth_) * depthCoeff_;
            feedback_ += (feedbackTarget_ - feedback_) * feedbackCoeff_;
            swing[i] = depth_ * kSwingSamples;
            feedback[i] = feedback_;
            x[i] = inputAt(in, i);
            delayMs_ += (delayTarget_ - delayMs_) * delayCoeff_;
            base[i] = delayMs_ * sampleRateHz_ * 0.001;
        }
        for (int q = 0; q < kPairs; ++q) locateReads(q, swing.data(), base.data(), n);
        for (int k = 0; k < kStages; ++k) {
            Stage& stage = stages_[k];
            const float* samples = stage.samples.data();
            const int length = stage.length();
            for (int i = 0; i < n; ++i) {
                const Read r = reads_[k][i];
                const double a = samples[r.slot];
                const double b = samples[r.slot + 1 == length ? 0 : r.slot + 1];
                const double d = a * (1.0 - r.frac) + b * r.frac;
                const double v = x[i] + feedback[i] * d;
                stage.push(static_cast<float>(v));
                x[i] = d - feedback[i] * v;
            }
        }
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>(x[i]);
    }

    // The linear reads of stages 2q and 2q + 1 for n samples: each reads
    // min(length - 17, ratio x base) less the sine times the swing behind its
    // write position of that sample, and its phase moves on.
    void locateReads(int q, const double* swing, const double* base, int n) {
        const Stage& first = stages_[2 * q];
        const Stage& second = stages_[2 * q + 1];
        const Pair length{static_cast<double>(first.length()), static_cast<double>(second.length())};
        const Pair longest = length - 17.0;
        const Pair ratios{kRatios[2 * q], kRatios[2 * q + 1]};
        const Pair write{static_cast<double>(first.write), static_cast<double>(second.write)};
        Pair phase{phases_[2 * q], phases_[2 * q + 1]};
        for (int i = 0; i < n; ++i) {
            const Pair scaled = ratios * base[i];
            const Pair delay = (scaled < longest ? scaled : longest) - sines_[q].sine(phase) * swing[i];
            Pair at = write + static_cast<double>(i);
            at = at >= length ? at - length : at;
            const Pair p = at - delay;
            const Pair truncated = __builtin_convertvector(__builtin_convertvector(p, PairWhole), Pair);
            const Pair below = truncated > p ? truncated - 1.0 : truncated;  // floor
            // The swing can reach past the write position (delays below 0 at
            // very low rates), so the slot may lie a length either way.
            for (int j = 0; j < 2; ++j) {
                const int stageLength = static_cast<int>(length[j]);
                int slot = static_cast<int>(below[j]);
                slot += slot < 0 ? stageLength : slot >= stageLength ? -stageLength : 0;
                reads_[2 * q + j][i] = {slot, p[j] - below[j]};
            }
            phase += phaseStep_;
            phase = phase >= kTwoPi ? phase - kTwoPi : phase;
            sines_[q].advance();
        }
        phases_[2 * q] = phase[0];
        phases_[2 * q + 1] = phase[1];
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
    Stage stage(int k) const {
        return {std::vector<float>(
                    static_cast<std::size_t>(roundToInt(0.12 * sampleRateHz_ * kRatios[k], 1, kIntMax - 20, 1)) + 20, 0.0f),
                0};
    }
    double glideCoeff(double seconds) const { return 1.0 - std::exp(-1.0 / (seconds * sampleRateHz_)); }
    void setRate(double hz) {
        phaseStep_ = kTwoPi * hz / sampleRateHz_;
        for (PairRotor& sine : sines_) sine.setStep(phaseStep_);
    }
    void startPhases() {
        for (int k = 0; k < kStages; ++k) {
            phases_[k] = std::fmod(k * kTwoPi * kGoldenFraction, kTwoPi);
        }
        for (PairRotor& sine : sines_) sine.restart();
    }

    const double sampleRateHz_;
    std::array<Stage, kStages> stages_;
    std::array<double, kStages> phases_{};
    using PairRotor = BasicPhaseRotor<Pair>;
    std::array<PairRotor, kPairs> sines_;  // sin(phase) of stages 2q and 2q + 1, rotated along with the phases
    const double delayCoeff_, depthCoeff_, feedbackCoeff_;
    double phaseStep_ = 0.0;
    double delayTarget_ = 40.0, feedbackTarget_ = 0.6, depthTarget_ = 0.0;
    double delayMs_ = 40.0, feedback_ = 0.6, depth_ = 0.0;
    const int chunk_;
    std::array<std::array<Read, kChunk>, kStages> reads_{};  // one chunk's
};

}  // namespace kelm::ops

void tshost::ts_register_allpassChain(Registry& r) { registerOp<kelm::ops::AllpassChainOp_Rt>(r, "allpassChain"); }
