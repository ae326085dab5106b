// Breakpoint envelope: up to nine level nodes joined by up to eight timed
// segments, each a cubic Hermite curve with equal end tangents (curve 0
// straight, 1 an S flat at both ends, -1 steep at both ends), a sustain node,
// and a loop over a node range until the release or for ever.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "ops/common/helpers.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

// Turns a gate, or direct trigger and release calls, into a level between 0 and 1. For each
// sample, process first looks for a gate edge, which starts or releases the note, and then
// advances whatever stage is current. While a segment runs, segmentStep computes the level and, on
// the last sample, hands over to finishSegment, which picks the loop start, the sustain, the next
// segment or the end. Every segment begins through startSegment, which copies its length, target
// and curve into the running state, so edits to these wait until a segment next starts.
class MultiSegmentEnvOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"gate"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<5> kSelectorParams{{
        {"segments", tshost::WholeNumbers{1, 8}}, {"loopMode", {0, 1, 2}}, {"sustainNode", tshost::WholeNumbers{-1, 8}},
        {"loopStart", tshost::WholeNumbers{0, 8}}, {"loopEnd", tshost::WholeNumbers{0, 8}}}};

    // One more than the segments, because segment i runs from node i to node i + 1.
    static constexpr int kNodes = 9;
    static constexpr int kSegments = 8;
    static constexpr std::array<double, kNodes> DEFAULT_LEVELS = {0, 1, 0.7, 0, 0, 0, 0, 0, 0};
    static constexpr std::array<double, kSegments> DEFAULT_TIMES = {5, 80, 200, 100, 100, 100, 100, 100};
    static constexpr std::array<double, kSegments> DEFAULT_CURVES = {0, 0.5, 0.5, 0, 0, 0, 0, 0};
    static constexpr double kMaxTimeMs = 60000.0;

    enum class Stage { Idle, Segment, Sustain, Done };

    explicit MultiSegmentEnvOp_Rt(double sampleRate) : sampleRate_(dsp::validRate(sampleRate)) {
        // Fills segSamples_ from the default times; without this the lengths would stay 0 until
        // each time was set.
        for (int i = 0; i < kSegments; ++i) setTime(i, timesMs_[static_cast<std::size_t>(i)]);
    }

    // Parses "curve<digits>": whether the name fits, and its index.
    static bool parseCurve(const char* name, int& index) { return parseIndexed(name, "curve", index); }

    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        int index = 0;
        if (std::strcmp(name, "segments") == 0) {
            segments_ = std::clamp(truncated(value), 1, kSegments);
        } else if (std::strcmp(name, "sustainNode") == 0) {
            // -1 turns the sustain off, and fractions are cut toward zero, so -0.5 selects node 0.
            sustainNode_ = std::clamp(truncated(value), -1, kSegments);
        } else if (std::strcmp(name, "loopMode") == 0) {
            loopMode_ = std::clamp(truncated(value), 0, 2);
        } else if (std::strcmp(name, "loopStart") == 0) {
            loopStart_ = std::clamp(truncated(value), 0, kSegments);
        } else if (std::strcmp(name, "loopEnd") == 0) {
            loopEnd_ = std::clamp(truncated(value), 0, kSegments);
        } else if (parseIndexed(name, "level", index)) {
            // Indices past the last node are dropped, not clamped, so "level12" changes nothing.
            if (index < kNodes) levels_[static_cast<std::size_t>(index)] = std::clamp(value, 0.0, 1.0);
        } else if (parseTime(name, index)) {
            if (index < kSegments) setTime(index, std::clamp(value, 0.0, kMaxTimeMs));
        } else if (parseCurve(name, index)) {
            if (index < kSegments) curves_[static_cast<std::size_t>(index)] = std::clamp(value, -1.0, 1.0);
        }
    }

    void reset() {
        stage_ = Stage::Idle;
        released_ = false;
        prevGate_ = 0.0;
        segIndex_ = 0;
        segPos_ = 0;
        segLen_ = 1;
        level_ = levels_[0];
        segStart_ = levels_[0];
        segEnd_ = levels_[1];
        segCurve_ = curves_[0];
    }

    void trigger() {
        startNote();
        // Marks the gate as already high, so a connected gate that is high on the next sample does
        // not start the note a second time.
        prevGate_ = 1.0;
    }

    void release() {
        noteOff();
        prevGate_ = 0.0;
    }

    void process(const float* gate, float* out, int n) {
        if (!out) return;
        for (int i = 0; i < n; ++i) {
            bool stepped = false;
            if (gate) {
                // A gate value that is not finite counts as low and therefore releases a held
                // note.
                const bool high = std::isfinite(gate[i]) && gate[i] > 0.0f;
                if (prevGate_ <= 0.0 && high) {
                    startNote();
                    prevGate_ = 1.0;
                    // The edge sample already plays the first step of segment 0; stepped then
                    // keeps the switch below from advancing the envelope twice.
                    segmentStep();
                    stepped = true;
                } else if (prevGate_ > 0.0 && !high) {
                    // No step is taken here: the switch below plays the first release step on this
                    // same sample.
                    noteOff();
                    prevGate_ = 0.0;
                } else {
                    prevGate_ = high ? 1.0 : 0.0;
                }
            }
            if (!stepped) {
                switch (stage_) {
                    case Stage::Idle: level_ = node(0); break;
                    case Stage::Segment: segmentStep(); break;
                    // Read anew for each sample, so level edits are heard while holding. If the
                    // sustain is switched off meanwhile, the node where it began is held instead.
                    case Stage::Sustain: level_ = node(sustainNode() >= 0 ? sustainNode() : sustainBegan_); break;
                    case Stage::Done: level_ = node(segments_); break;
                }
            }
            level_ = dsp::flushDenormal(level_);
            out[i] = static_cast<float>(std::clamp(level_, 0.0, 1.0));
        }
    }

    void noteOff() {
        if (released_ || stage_ == Stage::Idle || stage_ == Stage::Done) return;
        if (loopValid()) {
            // In mode 2 the release is ignored and released_ stays false, so the loop goes on
            // until a new note or a reset.
            if (loopMode_ == 2) return;
            released_ = true;
            // Leaves the loop at once, from the current level, into the segment after the loop
            // end. A loop ending on the last node has no such segment, so the last one is played.
            startSegment(std::min(segments_ - 1, loopEnd_), std::clamp(level_, 0.0, 1.0));
            return;
        }
        released_ = true;
        const int sustain = sustainNode();
        // With the defaults, sustain node 2 of 3 segments, release plays segment 2 down to node 3.
        // With no sustain, or sustain on the last node, the last segment serves as the release.
        const int i = (sustain >= 0 && sustain < segments_) ? sustain : segments_ - 1;
        startSegment(i, std::clamp(level_, 0.0, 1.0));
    }

    void finishSegment() {
        level_ = segEnd_;
        const int next = segIndex_ + 1;
        const bool loop = loopValid();
        // next is the node just reached. A valid loop takes precedence over the sustain node,
        // which is tested only when there is no loop.
        if (loop && next == loopEnd_ && (loopMode_ == 2 || !released_)) {
            // Replaces the end level before it is output. With a loop from node 1 to node 2 at
            // levels 1 and 0.7, this sample gives 1, not 0.7, and segment 1 then runs again.
            level_ = node(loopStart_);
            startSegment(std::min(segments_ - 1, loopStart_), level_);
        } else if (!loop && !released_ && sustainNode() >= 0 && next == sustainNode()) {
            stage_ = Stage::Sustain;
            sustainBegan_ = next;
            level_ = node(next);
        } else if (next < segments_) {
            startSegment(next, std::clamp(level_, 0.0, 1.0));
        } else {
            stage_ = Stage::Done;
        }
    }

private:
    // Truncated toward zero to 32 bits; a value outside that range counts as negative.
    static int truncated(double value) {
        const double t = std::trunc(value);
        // Checked before the cast, since converting a double that does not fit an int is
        // undefined. The callers' clamps turn the -1 into their lowest setting, such as one
        // segment.
        if (t < static_cast<double>(dsp::kIntMin) || t > static_cast<double>(dsp::kIntMax)) return -1;
        return static_cast<int>(t);
    }

    // prefix + decimal digits (at least one) and nothing else; index capped so
    // that long digit strings stay out of range without overflowing.
    static bool parseIndexed(const char* name, const char* prefix, int& index, const char* suffix = "",
                             int maxDigits = 1000) {
        const std::size_t p = std::strlen(prefix);
        if (std::strncmp(name, prefix, p) != 0) return false;
        const char* d = name + p;
        int digits = 0;
        long value = 0;
        while (*d >= '0' && *d <= '9') {
            value = std::min(value * 10 + (*d - '0'), 1000L);
            ++d;
            ++digits;
        }
        if (digits == 0 || digits > maxDigits || std::strcmp(d, suffix) != 0) return false;
        index = static_cast<int>(value);
        return true;
    }

    static bool parseTime(const char* name, int& index) {
        return std::strlen(name) >= 7 && parseIndexed(name, "time", index, "Ms", 7);
    }

    void setTime(int i, double ms) {
        timesMs_[static_cast<std::size_t>(i)] = ms;
        // Rounds to the nearest sample: 5 ms at 48 kHz gives 240.5, floored to 240. The lower
        // limit of 1 makes a 0 ms segment last one sample.
        segSamples_[static_cast<std::size_t>(i)] =
            static_cast<int>(dsp::floorToInt(ms * 0.001 * sampleRate_ + 0.5, 1, dsp::kIntMax, 1));
    }

    // The node set, lowered to the last node while "segments" is below it.
    int sustainNode() const { return std::min(sustainNode_, segments_); }

    double node(int i) const { return std::clamp(levels_[static_cast<std::size_t>(i)], 0.0, 1.0); }

    bool loopValid() const {
        // Tested at each use, not when set, so the loop parameters and "segments" may arrive in
        // any order. The strict comparison guarantees at least one segment in the loop.
        return loopMode_ > 0 && loopStart_ >= 0 && loopStart_ < loopEnd_ && loopEnd_ <= segments_;
    }

    void startNote() {
        released_ = false;
        // A retriggered note restarts from node 0, not from the level it had reached.
        level_ = levels_[0];
        startSegment(0, node(0));
    }

    void startSegment(int i, double from) {
        segIndex_ = i;
        segPos_ = 0;
        segLen_ = segSamples_[static_cast<std::size_t>(i)];
        // The caller supplies the start level, so a release in the middle of a segment continues
        // from the current level without a jump.
        segStart_ = from;
        segEnd_ = node(i + 1);
        segCurve_ = curves_[static_cast<std::size_t>(i)];
        stage_ = Stage::Segment;
    }

    // Cubic Hermite from segStart to segEnd with the tangent m at both ends.
    void segmentStep() {
        // Counting before the evaluation makes the first sample t = 1/length and the last exactly
        // t = 1; a one-sample segment lands on its target at once.
        ++segPos_;
        const double t = segPos_ < segLen_ ? static_cast<double>(segPos_) / segLen_ : 1.0;
        const double c = std::clamp(segCurve_, -1.0, 1.0);
        // Negative curves count double, so the tangent factor 1 - k runs from 0 at curve 1,
        // through 1 at curve 0, to 3 at curve -1. Rising from 0 to 1, at t = 0.25 the level is
        // 0.15625, 0.25 and 0.4375 respectively.
        const double k = c >= 0.0 ? c : 2.0 * c;
        const double m = (segEnd_ - segStart_) * (1.0 - k);
        const double t2 = t * t, t3 = t2 * t;
        level_ = (2 * t3 - 3 * t2 + 1) * segStart_ + (t3 - 2 * t2 + t) * m + (-2 * t3 + 3 * t2) * segEnd_ +
                 (t3 - t2) * m;
        if (segPos_ >= segLen_) finishSegment();
    }

    const double sampleRate_;
    // parameters
    int segments_ = 3;
    int sustainNode_ = 2;  // as set: see sustainNode()
    int loopMode_ = 0;
    int loopStart_ = 1;
    int loopEnd_ = 2;
    std::array<double, kNodes> levels_ = DEFAULT_LEVELS;
    std::array<double, kSegments> timesMs_ = DEFAULT_TIMES;
    std::array<double, kSegments> curves_ = DEFAULT_CURVES;
    // timesMs_ converted to samples; change both through setTime so that they agree.
    std::array<int, kSegments> segSamples_{};
    // state
    Stage stage_ = Stage::Idle;
    bool released_ = false;
    double prevGate_ = 0.0;
    double level_ = 0.0;
    int segIndex_ = 0;
    int segPos_ = 0;
    int segLen_ = 1;
    int sustainBegan_ = 0;  // node at which the running sustain began
    double segStart_ = 0.0;
    double segEnd_ = 1.0;
    double segCurve_ = 0.0;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_multiSegmentEnv(Registry& r) {
    registerOp<kelm::ops::MultiSegmentEnvOp_Rt>(r, "multiSegmentEnv");
}
}  // namespace tshost
