#pragma once
// Drives one registered op through its kernel table the way the graph runtime
// does: created by key at a rate, one instance per channel for a per-channel op
// on a stereo node, pointer lists in the runtime's layout (a stereo op takes a
// left and a right pointer per port), a null pointer for an unconnected input.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/op_interface.h"

namespace tstest {

// The whole library, registered once.
const tshost::Registry& opLibrary();

using ParamList = std::vector<std::pair<const char*, double>>;

class OpDriver {
public:
    // `channels` is what the node carries: 2 gives a per-channel op two
    // instances, left and right; ops of the other modes always get one.
    // Throws for a key nothing registered.
    explicit OpDriver(const std::string& key, double sampleRate = 48000.0, int channels = 1);
    ~OpDriver();
    OpDriver(OpDriver&& other) noexcept;
    OpDriver(const OpDriver&) = delete;
    OpDriver& operator=(const OpDriver&) = delete;
    OpDriver& operator=(OpDriver&&) = delete;

    bool registered() const { return info_ != nullptr; }
    const tshost::OpInfo& info() const { return *info_; }
    // How many input pointers the layout takes, over all instances.
    int inputCount() const;

    // Every instance gets the value, as the runtime writes a node's parameter.
    OpDriver& setParam(const char* name, double value);
    // One channel: its own instance for a per-channel op, else k_setParamCh.
    void setParamCh(const char* name, double value, int channel);
    void reset();
    // Binds a sample (the right channel may be null) to every instance.
    void setSample(const float* left, const float* right, int64_t frames);
    void trigger();
    void release();
    int latency();

    // One k_call per instance, each taking its share of `in` and `out` in turn
    // (or, as the runtime does, one k_callPair for a per-channel op's two
    // instances when it has one); missing entries are null.
    void call(const std::vector<const float*>& in, const std::vector<float*>& out, int n);
    // False: every instance gets a k_call of its own even where the op renders
    // pairs, so a test can hold the pair against the instances run apart.
    void setPairedCalls(bool paired) { pairedCalls_ = paired; }

    // Renders `frames` samples in blocks of `block`. `in` holds where each input
    // signal starts (null: unconnected), read on block by block. Returns every
    // output of the layout; a sample the op leaves unwritten reads kUnwritten.
    std::vector<std::vector<float>> renderAll(int frames, const std::vector<const float*>& in = {}, int block = 64);
    // The same, first output only.
    std::vector<float> render(int frames, const std::vector<const float*>& in = {}, int block = 64);

    static constexpr float kUnwritten = 12345.0f;

private:
    int inputsPerInstance() const;
    int outputsPerInstance() const;

    const tshost::OpInfo* info_ = nullptr;
    std::vector<void*> instances_;
    std::vector<const float*> inPtrs_;
    std::vector<float*> outPtrs_;
    bool pairedCalls_ = true;
};

// An op as the runtime prepares a node: created, given `params` in order, then reset.
OpDriver preparedOp(const std::string& key, double sampleRate = 48000.0, const ParamList& params = {});

}  // namespace tstest
