// Key tracking: a note number mapped through low, root and high breakpoints,
// each span shaped by the note curve; follows its input or latches on each
// trigger edge.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "ops/control/note_curve.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Keeps one note and its mapped value, and writes that value to each output sample. With no
// trigger connected, a sample whose note differs from the held one is mapped at once; with one
// connected, only a rising edge takes in a new note. Parameter writes map the held note again, so
// the curve is worked out on changes rather than on each sample.
class KeyTrackCurveOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"note", "trigger"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"curve", {0, 1, 2, 3}}}};

    explicit KeyTrackCurveOp_Rt(double /*sampleRate*/) {}

    void setParam(const char* name, double value) {
        if (!name || !std::isfinite(value)) return;
        if (std::strcmp(name, "rootNote") == 0) rootNote_ = std::clamp(value, 0.0, 127.0);
        else if (std::strcmp(name, "lowSpan") == 0) lowSpan_ = std::clamp(value, 1.0, 127.0);
        else if (std::strcmp(name, "highSpan") == 0) highSpan_ = std::clamp(value, 1.0, 127.0);
        else if (std::strcmp(name, "lowValue") == 0) lowValue_ = std::clamp(value, -8.0, 8.0);
        else if (std::strcmp(name, "rootValue") == 0) rootValue_ = std::clamp(value, -8.0, 8.0);
        else if (std::strcmp(name, "highValue") == 0) highValue_ = std::clamp(value, -8.0, 8.0);
        else if (std::strcmp(name, "amount") == 0) amount_ = std::clamp(value, 0.0, 1.0);
        else if (std::strcmp(name, "curve") == 0) {
            const int curve = static_cast<int>(dsp::floorToInt(value, 0, 3, 0));
            if (curve == curve_) return;
            curve_ = curve;
        } else {
            return;
        }
        // Needed after a stored parameter, since process() does not map an unchanged or latched
        // note again by itself.
        refreshHeld();
    }

    void reset() {
        // Zero counts as low, so a trigger input already high on the next sample is taken as a
        // fresh edge.
        prevTrigger_ = 0.0;
        heldNote_ = rootNote_;
        heldValue_ = mapNote(rootNote_);
    }

    void trigger() {
        prevTrigger_ = 0.0;
        heldNote_ = std::clamp(rootNote_, 0.0, 127.0);
        heldValue_ = mapNote(heldNote_);
    }

    // With root 60 and both spans 12, note 54 gives t = (54 - 48) / 12 = 0.5 between the low and
    // root values, and note 66 gives 0.5 between root and high. Both spans are kept at 1 or more,
    // so neither division can be by zero.
    double mapNote(double note) const {
        double t, lo, hi;
        if (note <= rootNote_) {
            t = (note - (rootNote_ - lowSpan_)) / lowSpan_;
            lo = lowValue_;
            hi = rootValue_;
        } else {
            t = (note - rootNote_) / highSpan_;
            lo = rootValue_;
            hi = highValue_;
        }
        // A note beyond a span counts as its outer end: note 40 gives t = -0.67, which becomes 0.
        return lo + (hi - lo) * shapeNoteCurve(curve_, amount_, std::clamp(t, 0.0, 1.0));
    }

    // A latched output follows parameter changes.
    void refreshHeld() {
        if (!std::isfinite(heldNote_)) heldNote_ = rootNote_;
        heldNote_ = std::clamp(heldNote_, 0.0, 127.0);
        heldValue_ = mapNote(heldNote_);
    }

    void process(const float* note, const float* trig, float* out, int n) {
        if (!out) return;
        for (int i = 0; i < n; ++i) {
            // A missing or non-finite note falls back to the root.
            const double key =
                std::clamp((note && std::isfinite(note[i])) ? static_cast<double>(note[i]) : rootNote_, 0.0, 127.0);
            if (trig) {
                const double t = std::isfinite(trig[i]) ? trig[i] : 0.0;
                // A trigger held at 1 fires once; it must fall to 0 or below, or turn non-finite,
                // before it can fire again.
                if (prevTrigger_ <= 0.0 && t > 0.0) {
                    heldNote_ = key;
                    heldValue_ = mapNote(key);
                }
                prevTrigger_ = t;
            } else if (key != heldNote_) {
                heldNote_ = key;
                heldValue_ = mapNote(key);
            }
            out[i] = static_cast<float>(heldValue_);
        }
    }

private:
    // parameters
    double rootNote_ = 60.0;
    double lowSpan_ = 12.0;
    double highSpan_ = 12.0;
    double lowValue_ = -1.0;
    double rootValue_ = 0.0;
    double highValue_ = 1.0;
    int curve_ = 0;
    double amount_ = 1.0;
    // state
    double prevTrigger_ = 0.0;
    double heldNote_ = 60.0;
    double heldValue_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_keyTrackCurve(Registry& r) { registerOp<kelm::ops::KeyTrackCurveOp_Rt>(r, "keyTrackCurve"); }
}  // namespace tshost
