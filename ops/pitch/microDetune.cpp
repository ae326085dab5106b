// Two-tap delay-line detuner: taps one window W apart sweep a circular buffer
// at 1 - ratio samples per sample; a linear crossfade of X samples hands over
// to the far tap before the near tap reaches zero delay. Outputs only the
// shifted signal, times "level"; at 0 cents the input delayed by W - 1.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class MicroDetuneOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kDefaultWindow = 2400;  // samples, until "windowMs" is set
    static constexpr int kDefaultXfade = 480;
    static constexpr float kMaxWindowMs = 200.0f;

    // The far tap lies up to 2W behind the write position: the buffer holds
    // 2 x 200 ms plus the interpolation sample, and the default 2 x 2400.
    explicit MicroDetuneOp_Rt(double sampleRate)
        : sampleRate_(static_cast<float>(dsp::validRate(sampleRate))),
          buffer_(static_cast<std::size_t>(std::max<int64_t>(
              dsp::truncToInt(std::ceil(2.0 * kMaxWindowMs * 0.001 * sampleRate_), 0, dsp::kIntMax / 2, 0) + 2,
              2 * kDefaultWindow + 2)),
                  0.0f) {}

    void setParam(const char* name, double value) {
        const float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "cents") == 0) {
            ratio_ = std::exp2(static_cast<double>(std::clamp(v, -1200.0f, 1200.0f)) / 1200.0);
            phaseStep_ = 1.0 - ratio_;
        } else if (std::strcmp(name, "windowMs") == 0) {
            window_ = std::max(2, msToSamples(std::clamp(v, 10.0f, kMaxWindowMs)));
            tapPhase_ -= std::floor(tapPhase_ / window_) * window_;
        } else if (std::strcmp(name, "xfadeMs") == 0) {
            xfade_ = std::max(1, msToSamples(std::clamp(v, 1.0f, 50.0f)));
        } else if (std::strcmp(name, "level") == 0) {
            level_ = std::clamp(v, 0.0f, 1.0f);
        }
    }

    void reset() {
        std::fill(buffer_.begin(), buffer_.end(), 0.0f);
        writeIndex_ = 0;
        tapPhase_ = 0.0;
    }

    void process(const float* in, float* out, int n) {
        if (!out || n <= 0) return;
        const int size = static_cast<int>(buffer_.size());
        const double window = window_;
        for (int i = 0; i < n; ++i) {
            buffer_[static_cast<std::size_t>(writeIndex_)] = dsp::inputAt(in, i);
            if (++writeIndex_ == size) writeIndex_ = 0;
            // |1 - ratio| <= 1 < W: one wrap each way keeps 0 <= h < W.
            double h = tapPhase_ + phaseStep_;
            if (h < 0.0) h += window;
            if (h >= window) h -= window;
            tapPhase_ = h;
            const double nearPos = wrapOnce(writeIndex_ - h, size);
            const float near = tap(nearPos, size);
            const float far = tap(wrapOnce(nearPos - window, size), size);
            const float u = xfade_ > h ? static_cast<float>(h / xfade_) : 1.0f;
            out[i] = (near * u + (1.0f - u) * far) * level_;
        }
    }

private:
    int msToSamples(float ms) const {
        return static_cast<int>(dsp::roundToInt(ms * 0.001f * sampleRate_, 0, dsp::kIntMax, 0));
    }

    // Into 0..size: the taps lie less than one buffer behind the write position.
    static double wrapOnce(double p, int size) {
        if (p < 0.0) p += size;
        return p >= size ? p - size : p;
    }

    // Linear interpolation at position p in 0..size.
    float tap(double p, int size) const {
        const int j = std::min(static_cast<int>(p), size - 1);
        const int j1 = j + 1 == size ? 0 : j + 1;
        const double a = buffer_[static_cast<std::size_t>(j)];
        return static_cast<float>(a + (buffer_[static_cast<std::size_t>(j1)] - a) * (p - j));
    }

    const float sampleRate_;
    // parameters
    double ratio_ = 1.0, phaseStep_ = 0.0;
    int window_ = kDefaultWindow, xfade_ = kDefaultXfade;
    float level_ = 1.0f;
    // state
    std::vector<float> buffer_;
    int writeIndex_ = 0;
    double tapPhase_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_microDetune(Registry& r) { registerOp<kelm::ops::MicroDetuneOp_Rt>(r, "microDetune"); }
}  // namespace tshost
