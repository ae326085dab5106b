// YIN fundamental-frequency tracker: every W samples the last W + tauMax
// samples go through the cumulative mean normalised difference function; the
// period is the first dip below the threshold (followed down to its trough),
// refined by a parabola through the raw difference function. Outputs f0 (0
// when silent) and a confidence 1 - d'(period), held between analyses. The
// buffers follow the window and lags while the graph is built; during
// playback what they miss is asked for at the next analysis (so only the
// values that stay ask, in whatever order they came). A new window or pitch
// limit restarts the tracker as a reset does, and a restart clears nothing.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ops/analysis/yin_difference.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class YinOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"f0", "confidence"};

    static constexpr float kMaxWindowMs = 200.0f;
    static constexpr float kLowestF0Max = 20.0f;
    static constexpr int kMinWindow = 32;
    static constexpr float kSilentEnergy = 1e-10f;
    static constexpr float kDefaultF0Min = 80.0f, kDefaultF0Max = 1000.0f, kDefaultWindowMs = 25.0f;
    // Every value the frame and the lags follow: the window, and the lowest
    // and highest pitch (the longest lag is the longer of the two they set).
    static constexpr tshost::SizingParams<3> kSizingParams{
        {{"windowMs", kDefaultWindowMs}, {"f0Min", kDefaultF0Min}, {"f0Max", kDefaultF0Max}}};

    explicit YinOp_Rt(double sampleRate) : fs_(static_cast<float>(dsp::validRate(sampleRate))) { recompute(); }

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        const float v = static_cast<float>(value);
        if (!std::isfinite(v)) return;
        if (std::strcmp(name, "f0Min") == 0) {
            f0Min_ = std::clamp(v, 10.0f, 2000.0f);
        } else if (std::strcmp(name, "f0Max") == 0) {
            f0Max_ = std::clamp(v, kLowestF0Max, std::max(kLowestF0Max, fs_ / 4.0f));
        } else if (std::strcmp(name, "threshold") == 0) {
            threshold_ = std::clamp(v, 0.01f, 0.5f);
            return;
        } else if (std::strcmp(name, "windowMs") == 0) {
            windowMs_ = std::clamp(v, 5.0f, kMaxWindowMs);
        } else {
            return;
        }
        recompute();
        reset();
    }

    void recompute() {
        window_ = windowFor(windowMs_);
        tauMin_ = static_cast<int>(dsp::floorToInt(fs_ / f0Max_, 2, dsp::kIntMax, 2));
        const int tauHigh = static_cast<int>(dsp::roundToInt(std::ceil(fs_ / f0Min_), 0, window_ - 1, window_ - 1));
        tauMax_ = tauHigh > tauMin_ ? tauHigh : tauMin_ + 1;
        dsp::fitAnalysis(window_, tauMin_, tauMax_, ring_, frame_, {&d_, &dPrime_}, held_);
    }

    // The frame, d and d' are written whole by each analysis before it reads
    // them, and the ring reads zeros from before its restart: nothing to clear.
    void reset() {
        ring_.restart(window_ + tauMax_ + 4);
        count_ = 0;
        f0_ = confidence_ = 0.0f;
    }

    int latency() const { return window_; }

    void process(const float* in, float* f0, float* confidence, int n) {
        for (int i = 0; i < n; ++i) {
            ring_.push(in ? in[i] : 0.0f);
            if (++count_ >= window_) {
                count_ = 0;
                computeFrame();
            }
            if (f0) f0[i] = f0_;
            if (confidence) confidence[i] = confidence_;
        }
    }

    void computeFrame() {
        held_.askIfShort();
        const int length = window_ + tauMax_;
        float* x = frame_.data();
        float* d = d_.data();
        float* dp = dPrime_.data();
        ring_.copyNewest(x, length);
        if (dsp::energyBelow(x, window_, kSilentEnergy)) {
            f0_ = confidence_ = 0.0f;
            return;
        }
        dsp::yinDifference(x, window_, tauMax_, d);
        dsp::cumulativeMeanNormalised(d, tauMax_, dp);
        const int t = pickPeriod(dp);
        const float period = (t > 0 && t < tauMax_) ? dsp::parabolicMinimum(d, t) : static_cast<float>(t);
        const float f = period > 0.0f ? fs_ / period : 0.0f;
        f0_ = std::isfinite(f) ? f : 0.0f;
        const float c = 1.0f - dp[t];
        confidence_ = std::isnan(c) ? 0.0f : std::clamp(c, 0.0f, 1.0f);
    }

private:
    int windowFor(float ms) const {
        return static_cast<int>(dsp::roundToInt(fs_ * ms * 0.001f, kMinWindow, dsp::kIntMax / 4, kMinWindow));
    }

    // First dip below the threshold followed to its trough, else the global minimum.
    int pickPeriod(const float* dp) const {
        for (int tau = tauMin_; tau <= tauMax_; ++tau) {
            if (dp[tau] < threshold_) {
                while (tau < tauMax_ && dp[tau + 1] < dp[tau]) ++tau;
                return tau;
            }
        }
        int best = tauMin_;
        for (int tau = tauMin_ + 1; tau <= tauMax_; ++tau)
            if (dp[tau] < dp[best]) best = tau;
        return best;
    }

    const float fs_;
    float f0Min_ = kDefaultF0Min, f0Max_ = kDefaultF0Max, threshold_ = 0.1f, windowMs_ = kDefaultWindowMs;
    int window_ = 0, tauMin_ = 0, tauMax_ = 0;
    dsp::DeferredRequest held_;  // what the values in use miss, asked at the next analysis
    dsp::AnalysisRing ring_;
    int count_ = 0;
    std::vector<float> frame_, d_, dPrime_;
    float f0_ = 0.0f, confidence_ = 0.0f;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_yin(Registry& r) { registerOp<kelm::ops::YinOp_Rt>(r, "yin"); }
}  // namespace tshost
