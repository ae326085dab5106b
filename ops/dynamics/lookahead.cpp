// Look-ahead delay: delays the input by L samples and emits, beside it, the
// largest magnitude of the window from the delayed sample up to the current
// input, from a monotonic queue (sliding-window maximum), so a limiter fed
// with both starts reducing before a peak arrives.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class LookaheadOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"out", "peak"};

    static constexpr double kMaxLookaheadMs = 50.0;

    explicit LookaheadOp_Rt(double sampleRate)
        : sampleRate_(dsp::validRate(sampleRate)),
          capacity_(static_cast<int>(dsp::truncToInt(std::ceil(sampleRate_ * kMaxLookaheadMs / 1000.0), 0,
                                                     dsp::kIntMax - 3, 0)) + 1),
          // The window holds L + 1 entries and one more is appended before the
          // front is trimmed: L + 2 at most, so capacity + 2 slots never wrap onto the head.
          queueSize_(capacity_ + 2),
          delay_(static_cast<std::size_t>(capacity_), 0.0f),
          queueMagnitude_(static_cast<std::size_t>(queueSize_), 0.0f),
          queueIndex_(static_cast<std::size_t>(queueSize_), 0) {
        length_ = lengthFor(5.0);
    }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "lookaheadMs") == 0) {
            const int length = lengthFor(std::clamp(value, 0.0, kMaxLookaheadMs));
            if (length == length_) return;
            length_ = length;
            reset();
        }
    }

    void reset() {
        std::fill(delay_.begin(), delay_.end(), 0.0f);
        writePos_ = fill_ = head_ = tail_ = 0;
        counter_ = 0;
    }

    int latency() const { return length_; }

    void process(const float* in, float* out, float* peak, int n) {
        if ((!out && !peak) || n < 1) return;
        const int a = capacity_, q = queueSize_;
        for (int i = 0; i < n; ++i) {
            const float x = in ? in[i] : 0.0f;
            delay_[static_cast<std::size_t>(writePos_)] = x;
            const float v = std::fabs(x);
            while (head_ != tail_ && v >= queueMagnitude_[static_cast<std::size_t>((tail_ - 1 + q) % q)])
                tail_ = (tail_ - 1 + q) % q;
            queueMagnitude_[static_cast<std::size_t>(tail_)] = v;
            queueIndex_[static_cast<std::size_t>(tail_)] = counter_;
            tail_ = (tail_ + 1) % q;
            while (queueIndex_[static_cast<std::size_t>(head_)] < counter_ - length_) head_ = (head_ + 1) % q;
            const float p = queueMagnitude_[static_cast<std::size_t>(head_)];

            float d = x;
            if (length_ > 0) d = fill_ < length_ ? 0.0f : delay_[static_cast<std::size_t>((writePos_ + a - length_) % a)];
            if (out) out[i] = d;
            if (peak) peak[i] = p;

            writePos_ = (writePos_ + 1) % a;
            if (fill_ < a) ++fill_;
            ++counter_;
        }
    }

private:
    int lengthFor(double ms) const {
        return static_cast<int>(dsp::roundToInt(ms / 1000.0 * sampleRate_, 0, capacity_ - 1, 0));
    }

    const double sampleRate_;
    const int capacity_;   // delay ring length: 50 ms plus one sample
    const int queueSize_;  // window queue ring length
    int length_ = 0;       // look-ahead L, samples
    // state
    std::vector<float> delay_;
    std::vector<float> queueMagnitude_;
    std::vector<int64_t> queueIndex_;
    int writePos_ = 0, fill_ = 0, head_ = 0, tail_ = 0;
    int64_t counter_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_lookahead(Registry& r) { registerOp<kelm::ops::LookaheadOp_Rt>(r, "lookahead"); }
}  // namespace tshost
