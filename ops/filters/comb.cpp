// Feedback or feed-forward comb filter on a double-precision line sized by
// "maxDelayMs" while the graph is built. On the audio thread a larger maximum
// keeps the line it has (the delay is limited to it, as for any delay past the
// line) and asks for the memory of the next build. The delay asked is kept
// apart from the one in use, so whichever of the two values comes first, a
// line that holds the delay plays it. A reset or a new maximum clears nothing
// at once: a read that reaches back before it takes 0, as from a cleared line,
// so a host sweeping the maximum costs no more than a settled block.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/common/helpers.h"
#include "ops/common/sized_buffer.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

using namespace kelm::dsp;

class CombOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    static constexpr double kMaxDelayMs = 10000.0;
    static constexpr double kDefaultMaxDelayMs = 500.0;
    static constexpr double kMaxFeedback = 0.999;
    // Feed-forward is stable at any gain, but past +60 dB an echo of any
    // usable signal leaves the float range.
    static constexpr double kMaxFeedForwardGain = 1000.0;
    static constexpr tshost::SizingParams<1> kSizingParams{{{"maxDelayMs", kDefaultMaxDelayMs}}};

    explicit CombOp_Rt(double sampleRate) : sampleRateHz_(sampleRate) {
        length_ = fitLine(maxDelayMs_);
        setDelayMs(10.0);
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "mode") == 0) {
            feedback_ = switchOn(value);
        } else if (std::strcmp(name, "delayMs") == 0) {
            setDelayMs(value);
        } else if (name[0] == 'g' && name[1] == '\0') {
            g_ = value;
        } else if (std::strcmp(name, "maxDelayMs") == 0) {
            setMaxDelayMs(std::clamp(value, 1.0, kMaxDelayMs));
        }
    }

    void reset() {
        write_ = 0;
        written_ = 0;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        if (!feedback_)
            run<false, false>(in, out, n);
        else if (allFinite(in, n))
            run<true, false>(in, out, n);
        else
            run<true, true>(in, out, n);
    }

private:
    // Line length for a maximum delay: ceil(ms·fs/1000) samples (at least 1) plus the write slot.
    int activeLength(double maxMs) const {
        return static_cast<int>(truncToInt(std::ceil(maxMs / 1000.0 * sampleRateHz_), 1, kIntMax - 1, 1)) + 1;
    }

    // The line for a maximum delay, as long as the line may now be.
    int fitLine(double maxMs) {
        return static_cast<int>(resizeForParam(line_, static_cast<std::size_t>(activeLength(maxMs))));
    }

    void setDelayMs(double ms) {
        askedDelaySamples_ = static_cast<int>(roundToInt(ms / 1000.0 * sampleRateHz_, 1, kIntMax, 1));
        limitDelay();
    }

    // A changed maximum starts the line afresh at its new length.
    void setMaxDelayMs(double ms) {
        if (ms == maxDelayMs_) return;
        maxDelayMs_ = ms;
        length_ = fitLine(ms);
        reset();
        limitDelay();
    }

    // The delay asked, within the line in use (its last sample at most).
    void limitDelay() { delaySamples_ = std::min(askedDelaySamples_, length_ - 1); }

    // With finite input the feedback line stays finite (|g| < 1 and the line
    // holds doubles), so only a block with a non-finite sample checks each one.
    template <bool Feedback, bool Screened>
    void run(const float* in, float* out, int n) {
        const double g = Feedback ? std::clamp(g_, -kMaxFeedback, kMaxFeedback)
                                  : std::clamp(g_, -kMaxFeedForwardGain, kMaxFeedForwardGain);
        // Until the line has been written through since the last reset, the
        // samples whose reads reach back before it come first.
        if (written_ < length_) {
            const int cleared = std::clamp(delaySamples_ - written_, 0, n);
            written_ = std::min(written_ + n, length_);
            if (cleared > 0) {
                runSpan<Feedback, Screened, true>(in, out, cleared, g);
                if (cleared == n) return;
                in = in ? in + cleared : nullptr;
                out += cleared;
                n -= cleared;
            }
        }
        runSpan<Feedback, Screened, false>(in, out, n, g);
    }

    // n samples on from write_; with Cleared, every read is of a sample from
    // before the reset.
    template <bool Feedback, bool Screened, bool Cleared>
    void runSpan(const float* in, float* out, int n, double g) {
        const int len = length_;
        int w = write_;
        int r = static_cast<int>(positiveMod(w - delaySamples_, len));
        double* line = line_.data();
        // Runs in which neither index wraps.
        for (int i = 0; i < n;) {
            const int run = std::min({n - i, len - w, len - r});
            combRun<Feedback, Screened, Cleared>(line + r, line + w, in ? in + i : nullptr, out + i, run, g);
            i += run;
            w += run;
            r += run;
            if (w == len) w = 0;
            if (r == len) r = 0;
        }
        write_ = w;
    }

    // n samples reading src (D behind; 0 when Cleared) and writing dst. The
    // ranges overlap where the delay is shorter than the run (the read trails
    // the write) or at the line's last sample (the read leads it by one), and
    // out may be in: no pointer here is promised apart from another, so the
    // compiler vectorises only after checking, at run time, that they are.
    template <bool Feedback, bool Screened, bool Cleared>
    static void combRun(const double* src, double* dst, const float* in, float* out, int n, double g) {
        for (int j = 0; j < n; ++j) {
            const double x = inputAt(in, j);
            const double tap = Cleared ? 0.0 : flushDenormal(src[j]);
            if constexpr (Feedback) {
                const double y = tap * g + x;
                // A non-finite sample would circulate for good: the line takes 0 instead.
                dst[j] = !Screened || std::isfinite(y) ? y : 0.0;
                out[j] = static_cast<float>(y);
            } else {
                dst[j] = x;
                out[j] = static_cast<float>(tap * g + x);
            }
        }
    }

    const double sampleRateHz_;
    // parameters
    bool feedback_ = true;
    int askedDelaySamples_ = 1;  // round(delayMs fs / 1000), at least 1
    int delaySamples_ = 1;       // the one in use
    double g_ = 0.7;
    double maxDelayMs_ = kDefaultMaxDelayMs;
    // state: the line, of which the first length_ samples are in use (all of
    // it, unless a longer maximum came during playback); samples written since
    // the last reset, up to length_ (a read further back than that takes 0)
    std::vector<double> line_;
    int length_ = 2;
    int write_ = 0;
    int written_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_comb(Registry& r) { registerOp<kelm::ops::CombOp_Rt>(r, "comb"); }
}  // namespace tshost
