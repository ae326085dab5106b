// Peak follower of one channel: instant attack, a release that falls 60 dB
// over "release" ms. An unconnected input lets the held peak decay.

#include <cmath>
#include <cstring>

#include "ops/analysis/meter_ballistics.h"
#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class PeakOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"peak"};

    explicit PeakOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {
        release_ = dsp::peakReleaseFactor(releaseMs_, sampleRate_);
    }

    // A NaN release is ignored; infinities clamp like any other value.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "release") != 0 || std::isnan(value)) return;
        releaseMs_ = value;
        release_ = dsp::peakReleaseFactor(releaseMs_, sampleRate_);
    }

    void reset() { held_ = 0.0; }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        double h = held_;
        for (int i = 0; i < n; ++i) {
            h = dsp::holdPeak(h, in ? in[i] : 0.0, release_);
            out[i] = static_cast<float>(h);
        }
        dsp::clearIfNotFinite(h);
        held_ = h;
    }

private:
    const double sampleRate_;
    double releaseMs_ = 400.0;
    double release_ = 0.0;
    double held_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_peak(Registry& r) { registerOp<kelm::ops::PeakOp_Rt>(r, "peak"); }
}  // namespace tshost
