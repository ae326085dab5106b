// Beat detector on window energies: consecutive windows of W samples, each
// compared with the mean and variance of the last H window energies (a beat
// when C m < E with C = 1.5142857 - 0.0025714 v). Outputs the mean square of
// the last window, held, and a one-sample beat pulse at the start of the window
// after the one evaluated. The ring and the history follow their sizes while
// the graph is built; a new size restarts the detector as a reset does, and as
// every entry is written before it is read again, nothing is cleared.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ops/common/helpers.h"
#include "ops/common/sized_buffer.h"
#include "runtime/op_adapter.h"

namespace kelm::ops {

class BpmOp_Rt {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"energy", "beat"};

    static constexpr int kMinWindow = 32, kMaxWindow = 16384;
    static constexpr int kMinHistory = 2, kMaxHistory = 512;
    static constexpr int kDefaultWindow = 1024, kDefaultHistory = 43;
    static constexpr tshost::SizingParams<2> kSizingParams{
        {{"windowN", kDefaultWindow}, {"histDepth", kDefaultHistory}}};
    static constexpr tshost::SelectorParams<2> kSelectorParams{
        {{"windowN", tshost::WholeNumbers{kMinWindow, kMaxWindow}},
         {"histDepth", tshost::WholeNumbers{kMinHistory, kMaxHistory}}}};

    explicit BpmOp_Rt(double /*sampleRate: not used*/)
        : ring_(static_cast<std::size_t>(window_), 0.0), history_(static_cast<std::size_t>(depth_), 0.0) {}

    // The ring and the history follow their sizes while the graph is built;
    // on the audio thread a larger size is limited to what they hold.
    void setParam(const char* name, double value) {
        if (!std::isfinite(value)) return;
        if (std::strcmp(name, "windowN") == 0) {
            const auto asked = dsp::roundToInt(value, kMinWindow, kMaxWindow, window_);
            const int w = static_cast<int>(dsp::resizeForParam(ring_, static_cast<std::size_t>(asked)));
            if (w == window_) return;
            window_ = w;
            reset();
        } else if (std::strcmp(name, "histDepth") == 0) {
            const auto asked = dsp::roundToInt(value, kMinHistory, kMaxHistory, depth_);
            const int h = static_cast<int>(dsp::resizeForParam(history_, static_cast<std::size_t>(asked)));
            if (h == depth_) return;
            depth_ = h;
            reset();
        }
    }

    void reset() {
        clearRing();
        clearHistory();
        energy_ = 0.0;
        beat_ = false;
    }

    int latency() const { return window_; }

    void process(const float* in, float* energy, float* beat, int n) {
        for (int i = 0; i < n; ++i) {
            if (energy) energy[i] = static_cast<float>(energy_);
            if (beat) beat[i] = (beat_ && pulsePosition_ == 0) ? 1.0f : 0.0f;
            pulsePosition_ = (pulsePosition_ + 1) % window_;
            // Taken after the outputs: in place the op hears what it has just written.
            ring_[static_cast<std::size_t>(ringPosition_)] = in ? in[i] : 0.0;
            ringPosition_ = (ringPosition_ + 1) % window_;
            if (++taken_ == window_) closeWindow();
        }
    }

private:
    void closeWindow() {
        double e = 0.0;
        for (int j = 0; j < window_; ++j) e += ring_[static_cast<std::size_t>(j)] * ring_[static_cast<std::size_t>(j)];
        e = dsp::flushDenormal(e);
        bool isBeat = false;
        if (windows_ >= depth_) {
            double mean = 0.0;
            for (int j = 0; j < depth_; ++j) mean += history_[static_cast<std::size_t>(j)];
            mean /= depth_;
            double variance = 0.0;
            for (int j = 0; j < depth_; ++j) {
                const double dev = history_[static_cast<std::size_t>(j)] - mean;
                variance += dev * dev;
            }
            variance /= depth_;
            isBeat = (-0.0025714 * variance + 1.5142857) * mean < e;
        }
        history_[static_cast<std::size_t>(historyPosition_)] = e;
        historyPosition_ = (historyPosition_ + 1) % depth_;
        ++windows_;
        energy_ = e / window_;
        beat_ = isBeat;
        pulsePosition_ = 0;
        taken_ = 0;
    }

    // A window is read once all of it is written.
    void clearRing() { ringPosition_ = taken_ = pulsePosition_ = 0; }

    // The history is read once depth_ windows have written all of it.
    void clearHistory() {
        historyPosition_ = 0;
        windows_ = 0;
    }

    int window_ = kDefaultWindow, depth_ = kDefaultHistory;
    std::vector<double> ring_, history_;
    int ringPosition_ = 0, taken_ = 0, pulsePosition_ = 0;
    int historyPosition_ = 0;
    int64_t windows_ = 0;
    double energy_ = 0.0;
    bool beat_ = false;
};

}  // namespace kelm::ops

namespace tshost {
void ts_register_bpm(Registry& r) { registerOp<kelm::ops::BpmOp_Rt>(r, "bpm"); }
}  // namespace tshost
