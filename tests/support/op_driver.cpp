/*
 * Looks up an op's function table by key, creates its instances and passes every later call
 * through that table. Writes, resets and triggers go to all instances, while audio calls deal the
 * caller's pointers out instance by instance. Rendering cuts a run into blocks and feeds each
 * through the same call path. The driver owns the instances and destroys them with itself.
 */
#include "support/op_driver.h"

#include <algorithm>
#include <stdexcept>

namespace tstest {

const tshost::Registry& opLibrary() {
    // Built on first use and kept until exit, so the info pointers that drivers hold into it stay
    // valid.
    static const tshost::Registry library = [] {
        tshost::Registry r;
        tshost::ts_register_all(r);
        return r;
    }();
    return library;
}

OpDriver::OpDriver(const std::string& key, double sampleRate, int channels) : info_(opLibrary().find(key)) {
    if (info_ == nullptr) throw std::runtime_error("op not registered: " + key);
    const bool perChannel = info_->channelMode == static_cast<int>(tshost::ChannelMode::PerChannel);
    // Only a per-channel op on two channels gets a second instance; any other channel count gives
    // one.
    const int count = perChannel && channels == 2 ? 2 : 1;
    for (int i = 0; i < count; ++i) instances_.push_back(info_->k_create(sampleRate));
    // One spare null entry, so that an op without ports still gets a valid array.
    inPtrs_.assign(static_cast<std::size_t>(inputsPerInstance() * count + 1), nullptr);
    outPtrs_.assign(static_cast<std::size_t>(outputsPerInstance() * count + 1), nullptr);
}

OpDriver::~OpDriver() {
    // A moved-from driver has an empty list, so nothing is destroyed here twice.
    for (void* p : instances_) info_->k_destroy(p);
}

OpDriver::OpDriver(OpDriver&& other) noexcept
    : info_(other.info_),
      instances_(std::move(other.instances_)),
      inPtrs_(std::move(other.inPtrs_)),
      outPtrs_(std::move(other.outPtrs_)),
      pairedCalls_(other.pairedCalls_) {
    // Ownership has passed to the new driver; handles left here would be destroyed by both.
    other.instances_.clear();
}

OpDriver& OpDriver::setParam(const char* name, double value) {
    for (void* p : instances_) info_->k_setParam(p, name, value);
    return *this;
}

void OpDriver::setParamCh(const char* name, double value, int channel) {
    if (info_->channelMode == static_cast<int>(tshost::ChannelMode::PerChannel)) {
        // A channel without an instance is ignored, so with one instance a write to channel 1 does
        // nothing.
        if (channel >= 0 && channel < static_cast<int>(instances_.size()))
            info_->k_setParam(instances_[static_cast<std::size_t>(channel)], name, value);
    } else {
        info_->k_setParamCh(instances_[0], name, value, channel);
    }
}

void OpDriver::reset() {
    for (void* p : instances_) info_->k_reset(p);
}

void OpDriver::setSample(const float* left, const float* right, int64_t frames) {
    for (void* p : instances_) info_->k_setSample(p, left, right, frames);
}

void OpDriver::trigger() {
    for (void* p : instances_) info_->k_trigger(p);
}

void OpDriver::release() {
    for (void* p : instances_) info_->k_release(p);
}

// Asks the first instance only, which stands for the node because setParam writes all instances
// alike.
int OpDriver::latency() { return info_->k_latency(instances_[0]); }

int OpDriver::inputsPerInstance() const {
    // A stereo op with two input ports takes four pointers here, a per-channel or split-port op
    // two.
    const int perPort = info_->channelMode == static_cast<int>(tshost::ChannelMode::Stereo) ? 2 : 1;
    return static_cast<int>(info_->inPorts.size()) * perPort;
}

int OpDriver::outputsPerInstance() const {
    const int perPort = info_->channelMode == static_cast<int>(tshost::ChannelMode::Stereo) ? 2 : 1;
    return static_cast<int>(info_->outPorts.size()) * perPort;
}

int OpDriver::inputCount() const { return inputsPerInstance() * static_cast<int>(instances_.size()); }

void OpDriver::call(const std::vector<const float*>& in, const std::vector<float*>& out, int n) {
    // Clearing first keeps pointers from an earlier call from passing for connections when this
    // call's lists are shorter.
    std::fill(inPtrs_.begin(), inPtrs_.end(), nullptr);
    std::fill(outPtrs_.begin(), outPtrs_.end(), nullptr);
    // Entries beyond the layout are dropped, and the last slot always stays null.
    std::copy_n(in.begin(), std::min(in.size(), inPtrs_.size() - 1), inPtrs_.begin());
    std::copy_n(out.begin(), std::min(out.size(), outPtrs_.size() - 1), outPtrs_.begin());
    const int ins = inputsPerInstance(), outs = outputsPerInstance();
    if (pairedCalls_ && instances_.size() == 2 && info_->k_callPair) {
        // The pair call gets the whole lists, left instance's pointers first: with two inputs
        // each, the right instance's start at index 2.
        info_->k_callPair(instances_[0], instances_[1], inPtrs_.data(), outPtrs_.data(), n);
        return;
    }
    for (std::size_t i = 0; i < instances_.size(); ++i) {
        const int slot = static_cast<int>(i);
        // Each instance sees only its own share: with two inputs and one output, instance 1 starts
        // at input 2 and output 1.
        info_->k_call(instances_[i], inPtrs_.data() + slot * ins, outPtrs_.data() + slot * outs, n);
    }
}

std::vector<std::vector<float>> OpDriver::renderAll(int frames, const std::vector<const float*>& in, int block) {
    const std::size_t outputCount = static_cast<std::size_t>(outputsPerInstance()) * instances_.size();
    // Outputs are filled with the marker before any call, so samples an op skips can be told from
    // silence.
    std::vector<std::vector<float>> outs(outputCount, std::vector<float>(static_cast<std::size_t>(frames), kUnwritten));
    std::vector<const float*> inAt(in.size());
    std::vector<float*> outAt(outs.size());
    // `block` must be positive, or the offset never advances. The last block may be shorter: 100
    // frames in blocks of 64 run as 64, then 36.
    for (int offset = 0; offset < frames; offset += block) {
        const int n = std::min(block, frames - offset);
        // Null must stay null: with an offset added, an unconnected input would look connected.
        for (std::size_t i = 0; i < in.size(); ++i) inAt[i] = in[i] ? in[i] + offset : nullptr;
        for (std::size_t o = 0; o < outs.size(); ++o) outAt[o] = outs[o].data() + offset;
        call(inAt, outAt, n);
    }
    return outs;
}

std::vector<float> OpDriver::render(int frames, const std::vector<const float*>& in, int block) {
    // Needs an op with at least one output, since the first is taken unchecked.
    return renderAll(frames, in, block)[0];
}

OpDriver preparedOp(const std::string& key, double sampleRate, const ParamList& params) {
    // One channel by default, so even a per-channel op gets a single instance.
    OpDriver op(key, sampleRate);
    for (const auto& [name, value] : params) op.setParam(name, value);
    op.reset();
    return op;
}

}  // namespace tstest
