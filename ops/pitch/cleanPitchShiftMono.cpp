// Clean pitch shifter, one channel per instance (see clean_pitch_shift.h).

#include "ops/pitch/clean_pitch_shift.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Hands parameters, reset, latency and audio straight to a one-channel shifter, which holds all
// the state.
class CleanPitchShiftMonoOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    // The rate is not needed: frame and hop are fixed in samples, so the latency in samples is the
    // same at every rate.
    explicit CleanPitchShiftMonoOp_Rt(double) {}

    void setParam(const char* name, double value) { shifter_.setParam(name, value); }
    void reset() { shifter_.reset(); }
    int latency() const { return shifter_.latency(); }

    void process(const float* in, float* out, int n) {
        // Without an output the shifter does not advance at all.
        if (!out) return;
        shifter_.run({in}, {out}, n);
    }

private:
    cps_Rt::CleanPitchShifter<1> shifter_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_cleanPitchShiftMono(Registry& r) {
    registerOp<kelm::ops::CleanPitchShiftMonoOp_Rt>(r, "cleanPitchShiftMono");
}
}  // namespace tshost
