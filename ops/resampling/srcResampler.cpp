// Varispeed reader: the input is recorded into a 4096-sample ring and read at a
// delay that changes by 1 - speed per sample, so the read head runs at "speed"
// times the input rate. The delay is held within 8 .. 4087 samples after every
// update (so a long slow stretch never winds it up beyond the ring), and read
// with a 16-tap Kaiser-windowed sinc (beta 7, cutoff at the input Nyquist) of
// 32 phases per sample, interpolated linearly between phases; the 16
// products summed in pairs.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

namespace srcresampler_detail {

inline constexpr int kPhases = 32;
inline constexpr int kHalfTaps = 8;
inline constexpr int kTableSize = kPhases * kHalfTaps;  // distances 0 .. 8 in 1/32 steps

// Modified Bessel function of order 0, Abramowitz and Stegun 9.8.1 and 9.8.2.
inline double besselI0(double x) {
    if (x < 3.75) {
        const double t = (x / 3.75) * (x / 3.75);
        return 1.0 + t * (3.5156229 + t * (3.0899424 + t * (1.2067492 + t * (0.2659732 + t * (0.0360768 + t * 0.0045813)))));
    }
    const double t = 3.75 / x;
    return std::exp(x) / std::sqrt(x) *
           (0.39894228 + t * (0.01328592 + t * (0.00225319 + t * (-0.00157565 + t * (0.00916281 +
            t * (-0.02057706 + t * (0.02635537 + t * (-0.01647633 + t * 0.00392377))))))));
}

// The kernel at distances i/32 (T) and the step to the next entry (D), and
// both again phase by phase: byPhase[p][j] holds distance p/32 + j, so the
// eight taps a read needs on one side lie side by side.
struct Table {
    std::array<double, kTableSize + 1> value{};
    std::array<double, kTableSize> step{};
    struct Phase {
        std::array<double, kHalfTaps> value, step;
    };
    std::array<Phase, kPhases> byPhase{};

    Table() {
        constexpr double kBeta = 7.0;
        constexpr double kInvI0Beta = 0.005931412429102256;  // 1 / I0(7)
        value[0] = 0.9999999999999999;
        for (int i = 1; i <= kTableSize; ++i) {
            const double x = static_cast<double>(i) / kPhases;
            const double ratio = x / kHalfTaps;
            const double arg = ratio >= 1.0 ? 0.0 : kBeta * std::sqrt(1.0 - ratio * ratio);
            const double sinc = std::sin(dsp::kPi * x) / (dsp::kPi * x);
            value[static_cast<std::size_t>(i)] = sinc * besselI0(arg) * kInvI0Beta;
        }
        for (int i = 0; i < kTableSize; ++i)
            step[static_cast<std::size_t>(i)] = value[static_cast<std::size_t>(i + 1)] - value[static_cast<std::size_t>(i)];
        for (std::size_t p = 0; p < kPhases; ++p)
            for (std::size_t j = 0; j < kHalfTaps; ++j) {
                byPhase[p].value[j] = value[p + kPhases * j];
                byPhase[p].step[j] = step[p + kPhases * j];
            }
    }
};

// Built once per process, on first use, under thread-safe static initialisation.
inline const Table& table() {
    static const Table shared;
    return shared;
}

}  // namespace srcresampler_detail

class SrcResamplerOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    static constexpr int kRingSize = 4096;
    static constexpr int kRingMask = kRingSize - 1;
    static constexpr double kMinDelay = 8.0;
    static constexpr double kMaxDelay = 4087.0;
    // Just below 1: the interpolation weight of a phase clipped to the last one.
    static constexpr double kLastPhaseWeight = 0.999999999999999;

    explicit SrcResamplerOp_Rt(double /*sampleRate: nothing depends on it*/) {}

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "speed") == 0) dsp::setIfFinite(speed_, value, 0.25, 4.0);
    }

    void reset() {
        ring_.fill(0.0);
        write_ = 0;
        delay_ = kMinDelay;
    }

    int latency() const { return static_cast<int>(kMinDelay); }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        const srcresampler_detail::Table& kernel = srcresampler_detail::table();
        const double step = 1.0 - speed_;
        for (int i = 0; i < n; ++i) {
            ring_[static_cast<std::size_t>(write_)] = in ? in[i] : 0.0;
            const double r = delay_;
            delay_ = std::clamp(delay_ + step, kMinDelay, kMaxDelay);
            write_ = (write_ + 1) & kRingMask;
            out[i] = static_cast<float>(readAt(kernel, r));
        }
    }

private:
    // The ring read r samples behind the newest sample.
    double readAt(const srcresampler_detail::Table& kernel, double r) const {
        using namespace srcresampler_detail;
        // ceil(r) by truncation, r lying within 8 .. 4087: no libm call per sample.
        int k = static_cast<int>(dsp::clampToRange(r, 8, 4087, 8));
        if (k < r) ++k;
        const int base = write_ - k - 1;
        const double frac = k - r;
        double g0 = 0.0, g1 = 0.0;
        const int k0 = phaseOf(kPhases * frac, g0);
        const int k1 = phaseOf(kPhases * (1.0 - frac), g1);
        const Table::Phase& p0 = kernel.byPhase[static_cast<std::size_t>(k0)];
        const Table::Phase& p1 = kernel.byPhase[static_cast<std::size_t>(k1)];
        // A partial sum per tap pair, so the 16 adds do not wait on each other.
        std::array<double, kHalfTaps> sum;
        for (int j = 0; j < kHalfTaps; ++j) {
            const auto t = static_cast<std::size_t>(j);
            sum[t] = ring_[static_cast<std::size_t>((base - j) & kRingMask)] * (p0.value[t] + p0.step[t] * g0) +
                     ring_[static_cast<std::size_t>((base + 1 + j) & kRingMask)] * (p1.value[t] + p1.step[t] * g1);
        }
        return ((sum[0] + sum[1]) + (sum[2] + sum[3])) + ((sum[4] + sum[5]) + (sum[6] + sum[7]));
    }

    // Whole phase of p (0 .. 31) and its fraction in `weight`.
    static int phaseOf(double p, double& weight) {
        // floor(p) by truncation, p lying within 0 .. 32.
        const int whole = static_cast<int>(dsp::clampToRange(p, 0, srcresampler_detail::kPhases, 0));
        if (whole > srcresampler_detail::kPhases - 1) {
            weight = kLastPhaseWeight;
            return srcresampler_detail::kPhases - 1;
        }
        weight = p - whole;
        return whole;
    }

    double speed_ = 1.0;
    std::array<double, kRingSize> ring_{};
    int write_ = 0;
    double delay_ = kMinDelay;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_srcResampler(Registry& r) { registerOp<kelm::ops::SrcResamplerOp_Rt>(r, "srcResampler"); }
}  // namespace tshost
