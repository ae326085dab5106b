// Range conversion between unipolar (0 .. 1) and bipolar (-1 .. 1) control
// signals, in single precision.

#include <algorithm>
#include <cstring>

#include "runtime/op_adapter.h"

namespace kelm::ops {

class UniBiOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1}}}};

    enum class Mode { UnipolarToBipolar, BipolarToUnipolar };

    explicit UniBiOp_Rt(double) {}

    // Only the exact values 0 and 1 select a mode; anything else keeps it.
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "mode") != 0) return;
        if (value == 0.0) mode_ = Mode::UnipolarToBipolar;
        else if (value == 1.0) mode_ = Mode::BipolarToUnipolar;
    }

    void process(const float* in, float* out, int n) {
        if (!out) return;
        switch (mode_) {
            case Mode::UnipolarToBipolar: run<Mode::UnipolarToBipolar>(in, out, n); break;
            case Mode::BipolarToUnipolar: run<Mode::BipolarToUnipolar>(in, out, n); break;
        }
    }

private:
    template <Mode M>
    static float map(float x) {
        if constexpr (M == Mode::UnipolarToBipolar) return x + x - 1.0f;
        else return (x + 1.0f) * 0.5f;
    }

    // A missing input is silence, so it maps to the constant image of 0.
    template <Mode M>
    static void run(const float* in, float* out, int n) {
        if (!in) {
            std::fill_n(out, std::max(n, 0), map<M>(0.0f));
            return;
        }
        for (int i = 0; i < n; ++i) out[i] = map<M>(in[i]);
    }

    Mode mode_ = Mode::UnipolarToBipolar;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_uniBi(Registry& r) { registerOp<kelm::ops::UniBiOp_Rt>(r, "uniBi"); }
}  // namespace tshost
