// Eight-line feedback delay network. The line lengths 100 ms x 2^(k/8) are
// spread over half an octave so their modes interleave; the Householder matrix
// I - (2/8) J is orthogonal, so the loop gain alone sets the decay. A one-pole
// low-pass at 1.5 kHz splits every line into a low band that circulates with
// the full loop gain and a high band that circulates with a smaller one.

#include "ops/spatial/fdnCore.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"

namespace kelm::ops {

namespace {

constexpr double kShortestLineMs = 100.0;
constexpr double kDampingSplitHz = 1500.0;
// 1/sqrt(8): spreads the input over, and sums the output from, eight lines at unit power.
constexpr double kInvSqrtLines = 0.35355339059327373;
// Guard slots between the lines of the shared buffer.
constexpr int kLineGap = 4;
constexpr int kBufferExtra = 32;
constexpr int kMaxLineSamples = 1 << 26;
// Line values stay within this bound (plus the input), whatever the gains.
constexpr double kLineLimit = 1.8;
// From this decay setting on the tail is held almost endless.
constexpr double kEndlessDecay = 0.99;
constexpr double kEndlessGain = 0.9998;
constexpr double kMaxFormulaGain = 0.9997;
// The gain per pass is set for a nominal 150 ms pass through the network.
constexpr double kNominalPassMs = 150.0;

}  // namespace

FdnCoreOp_Rt::FdnCoreOp_Rt(double sampleRate)
    : sampleRateHz_(dsp::validRate(sampleRate)),
      dampingCoeff_(1.0 - std::exp(-dsp::kTwoPi * kDampingSplitHz / sampleRateHz_)) {
    int stride = 1;
    for (int k = 0; k < kLines; ++k) {
        double ms = kShortestLineMs * std::exp2(k / 8.0);
        lengths_[k] = static_cast<int>(dsp::roundToInt(ms * sampleRateHz_ / 1000.0, 1, kMaxLineSamples, 1));
        stride = std::max(stride, lengths_[k]);
    }
    for (int k = 0; k < kLines; ++k) offsets_[k] = k * (stride + kLineGap);
    buffer_.assign(static_cast<std::size_t>(kLines) * stride + kBufferExtra, 0.0f);
    recomputeGains();
}

void FdnCoreOp_Rt::setParam(const char* name, double value) {
    if (name == nullptr || !std::isfinite(value)) return;
    if (std::strcmp(name, "decay") == 0)
        decay_ = std::clamp(value, 0.0, 1.0);
    else if (std::strcmp(name, "hf") == 0)
        hf_ = std::clamp(value, 0.0, 1.0);
    else
        return;
    recomputeGains();
}

void FdnCoreOp_Rt::recomputeGains() {
    double g = kEndlessGain;
    if (decay_ < kEndlessDecay) {
        // 60 dB over the decay time 0.3 s x 100^decay; the loss of one nominal pass, as a gain.
        double decayMs = std::pow(100.0, decay_) * 0.3 * 1000.0;
        double passDb = -60.0 / decayMs * kNominalPassMs;
        g = std::min(kMaxFormulaGain, std::pow(10.0, passDb * 0.05));
    }
    highGain_ = (0.97 * hf_ + 0.02) * g;
    lowExtraGain_ = g - highGain_;
}

void FdnCoreOp_Rt::reset() {
    std::fill(buffer_.begin(), buffer_.end(), 0.0f);
    positions_.fill(0);
    lowpass_.fill(0.0f);
}

void FdnCoreOp_Rt::process(const float* in, float* out, int n) {
    if (out == nullptr || n < 1) return;
    const double a = highGain_;
    const double b = lowExtraGain_;
    const double c = dampingCoeff_;
    float* lines[kLines];
    for (int k = 0; k < kLines; ++k) lines[k] = buffer_.data() + offsets_[k];
    std::array<int, kLines> pos = positions_;
    std::array<float, kLines> lp = lowpass_;

    for (int i = 0; i < n; ++i) {
        double x = dsp::inputAt(in, i) * kInvSqrtLines;
        double r[kLines];
        double sum = 0.0;
        for (int k = 0; k < kLines; ++k) {
            r[k] = lines[k][pos[k]];
            sum += r[k];
        }
        out[i] = static_cast<float>(sum * kInvSqrtLines);
        double mean2 = 0.25 * sum;  // (2/8) J r
        for (int k = 0; k < kLines; ++k) {
            double u = r[k] - mean2;
            lp[k] = static_cast<float>(lp[k] + (u - lp[k]) * c);
            double v = std::clamp(a * u + b * lp[k], -kLineLimit, kLineLimit);
            lines[k][pos[k]] = static_cast<float>(v + x);
            if (++pos[k] == lengths_[k]) pos[k] = 0;
        }
    }
    positions_ = pos;
    lowpass_ = lp;

    // A non-finite input sample is in the lines now, and would circulate for
    // good: the network starts again from silence.
    float lowpassSum = 0.0f;
    for (float v : lp) lowpassSum += v;
    if (!dsp::allFinite(in, n) || !dsp::allFinite(out, n) || !std::isfinite(lowpassSum)) reset();
}

}  // namespace kelm::ops

void tshost::ts_register_fdnCore(Registry& r) { registerOp<kelm::ops::FdnCoreOp_Rt>(r, "fdnCore"); }
