// Mono modulatable delay line of up to 5 s with Catmull-Rom reads. It has no
// loop of its own: a graph closes one by wiring a signal into "fb", scaled by
// "feedback" on its way into the line. Each sample writes "out" before it
// reads "in" and "fb", so "fb" wired to "out" itself repeats at exactly the set
// time, whatever the block size. "timeMod" offsets the glided time per sample,
// in seconds.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "ops/common/helpers.h"
#include "ops/common/delay_line.h"
#include "runtime/op_adapter.h"

namespace tshost {
void ts_register_delay(Registry& r);
}

namespace kelm::ops {

using namespace kelm::dsp;

class DelayOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<3> kInputs{"in", "fb", "timeMod"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr double kMinTimeMs = 0.1;
    static constexpr double kMaxTimeMs = 5000.0;
    static constexpr double kMaxFeedback = 0.98;
    // Four guard samples beyond the longest delay for the cubic read's taps.
    static constexpr int kGuardSamples = 4;
    // Samples per chunk of a block run in passes (on the stack); from 67 samples of delay on.
    static constexpr int kChunk = 64;

    explicit DelayOp_Rt(double sampleRate)
        : sampleRateHz_(validRate(sampleRate)),
          line_(delayLineLength(kMaxTimeMs * 0.001, sampleRateHz_, kGuardSamples)) {
        setGlideMs(80.0);
    }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "time") == 0) {
            // Non-finite values map to the ends instead of being dropped.
            targetMs_ = std::isnan(value) ? kMinTimeMs : std::clamp(value, kMinTimeMs, kMaxTimeMs);
        } else if (std::strcmp(name, "feedback") == 0) {
            feedback_ = std::isnan(value) ? -kMaxFeedback : std::clamp(value, -kMaxFeedback, kMaxFeedback);
        } else if (std::strcmp(name, "timeGlideMs") == 0) {
            if (std::isfinite(value)) setGlideMs(std::clamp(value, 0.01, 2000.0));
        }
    }

    void reset() {
        line_.clear();
        smoothedMs_ = targetMs_;
    }

    void process(const float* in, const float* fb, const float* timeMod, float* out, int n) {
        if (!out) return;
        if (!in) {
            // An unconnected input pauses the line: the echoes resume where they stopped.
            std::fill(out, out + n, 0.0f);
            return;
        }
        if (processHeld(in, fb, timeMod, out, n)) return;
        if (glideSettled())
            processMoving<true>(in, fb, timeMod, out, n);
        else
            processMoving<false>(in, fb, timeMod, out, n);
    }

private:
    // The glide has reached its fixed point: each further step returns the
    // same time, to the last bit.
    bool glideSettled() const { return (smoothedMs_ - targetMs_) * glideCoeff_ + targetMs_ == smoothedMs_; }

    // A moving time, in chunks: each sample's delay, then the reads, the
    // outputs, the values to write and the writes, each a pass of its own where
    // the chunk's reads all lie behind its writes (else sample by sample). Once
    // the glide has settled its step is left out, which would only chain each
    // sample's time to the one before. The output is that of a plain per-sample
    // loop to the last bit.
    template <bool Settled>
    void processMoving(const float* in, const float* fb, const float* timeMod, float* out, int n) {
        const double target = targetMs_;
        const double glide = glideCoeff_;
        const double samplesPerMs = 0.001 * sampleRateHz_;
        double smoothed = smoothedMs_;
        double delays[kChunk], reads[kChunk];
        for (int at = 0; at < n; at += kChunk) {
            const int m = std::min(kChunk, n - at);
            double shortest = kMaxTimeMs * samplesPerMs;
            for (int i = 0; i < m; ++i) {
                if constexpr (!Settled) smoothed = (smoothed - target) * glide + target;
                const double timeMs =
                    std::clamp(smoothed + 1000.0 * timeModAt(timeMod, at + i), kMinTimeMs, kMaxTimeMs);
                delays[i] = std::max(1.0, timeMs * samplesPerMs);
                shortest = std::min(shortest, delays[i]);
            }
            if (DelayLine<float>::canReadCubicBlock(shortest, m)) {
                line_.readCubicBlock(delays, reads, m);
                writeChunk(reads, in + at, fb ? fb + at : nullptr, out + at, m);
            } else {
                // The line is read one sample behind the write: read, "out",
                // then the write, which may hear that "out" through "fb".
                for (int i = 0; i < m; ++i) {
                    out[at + i] = static_cast<float>(flushDenormal(line_.readCubic(delays[i])));
                    line_.push(static_cast<float>(lineInput(in, fb, feedback_, at + i)));
                }
            }
        }
        smoothedMs_ = smoothed;
    }

    // What goes into the line for sample i: the input plus the scaled "fb",
    // read only once "out" of that sample is written, as "fb" may be wired to
    // "out" (the loop of a feedback echo). A value the line's floats cannot
    // hold goes in as silence: in that loop it would otherwise come round
    // again for good.
    [[gnu::always_inline]] static double lineInput(const float* in, const float* fb, double feedback, int i) {
        const double v = flushDenormal(in[i] + feedback * inputAt(fb, i));
        return std::fabs(v) <= std::numeric_limits<float>::max() ? v : 0.0;
    }

    // A chunk of m samples whose line reads, all behind its writes, are done:
    // the outputs, then the values to write from "in" and "fb", which may be
    // "out" itself, then the writes.
    [[gnu::always_inline]] void writeChunk(double* reads, const float* in, const float* fb, float* out, int m) {
        const double feedback = feedback_;
        for (int i = 0; i < m; ++i) out[i] = static_cast<float>(flushDenormal(reads[i]));
        for (int i = 0; i < m; ++i) reads[i] = lineInput(in, fb, feedback, i);
        line_.pushBlock(reads, m);
    }

    // The block when the time is held: the glide has reached its fixed point
    // and nothing modulates it, so the read position moves one sample per
    // sample and what depends on the time is worked out once. In chunks short
    // enough that their reads lie behind their writes, each a pass of reads and
    // a pass of writes that the compiler vectorises. The output is that of the
    // per-sample loop to the last bit. Returns false (nothing done) for a
    // moving time or a delay shorter than a chunk.
    bool processHeld(const float* in, const float* fb, const float* timeMod, float* out, int n) {
        if (!glideSettled()) return false;
        const double smoothed = smoothedMs_;
        if (timeMod && !std::all_of(timeMod, timeMod + n, [](float v) { return v == 0.0f; })) return false;
        const double timeMs = std::clamp(smoothed, kMinTimeMs, kMaxTimeMs);
        const double delaySamples = std::max(1.0, timeMs * (0.001 * sampleRateHz_));
        if (!line_.canReadCubicHeld(delaySamples, std::min(n, kChunk))) return false;
        kRenderHeld(*this, in, fb, out, n, delaySamples);
        return true;
    }

    using RenderHeld = void (*)(DelayOp_Rt&, const float*, const float*, float*, int, double);

    [[gnu::always_inline]] static inline void renderHeld(DelayOp_Rt& op, const float* in, const float* fb,
                                                        float* out, int n, double delaySamples) {
        double reads[kChunk];
        for (int at = 0; at < n; at += kChunk) {
            const int m = std::min(kChunk, n - at);
            op.line_.readCubicHeld(delaySamples, reads, m);
            op.writeChunk(reads, in + at, fb ? fb + at : nullptr, out + at, m);
        }
    }
    static void renderHeldPlain(DelayOp_Rt& op, const float* in, const float* fb, float* out, int n, double d) {
        renderHeld(op, in, fb, out, n, d);
    }
    // AVX2 only widens the lanes; no fused multiply-add, so the bits stay those of the plain build.
    [[gnu::target("avx2")]] static void renderHeldAvx2(DelayOp_Rt& op, const float* in, const float* fb, float* out,
                                                       int n, double d) {
        renderHeld(op, in, fb, out, n, d);
    }
    // Chosen once at start-up, before any audio thread runs.
    static inline const RenderHeld kRenderHeld = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? renderHeldAvx2 : renderHeldPlain;
    }();

    // A non-finite offset would reach the line index; that sample reads unmodulated.
    static double timeModAt(const float* timeMod, int i) {
        float v = inputAt(timeMod, i);
        return std::isfinite(v) ? v : 0.0;
    }

    void setGlideMs(double ms) {
        glideCoeff_ = std::exp(-1.0 / (std::max(ms, 0.01) * 0.001 * sampleRateHz_));
    }

    // parameters
    double targetMs_ = 250.0;
    double feedback_ = 0.4;
    // coefficients
    const double sampleRateHz_;
    double glideCoeff_ = 0.0;
    // state
    double smoothedMs_ = 250.0;
    DelayLine<float> line_;
};

}  // namespace kelm::ops

void tshost::ts_register_delay(Registry& r) { registerOp<kelm::ops::DelayOp_Rt>(r, "delay"); }
