#pragma once
// Tiny ops that record what the runtime does to them, for runtime tests. They
// are registered only into registries the tests own.

#include <cstring>
#include <string>
#include <vector>

#include "runtime/audio_thread.h"
#include "runtime/graph_runtime.h"
#include "runtime/op_adapter.h"

namespace tstest {

// Everything the mock ops were told, in order, as readable lines.
std::vector<std::string>& callLog();

// out = in * gain + offset; reports its "latency" parameter as its latency.
class MockGain {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    explicit MockGain(double) {}
    void setParam(const char* name, double value);
    void reset() { callLog().push_back("reset"); }
    int latency() const { return latency_; }
    void trigger() { callLog().push_back("trigger"); }
    void release() { callLog().push_back("release"); }
    void process(const float* in, float* out, int n) {
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>((in ? in[i] : 0.0f) * gain + offset);
    }
    double gain = 1.0;
    double offset = 0.0;
    int latency_ = 0;
};

// Stereo op: out = in + side, plus per-channel offsets set through
// setParamCh and a level of the whole op (setParamCh of it sets both).
class MockStereo {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<2> kInputs{"in", "side"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::ParamNames<1> kChannelParams{"offset"};
    explicit MockStereo(double) {}
    void setParam(const char* name, double value);
    void setParamCh(const char* name, double value, int channel);
    void process(const float* inL, const float* inR, const float* sideL, const float* sideR, float* outL,
                 float* outR, int n) {
        for (int i = 0; i < n; ++i) {
            outL[i] = (inL ? inL[i] : 0.0f) + (sideL ? sideL[i] : 0.0f) + static_cast<float>(offset[0] + level);
            outR[i] = (inR ? inR[i] : 0.0f) + (sideR ? sideR[i] : 0.0f) + static_cast<float>(offset[1] + level);
        }
    }
    double offset[2] = {0.0, 0.0};
    double level = 0.0;
};

// Split-port op: reads "l" and "r" and writes their difference to "diff".
class MockSplit {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::SplitPorts;
    static constexpr tshost::PortNames<2> kInputs{"l", "r"};
    static constexpr tshost::PortNames<1> kOutputs{"diff"};
    explicit MockSplit(double) {}
    void setParam(const char*, double) {}
    void process(const float* l, const float* r, float* diff, int n) {
        for (int i = 0; i < n; ++i) diff[i] = (l ? l[i] : 0.0f) - (r ? r[i] : 0.0f);
    }
};

// A source with a "value" parameter, also used as a MIDI source or pitch target.
class MockConst {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    explicit MockConst(double) {}
    void setParam(const char* name, double value);
    void process(const float* const*, float* const* out, int n) {
        for (int i = 0; i < n; ++i) out[0][i] = static_cast<float>(value);
    }
    double value = 0.0;
};

// Declares a gain-reduction output besides its audio output.
class MockGr {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<2> kOutputs{"out", "gr"};
    explicit MockGr(double) {}
    void setParam(const char*, double) {}
    void process(const float* in, float* out, float* gr, int n) {
        for (int i = 0; i < n; ++i) {
            out[i] = in ? in[i] : 0.0f;
            gr[i] = -1.0f;
        }
    }
};

// A source whose memory "size" sizes: out = size + level. Logs its writes
// and its blocks' lengths.
class MockSized {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SizingParams<1> kSizingParams{{{"size", 1.0}}};
    explicit MockSized(double) {}
    void setParam(const char* name, double value);
    void process(const float* const*, float* const* out, int n);
    double size = 1.0;
    double level = 0.0;
};

// A per-channel op that renders its two instances in one call when it can:
// out = in * gain + side, with the gain of each instance. Logs each pair call.
class MockPairGain {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<2> kInputs{"in", "side"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    explicit MockPairGain(double) {}
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "gain") == 0) gain = value;
    }
    void process(const float* in, const float* side, float* out, int n) {
        for (int i = 0; i < n; ++i) out[i] = static_cast<float>((in ? in[i] : 0.0f) * gain + (side ? side[i] : 0.0f));
    }
    void processPair(MockPairGain& right, const float* const* in, float* const* out, int n) {
        callLog().push_back("pair");
        process(in[0], in[1], out[0], n);
        right.process(in[2], in[3], out[1], n);
    }
    double gain = 1.0;
};

// A source that plays what it was last given: out = mode + level, "mode" a
// selector (never glided), "level" a value that glides. Logs each mode.
class MockSelector {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::SelectorParams<1> kSelectorParams{{{"mode", {0, 1, 2, 3}}}};
    explicit MockSelector(double) {}
    void setParam(const char* name, double value);
    void process(const float* const*, float* const* out, int n) {
        for (int i = 0; i < n; ++i) out[0][i] = static_cast<float>(mode + level);
    }
    double mode = 0.0;
    double level = 0.0;
};

// One instance for both channels that keeps its selector "mode" per channel
// and its selector "type" for the whole op: each channel plays its mode plus
// 10 x the type. Logs each value it is given.
class MockChannelSelector {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::Stereo;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    static constexpr tshost::ParamNames<1> kChannelParams{"mode"};
    static constexpr tshost::SelectorParams<2> kSelectorParams{{{"mode", {0, 1, 2, 3}}, {"type", {0, 1, 2, 3}}}};
    explicit MockChannelSelector(double) {}
    void setParam(const char* name, double value);
    void setParamCh(const char* name, double value, int channel);
    void process(float* outL, float* outR, int n) {
        for (int i = 0; i < n; ++i) {
            outL[i] = static_cast<float>(mode[0] + 10.0 * type);
            outR[i] = static_cast<float>(mode[1] + 10.0 * type);
        }
    }
    double mode[2] = {0.0, 0.0};
    double type = 0.0;
};

// Registers the mock ops as "mockGain", "mockStereo", "mockSplit", "mockConst", "mockGr", "mockSized",
// "mockPairGain", "mockSelector" and "mockChannelSelector".
void registerMockOps(tshost::Registry& registry);

// A runtime whose registry also holds the mock ops.
struct MockRuntime : tshost::GraphRuntime {
    MockRuntime() { registerMockOps(registry); }
};

}  // namespace tstest
