// Clean pitch shifter for a stereo pair: one map of peaks from the summed
// power, and in every bin the quieter channel takes its phase from the louder
// one plus the two inputs' phase difference (see clean_pitch_shift.h).

#include "ops/pitch/clean_pitch_shift.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class CleanPitchShiftStereoOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};

    explicit CleanPitchShiftStereoOp_Rt(double) {}

    void setParam(const char* name, double value) { shifter_.setParam(name, value); }
    void reset() { shifter_.reset(); }
    int latency() const { return shifter_.latency(); }

    void process(const float* inL, const float* inR, float* outL, float* outR, int n) {
        if (!outL && !outR) return;
        shifter_.run({inL, inR}, {outL, outR}, n);
    }

private:
    cps_Rt::CleanPitchShifter<2> shifter_;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_cleanPitchShiftStereo(Registry& r) {
    registerOp<kelm::ops::CleanPitchShiftStereoOp_Rt>(r, "cleanPitchShiftStereo");
}
}  // namespace tshost
