// True-peak level as a linear amplitude: the largest magnitude among the four
// phases of the 4x interpolation filter of ITU-R BS.1770-4 Annex 2 (48 taps),
// held with an exponential release.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/analysis/meter_ballistics.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class TruePeakOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"peak"};

    static constexpr int kTaps = 12;
    // Phases 0 and 1 of the filter, first tap on the oldest sample; phases 2
    // and 3 are phases 1 and 0 reversed.
    static constexpr std::array<double, kTaps> kPhase0{
        0.0017089843750,  0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
        0.9721679687500,  -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500};
    static constexpr std::array<double, kTaps> kPhase1{
        -0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
        0.7797851562500,  -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375};
    // The group delay of the filter in input samples.
    static constexpr int kLatency = 6;

    explicit TruePeakOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) { setRelease(1700.0); }

    void setParam(const char* name, double value) {
        if (std::strcmp(name, "releaseMs") == 0 && std::isfinite(value)) setRelease(value);
    }

    void reset() {
        peak_ = 0.0;
        history_.fill(0.0);
        position_ = 0;
    }

    int latency() const { return kLatency; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        double peak = peak_;
        for (int i = 0; i < n; ++i) {
            history_[static_cast<std::size_t>(position_)] = in ? in[i] : 0.0;
            position_ = (position_ + 1) % kTaps;
            double held = release_ * peak;
            if (in) held = std::max(held, interpolatedPeak());
            peak = dsp::flushDenormal(held);
            out[i] = static_cast<float>(peak);
        }
        // An infinite input holds the peak at infinity, and may still sit in
        // the filter's history: both start again from silence.
        if (!std::isfinite(peak))
            for (double& x : history_)
                if (!std::isfinite(x)) x = 0.0;
        dsp::clearIfNotFinite(peak);
        peak_ = peak;
    }

private:
    void setRelease(double ms) { release_ = dsp::windowPole(std::clamp(ms, 1.0, 10000.0), sampleRate_); }

    // The largest magnitude of the four interpolated values; position_ is the
    // oldest sample of the ring.
    double interpolatedPeak() const {
        double y0 = 0.0, y1 = 0.0, y2 = 0.0, y3 = 0.0;
        for (int k = 0; k < kTaps; ++k) {
            const double x = history_[static_cast<std::size_t>((position_ + k) % kTaps)];
            y0 += kPhase0[static_cast<std::size_t>(k)] * x;
            y1 += kPhase1[static_cast<std::size_t>(k)] * x;
            y2 += kPhase1[static_cast<std::size_t>(kTaps - 1 - k)] * x;
            y3 += kPhase0[static_cast<std::size_t>(kTaps - 1 - k)] * x;
        }
        return std::max(std::max(std::fabs(y0), std::fabs(y1)), std::max(std::fabs(y2), std::fabs(y3)));
    }

    const double sampleRate_;
    double release_ = 0.0;
    double peak_ = 0.0;
    std::array<double, kTaps> history_{};
    int position_ = 0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_truePeak(Registry& r) { registerOp<kelm::ops::TruePeakOp_Rt>(r, "truePeak"); }
}  // namespace tshost
