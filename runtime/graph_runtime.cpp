/*
 * Runs a document's node graph as a flat list of kernel calls over a pool of two-channel float
 * buffers. Preparing checks the buffer plans, creates the op instances, allocates the buffers and
 * resolves the pointers, so that rendering only fills the input terminals, walks the list in node
 * order and sums the output. Parameter values live in ramps that other threads retarget through
 * atomics, while pitch and MIDI values from other threads wait in a queue; the rendering thread
 * picks both up at the start of a block and, while something glides, again at every chunk. The
 * setters do nothing until a prepare has succeeded.
 */
#include "runtime/graph_runtime.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "runtime/audio_thread.h"

namespace tshost {

namespace {

// The restrict qualifiers promise the compiler that the two arrays do not overlap, which lets it
// vectorize the loop.
void addInto(float* __restrict dst, const float* __restrict src, int n) {
    for (int i = 0; i < n; ++i) dst[i] += src[i];
}

// Clears dst first, so dst must not be among the sources; prepare gives each summed port a scratch
// buffer of its own for this.
void sumInto(float* dst, const std::vector<const float*>& sources, int n) {
    std::fill_n(dst, n, 0.0f);
    for (const float* src : sources) addInto(dst, src, n);
}

// Only split-port ops use the result. Buffers have two channels, so ports of such an op that are
// not called "l" or "r" must sit at position 0 or 1.
int portChannel(const std::string& name, int position) {
    if (name == "l") return 0;
    if (name == "r") return 1;
    return position;
}

// Strictly less, because the terminator needs a place too. Callers check this before copyName,
// since a shortened name could match a different parameter.
bool fitsName(const char* name) { return std::strlen(name) < GraphRuntime::kMaxParamName; }

void copyName(char (&dst)[GraphRuntime::kMaxParamName], const char* src) {
    std::strncpy(dst, src, GraphRuntime::kMaxParamName - 1);
    dst[GraphRuntime::kMaxParamName - 1] = '\0';
}

// A ramp rests once it has written its target; a non-finite target is written
// once and then rests too, so one NaN cannot keep the graph chunked.
bool rampMoving(const ParamRamp& r, double target) {
    return r.unwritten || !(r.current == target || (std::isnan(r.current) && std::isnan(target)));
}

// No channel has a ramp of its own.
constexpr std::array<int, 2> kNoChannelRamps{-1, -1};

}  // namespace

GraphRuntime::GraphRuntime() { ts_register_all(registry); }

GraphRuntime::~GraphRuntime() { releaseInstances(); }

// ---------------------------------------------------------------- prepare

void GraphRuntime::releaseInstances() {
    // Destroys the instances and then drops what refers to them: calls, ramps and node indices. It
    // must not overlap a render, which walks the same lists. prepare runs it first and again on
    // each refusal, so a refused document leaves ready false.
    for (auto& node : prepared) {
        for (int slot = 0; slot < node.instanceCount; ++slot) {
            if (node.instances[slot]) {
                node.info->k_destroy(node.instances[slot]);
                node.instances[slot] = nullptr;
            }
        }
    }
    prepared.clear();
    calls_.clear();
    ramps_.clear();
    triggerNodes.clear();
    releaseNodes.clear();
    // The targets themselves belong to the document and stay; -1 makes setPitchOrMidi pass over
    // them until prepare has looked their nodes up again.
    for (auto& target : pitchTargets) target.nodeIndex = -1;
    for (auto& src : midiSources) src.nodeIndex = -1;
    pending_.clear();
    rampsSettled_ = true;
    targetsChanged_.store(false, std::memory_order_relaxed);
    ready = false;
}

// buildCalls turns these indices into pointers without another check, so a bad one has to be
// refused here, before any instance or buffer exists. With numBuffers at 8 the valid indices are 0
// to 7.
bool GraphRuntime::validateBufferIndices(std::string& error) const {
    auto outside = [this](int idx) { return idx < 0 || idx >= numBuffers; };
    auto pool = [this] { return " outside the pool of " + std::to_string(numBuffers) + " buffers"; };

    for (std::size_t i = 0; i < prepared.size(); ++i) {
        const NodeRT& rt = prepared[i];
        const OpInfo& info = *rt.info;
        for (std::size_t p = 0; p < rt.inputs.size(); ++p) {
            const PortPlan& plan = rt.inputs[p];
            // For a summed port the sources are checked and not its own bufferIdx, which is a
            // scratch buffer that prepare placed beyond the pool on purpose.
            std::vector<int> used = plan.kind == kSummed ? plan.sources : std::vector<int>{};
            if (plan.kind == kOneBuffer) used.push_back(plan.bufferIdx);
            for (int idx : used) {
                if (outside(idx)) {
                    error = "node " + rt.id + " input port " + info.inPorts[p] + " reads buffer " +
                            std::to_string(idx) + pool();
                    return false;
                }
            }
        }
        for (std::size_t p = 0; p < rt.outputs.size(); ++p) {
            if (outside(rt.outputs[p].bufferIdx)) {
                error = "node " + rt.id + " output port " + info.outPorts[p] + " writes buffer " +
                        std::to_string(rt.outputs[p].bufferIdx) + pool();
                return false;
            }
        }
    }
    auto checkTerminal = [&](const char* kind, std::size_t index, int idx) {
        if (!outside(idx)) return true;
        error = std::string(kind) + " terminal " + std::to_string(index) + " uses buffer " +
                std::to_string(idx) + pool();
        return false;
    };
    for (std::size_t t = 0; t < inputTerminals.size(); ++t)
        if (!checkTerminal("input", t, inputTerminals[t])) return false;
    for (std::size_t t = 0; t < sidechainTerminals.size(); ++t)
        if (!checkTerminal("sidechain", t, sidechainTerminals[t])) return false;
    for (std::size_t t = 0; t < outputTerminals.size(); ++t)
        for (int idx : outputTerminals[t])
            if (!checkTerminal("output", t, idx)) return false;
    for (const auto& tap : meterTaps) {
        if (outside(tap->bufferIdx)) {
            error = "meter tap " + tap->key + " reads buffer " + std::to_string(tap->bufferIdx) + pool();
            return false;
        }
    }
    return true;
}

// Returns the first match, or -1. prepared is filled in the order of nodes, so the index fits both
// lists.
int GraphRuntime::findPrepared(const std::string& id) const {
    for (std::size_t i = 0; i < prepared.size(); ++i)
        if (prepared[i].id == id) return static_cast<int>(i);
    return -1;
}

bool GraphRuntime::prepare(double rate, int maxBlockSize, std::string& error) {
    releaseInstances();
    if (!(std::isfinite(rate) && rate > 0.0)) {
        error = "sample rate " + std::to_string(rate) + " is not a finite positive number";
        return false;
    }
    if (maxBlockSize < 0) {
        error = "maximum block size " + std::to_string(maxBlockSize) + " is negative";
        return false;
    }
    maxBlock = maxBlockSize;
    sampleRate = rate;
    // Scratch buffers for summed ports follow the document's pool: with 8 pool buffers and two
    // summed ports they get 8 and 9, and 10 buffers are allocated.
    int nextScratch = numBuffers;

    // Plans first, so a refused document creates no instance.
    for (const PNode& node : nodes) {
        const OpInfo* info = registry.find(node.op);
        if (!info) {
            error = "no kernel registered for op '" + node.op + "'";
            releaseInstances();
            return false;
        }
        NodeRT rt;
        rt.id = node.id;
        rt.op = node.op;
        rt.info = info;
        for (std::size_t i = 0; i < info->inPorts.size(); ++i) {
            const std::string& name = info->inPorts[i];
            PortPlan plan;
            plan.channel = portChannel(name, static_cast<int>(i));
            // A single source is read in place, without a copy; two or more are added into a
            // scratch buffer first. A port with no entry, or with an empty source list, keeps the
            // plan's default kind.
            auto entry = std::find_if(node.inputs.begin(), node.inputs.end(),
                                      [&](const PIn& in) { return in.port == name; });
            if (entry != node.inputs.end() && entry->sources.size() == 1) {
                plan.kind = kOneBuffer;
                plan.bufferIdx = entry->sources.front();
            } else if (entry != node.inputs.end() && entry->sources.size() > 1) {
                plan.kind = kSummed;
                plan.bufferIdx = nextScratch++;
                plan.sources = entry->sources;
            }
            rt.inputs.push_back(std::move(plan));
        }
        for (std::size_t j = 0; j < info->outPorts.size(); ++j) {
            const std::string& name = info->outPorts[j];
            auto entry = std::find_if(node.outputs.begin(), node.outputs.end(),
                                      [&](const POut& out) { return out.port == name; });
            // An input may be left open, but an output must have a buffer, because buildCalls
            // takes a pointer for every output port.
            if (entry == node.outputs.end()) {
                error = "node " + node.id + " missing output port " + name;
                releaseInstances();
                return false;
            }
            PortPlan plan;
            plan.kind = kOneBuffer;
            plan.bufferIdx = entry->bufferIdx;
            plan.channel = portChannel(name, static_cast<int>(j));
            rt.outputs.push_back(std::move(plan));
        }
        rt.instanceCount = info->channelMode == static_cast<int>(ChannelMode::PerChannel) ? 2 : 1;
        prepared.push_back(std::move(rt));
    }
    if (!validateBufferIndices(error)) {
        releaseInstances();
        return false;
    }
    // Nothing below refuses the document any more, so instances are created only for a graph that
    // will run.
    for (auto& rt : prepared)
        for (int slot = 0; slot < rt.instanceCount; ++slot) rt.instances[slot] = rt.info->k_create(rate);

    // The calls keep raw pointers into these vectors, so buildCalls has to come after this line,
    // and the buffers must not be resized while the calls exist.
    buffers.assign(nextScratch, {std::vector<float>(maxBlock, 0.0f), std::vector<float>(maxBlock, 0.0f)});
    buildCalls();

    // An upper bound for the ramps the document needs, since a repeated name shares one ramp and
    // an overlong name gets none. With 40 values and room for 16 more from the audio thread, 56
    // are set aside; restRamp relies on that room and does not test for a full list.
    std::size_t documentParams = 0;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        for (const auto& [name, value] : nodes[i].params) {
            for (int slot = 0; slot < prepared[i].instanceCount; ++slot)
                prepared[i].info->k_setParam(prepared[i].instances[slot], name.c_str(), value);
            ++documentParams;
        }
    }
    // At rest: later writes of the document's values glide from them.
    ramps_.reset(static_cast<int>(documentParams) + audioRampRoom_.load(std::memory_order_relaxed));
    for (std::size_t i = 0; i < prepared.size(); ++i)
        for (const auto& [name, value] : nodes[i].params)
            if (fitsName(name.c_str())) restRamp(static_cast<int>(i), name.c_str(), value);

    // Ids that match no node are skipped here, while pitch targets and MIDI sources keep -1 for
    // them.
    for (const auto& id : triggerNodeIds)
        if (int idx = findPrepared(id); idx >= 0) triggerNodes.push_back(idx);
    for (const auto& id : releaseNodeIds)
        if (int idx = findPrepared(id); idx >= 0) releaseNodes.push_back(idx);
    for (auto& target : pitchTargets) target.nodeIndex = findPrepared(target.nodeId);
    for (auto& src : midiSources) src.nodeIndex = findPrepared(src.nodeId);

    ready = true;
    // Resetting after the document's values are written makes the ops start on those values
    // instead of gliding towards them. The latency is asked for later still, because a size among
    // the values can change it.
    for (auto& rt : prepared)
        for (int slot = 0; slot < rt.instanceCount; ++slot) rt.info->k_reset(rt.instances[slot]);
    retired.clear();  // the instances that could read them are gone
    rebindSamples();
    computeLatency();
    return true;
}

// Finds the longest delay along any path by carrying a latency per buffer through the nodes in
// order. If A delays by 64 and feeds B, which delays by 32 and also reads a dry buffer, B's input
// counts max(64, 0) and its output 96. A buffer read before the node that writes it counts as 0.
void GraphRuntime::computeLatency() {
    std::vector<int> bufferLatency(buffers.size(), 0);
    auto latencyOf = [&](int idx) { return (idx >= 0 && idx < static_cast<int>(bufferLatency.size())) ? bufferLatency[idx] : 0; };
    latency = 0;
    for (auto& rt : prepared) {
        int in = 0;
        for (const auto& plan : rt.inputs) {
            if (plan.kind == kOneBuffer) in = std::max(in, latencyOf(plan.bufferIdx));
            if (plan.kind == kSummed)
                for (int src : plan.sources) in = std::max(in, latencyOf(src));
        }
        // The first instance speaks for both channels, and a negative answer counts as no delay.
        int own = std::max(0, rt.info->k_latency(rt.instances[0])) + in;
        for (const auto& plan : rt.outputs)
            if (plan.bufferIdx >= 0) bufferLatency[plan.bufferIdx] = std::max(bufferLatency[plan.bufferIdx], own);
        latency = std::max(latency, own);
    }
    // With output terminals, only what reaches one of them counts, so a slow node feeding nothing
    // but a meter does not add latency. Without them the longest delay of any node stands.
    if (!outputTerminals.empty()) {
        latency = 0;
        for (const auto& sources : outputTerminals)
            for (int src : sources) latency = std::max(latency, latencyOf(src));
    }
}

// ---------------------------------------------------------------- process

void GraphRuntime::process(const float* inL, const float* inR, float* outL, float* outR, int n,
                           const float* scL, const float* scR) {
    // A refused block still leaves silence in whatever output arrays were given, so the caller
    // does not play stale samples.
    if (!accepts(n)) {
        if (n > 0) {
            if (outL) std::fill_n(outL, n, 0.0f);
            if (outR) std::fill_n(outR, n, 0.0f);
        }
        return;
    }
    AudioThreadScope audioThread;
    ScopedFlushDenormals noDenormals;
    blockCount.fetch_add(1, std::memory_order_acq_rel);
    BlockFinished finished{blocksFinished_};
    if (settledThroughBlock())
        processChunk(inL, inR, outL, outR, n, scL, scR);
    else
        processRamped(inL, inR, outL, outR, n, scL, scR);
}

// Returns true when the whole block can be rendered in one piece. The flag is read relaxed first,
// so the costlier exchange happens only when it is set. It is cleared before the ramps are
// scanned: a target stored during the scan raises it again and is seen in the next block at the
// latest.
bool GraphRuntime::settledThroughBlock() {
    drainPendingWrites();
    // The ramp list is scanned only when a ramp moved last block or a target
    // changed since; new sizes are in place from the block's first sample, and
    // only a glide chunks the block.
    const bool targetsChanged = targetsChanged_.load(std::memory_order_relaxed) &&
                                targetsChanged_.exchange(false, std::memory_order_acquire);
    if ((rampsSettled_ && !targetsChanged) || !takeSizes()) {
        rampsSettled_ = true;
        return true;
    }
    return false;
}

void GraphRuntime::processRamped(const float* inL, const float* inR, float* outL, float* outR, int n,
                                 const float* scL, const float* scR) {
    // A missing input has to stay null, because null plus an offset would pass the later checks
    // for a present channel.
    auto at = [](const float* p, int offset) { return p ? p + offset : nullptr; };
    // Parameters move once per chunk, so the chunk length sets how fine a glide is. The last chunk
    // takes what is left: if kChunk were 32, a block of 100 would run as 32, 32, 32 and 4.
    for (int offset = 0; offset < n; offset += kChunk) {
        int m = std::min(kChunk, n - offset);
        // The first chunk needs no drain, since settledThroughBlock has just done it.
        if (offset > 0) drainPendingWrites();
        // The value left by the last chunk tells the next block whether it must look at the ramps
        // again.
        rampsSettled_ = !advanceRamps(m);
        processChunk(at(inL, offset), at(inR, offset), outL + offset, outR + offset, m, at(scL, offset),
                     at(scR, offset));
    }
}

void GraphRuntime::processChunk(const float* inL, const float* inR, float* outL, float* outR, int n,
                                const float* scL, const float* scR) {
    fillTerminals(inL, inR, n, scL, scR);
    for (auto& call : calls_) {
        // Summing happens right before the call that reads it, because the sources may have been
        // written by earlier calls in this same chunk.
        sumInputs(call, n);
        runCall(call, n);
    }
    finishChunk(outL, outR, n);
}

void GraphRuntime::sumInputs(KernelCall& call, int n) {
    for (auto& sum : call.sums) sumInto(sum.dst, sum.sources, n);
}

void GraphRuntime::runCall(KernelCall& call, int n) {
    if (call.pairCall)
        call.pairCall(call.instance, call.right, call.in.data(), call.out.data(), n);
    else
        call.call(call.instance, call.in.data(), call.out.data(), n);
}

// Renders two runtimes in step, so that an op with a quad kernel computes left and right of both
// in one call. The result goes to separate outputs, and neither gets a sidechain. When the call
// lists differ, or either runtime refuses the length, each is processed alone.
void GraphRuntime::processTogether(GraphRuntime& a, const Span& spanA, GraphRuntime& b, const Span& spanB, int n) {
    if (!a.accepts(n) || !b.accepts(n) || !a.callsMatch(b)) {
        a.process(spanA.inL, spanA.inR, spanA.outL, spanA.outR, n);
        b.process(spanB.inL, spanB.inR, spanB.outL, spanB.outR, n);
        return;
    }
    AudioThreadScope audioThread;
    ScopedFlushDenormals noDenormals;
    a.blockCount.fetch_add(1, std::memory_order_acq_rel);
    b.blockCount.fetch_add(1, std::memory_order_acq_rel);
    BlockFinished finishedA{a.blocksFinished_}, finishedB{b.blocksFinished_};
    // Both are evaluated up front, not joined with &&, because each must take in its own writes
    // even when the other is gliding. That work is then done for this block, which is why the
    // fallback below goes straight to the chunk functions and not through process.
    const bool wholeA = a.settledThroughBlock(), wholeB = b.settledThroughBlock();
    if (!wholeA || !wholeB) {
        const auto apart = [n](GraphRuntime& rt, const Span& span, bool whole) {
            if (whole)
                rt.processChunk(span.inL, span.inR, span.outL, span.outR, n, nullptr, nullptr);
            else
                rt.processRamped(span.inL, span.inR, span.outL, span.outR, n, nullptr, nullptr);
        };
        apart(a, spanA, wholeA);
        apart(b, spanB, wholeB);
        return;
    }
    a.fillTerminals(spanA.inL, spanA.inR, n, nullptr, nullptr);
    b.fillTerminals(spanB.inL, spanB.inR, n, nullptr, nullptr);
    constexpr std::size_t kMaxPointers = 32;
    for (std::size_t i = 0; i < a.calls_.size(); ++i) {
        KernelCall& x = a.calls_[i];
        KernelCall& y = b.calls_[i];
        sumInputs(x, n);
        sumInputs(y, n);
        // The merged pointer lists live on the stack, so an op with more ports than fit is run as
        // two separate calls. An op with two input ports has 4 input pointers per runtime and 8
        // together.
        if (x.quadCall && x.in.size() + y.in.size() <= kMaxPointers && x.out.size() + y.out.size() <= kMaxPointers) {
            void* instances[4] = {x.instance, x.right, y.instance, y.right};
            const float* in[kMaxPointers];
            float* out[kMaxPointers];
            // The inner copy runs first and returns where it stopped, so y's pointers follow x's:
            // x left, x right, y left, y right, the same order as the instances.
            std::copy(y.in.begin(), y.in.end(), std::copy(x.in.begin(), x.in.end(), in));
            std::copy(y.out.begin(), y.out.end(), std::copy(x.out.begin(), x.out.end(), out));
            x.quadCall(instances, in, out, n);
            continue;
        }
        runCall(x, n);
        runCall(y, n);
    }
    a.finishChunk(spanA.outL, spanA.outR, n);
    b.finishChunk(spanB.outL, spanB.outR, n);
}

// Equal kernels and pointer counts are enough, since instances, values and sums may differ between
// the two. Comparing the quad kernels matters because processTogether uses the first runtime's for
// both.
bool GraphRuntime::callsMatch(const GraphRuntime& other) const {
    if (calls_.size() != other.calls_.size()) return false;
    for (std::size_t i = 0; i < calls_.size(); ++i) {
        const KernelCall& x = calls_[i];
        const KernelCall& y = other.calls_[i];
        if (x.call != y.call || x.pairCall != y.pairCall || x.quadCall != y.quadCall ||
            x.in.size() != y.in.size() || x.out.size() != y.out.size())
            return false;
    }
    return true;
}

void GraphRuntime::fillTerminals(const float* inL, const float* inR, int n, const float* scL, const float* scR) {
    for (std::size_t t = 0; t < inputTerminals.size(); ++t) {
        auto& buf = buffers[inputTerminals[t]];
        // Only the first terminal carries the input, and only when both channels are there. The
        // rest are zeroed in every chunk, because a buffer still holds its samples from the chunk
        // before.
        if (t == 0 && inL && inR) {
            std::copy_n(inL, n, buf[0].data());
            std::copy_n(inR, n, buf[1].data());
        } else {
            std::fill_n(buf[0].data(), n, 0.0f);
            std::fill_n(buf[1].data(), n, 0.0f);
        }
    }
    for (int idx : sidechainTerminals) {
        auto& buf = buffers[idx];
        if (scL && scR) {
            std::copy_n(scL, n, buf[0].data());
            std::copy_n(scR, n, buf[1].data());
        } else {
            std::fill_n(buf[0].data(), n, 0.0f);
            std::fill_n(buf[1].data(), n, 0.0f);
        }
    }
}

// Only the first output terminal is rendered. The sources are graph buffers,
// never the caller's arrays, so outputs may alias the inputs (in-place use).
void GraphRuntime::finishChunk(float* outL, float* outR, int n) {
    // The outputs are cleared only now, after the input was copied and the graph has run, which is
    // what makes in-place use work. A source listed twice is added twice. At least one output
    // terminal must exist.
    std::fill_n(outL, n, 0.0f);
    std::fill_n(outR, n, 0.0f);
    for (int src : outputTerminals.front()) {
        addInto(outL, buffers[src][0].data(), n);
        addInto(outR, buffers[src][1].data(), n);
    }
    measureTaps(n);
}

// Turns plans into argument lists with finished pointers, so that rendering looks up no index for
// a kernel call. The order depends on the channel mode: for ports a and b, a stereo op gets aL,
// aR, bL, bR, and a paired per-channel op gets aL, bL, aR, bR.
void GraphRuntime::buildCalls() {
    calls_.clear();
    auto channelOf = [this](int buffer, int channel) { return buffers[buffer][channel].data(); };
    auto addInput = [&](KernelCall& call, const PortPlan& plan, int channel) {
        // The open port still takes its place in the list, as a null pointer, so the ports after
        // it keep their positions.
        if (plan.kind == kUnconnected) {
            call.in.push_back(nullptr);
            return;
        }
        // One sum is made per channel the op reads, and the op is given the scratch buffer as if
        // it were an ordinary single source.
        if (plan.kind == kSummed) {
            SummedInput sum{channelOf(plan.bufferIdx, channel), {}};
            for (int src : plan.sources) sum.sources.push_back(channelOf(src, channel));
            call.sums.push_back(std::move(sum));
        }
        call.in.push_back(channelOf(plan.bufferIdx, channel));
    };
    for (auto& node : prepared) {
        const auto mode = static_cast<ChannelMode>(node.info->channelMode);
        // Both instances of a per-channel op in one call when the op renders
        // them together: the left's pointers, then the right's.
        if (mode == ChannelMode::PerChannel && node.instanceCount == 2 && node.info->k_callPair) {
            KernelCall call{node.info->k_call,     node.instances[0], {}, {}, {}, node.info->k_callPair,
                            node.instances[1], node.info->k_callQuad};
            for (int slot = 0; slot < 2; ++slot)
                for (const auto& plan : node.inputs) addInput(call, plan, slot);
            for (int slot = 0; slot < 2; ++slot)
                for (const auto& plan : node.outputs) call.out.push_back(channelOf(plan.bufferIdx, slot));
            calls_.push_back(std::move(call));
            continue;
        }
        // A per-channel op without a pair kernel becomes two calls, one for each side; the other
        // modes have one instance and one call.
        for (int slot = 0; slot < node.instanceCount; ++slot) {
            KernelCall call{node.info->k_call, node.instances[slot], {}, {}, {}};
            for (const auto& plan : node.inputs) {
                switch (mode) {
                    case ChannelMode::PerChannel: addInput(call, plan, slot); break;
                    case ChannelMode::Stereo:
                        addInput(call, plan, 0);
                        addInput(call, plan, 1);
                        break;
                    case ChannelMode::SplitPorts: addInput(call, plan, plan.channel); break;
                }
            }
            for (const auto& plan : node.outputs) {
                switch (mode) {
                    case ChannelMode::PerChannel: call.out.push_back(channelOf(plan.bufferIdx, slot)); break;
                    case ChannelMode::Stereo:
                        call.out.push_back(channelOf(plan.bufferIdx, 0));
                        call.out.push_back(channelOf(plan.bufferIdx, 1));
                        break;
                    case ChannelMode::SplitPorts: call.out.push_back(channelOf(plan.bufferIdx, plan.channel)); break;
                }
            }
            calls_.push_back(std::move(call));
        }
    }
}

// ---------------------------------------------------------------- parameters

void GraphRuntime::writeToAllInstances(NodeRT& node, const char* param, double value) {
    for (int slot = 0; slot < node.instanceCount; ++slot) node.info->k_setParam(node.instances[slot], param, value);
}

// A negative channel means every channel. For a per-channel op the channel picks the instance, and
// one beyond the instances is ignored; other ops have a single instance and sort the channel out
// themselves.
void GraphRuntime::applyParam(NodeRT& node, const char* param, double value, int channel) {
    if (node.info->channelMode == static_cast<int>(ChannelMode::PerChannel)) {
        if (channel < 0)
            writeToAllInstances(node, param, value);
        else if (channel < node.instanceCount)
            node.info->k_setParam(node.instances[channel], param, value);
    } else if (channel < 0) {
        node.info->k_setParam(node.instances[0], param, value);
    } else {
        node.info->k_setParamCh(node.instances[0], param, value, channel);
    }
}

// Looks in the document's nodes and not in the prepared ones, so the answer is available before
// prepare too.
bool GraphRuntime::keepsOnce(const std::string& nodeId, const std::string& param) const {
    const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const PNode& n) { return n.id == nodeId; });
    const OpInfo* info = node == nodes.end() ? nullptr : registry.find(node->op);
    return info && info->keepsOnce(param.c_str());
}

// Brings writes with the same effect to one channel number, so that they share a ramp: on a stereo
// op channel 3 becomes 1, and a parameter the op keeps once becomes -1 whatever channel was asked
// for.
int GraphRuntime::channelOf(const NodeRT& node, const char* param, int channel) const {
    if (channel < 0 || node.info->keepsOnce(param)) return -1;
    if (node.info->channelMode == static_cast<int>(ChannelMode::PerChannel)) return channel;
    // The op's setParamCh sets the right channel for any channel but 0.
    return channel == 0 ? 0 : 1;
}

// A value for every channel must not play over a channel that has a ramp of its own. With
// channelRamps {5, -1} the left is left to ramp 5 and only channel 1 is written here.
void GraphRuntime::writeValue(int node, const char* param, double value, int channel,
                              const std::array<int, 2>& channelRamps) {
    NodeRT& rt = prepared[static_cast<std::size_t>(node)];
    if (channel >= 0 || (channelRamps[0] < 0 && channelRamps[1] < 0)) {
        applyParam(rt, param, value, channel);
        return;
    }
    for (int c = 0; c < 2; ++c)
        if (channelRamps[static_cast<std::size_t>(c)] < 0) applyParam(rt, param, value, c);
}

// The acquire loads pair with the release store in appendRamp: whoever sees a channel ramp's index
// here also sees that ramp filled in.
void GraphRuntime::writeRamp(ParamRamp& ramp, double value) {
    writeValue(ramp.node, ramp.name, value, ramp.channel,
               {ramp.channelRamps[0].load(std::memory_order_acquire),
                ramp.channelRamps[1].load(std::memory_order_acquire)});
}

std::array<int, 2> GraphRuntime::channelRampsOf(int node, const char* param, int channel) const {
    if (channel >= 0) return kNoChannelRamps;
    return {findRamp(node, param, 0), findRamp(node, param, 1)};
}

int GraphRuntime::findRamp(int node, const char* param, int channel) const { return ramps_.find(node, param, channel); }

// Any thread may call this; the op itself is written later by the rendering thread. A target for
// every channel is passed on to the channels with their own ramps. The flag goes up last, so a
// render that sees it also sees the targets stored before it.
void GraphRuntime::retarget(ParamRamp& ramp, double value) {
    ramp.target.store(value, std::memory_order_release);
    if (ramp.channel < 0)
        for (const std::atomic<int>& own : ramp.channelRamps)
            if (const int i = own.load(std::memory_order_acquire); i >= 0)
                ramps_[i].target.store(value, std::memory_order_release);
    targetsChanged_.store(true, std::memory_order_release);
}

// Fills in the free slot and then publishes it. Readers search without the append lock, so the
// ramp must be complete before publish makes it findable. Appends must come one at a time: addRamp
// holds the lock for that.
void GraphRuntime::appendRamp(ParamRamp& r, int node, const char* param, int channel, double value, bool written) {
    r.node = node;
    r.channel = channel;
    copyName(r.name, param);
    const OpInfo& info = *prepared[static_cast<std::size_t>(node)].info;
    // Passing through the values in between makes no sense for a choice, and for a memory size it
    // would resize at every chunk, so these go to their target in one step.
    r.jumps = info.sizesMemory(param) || info.selects(param);
    r.current = value;
    r.target.store(value, std::memory_order_relaxed);
    // Here current already equals the target, so without this mark the ramp would look at rest and
    // the op would miss a value that another thread stored.
    r.unwritten = !written;
    const std::array<int, 2> own = channelRampsOf(node, param, channel);
    for (std::size_t c = 0; c < own.size(); ++c) r.channelRamps[c].store(own[c], std::memory_order_relaxed);
    // The size before publishing is the new ramp's index.
    const int index = ramps_.size();
    ramps_.publish();
    // From here on this ramp carries its channel: the every-channel ramp leaves it.
    if (channel == 0 || channel == 1)
        if (const int all = findRamp(node, param, -1); all >= 0)
            ramps_[all].channelRamps[static_cast<std::size_t>(channel)].store(index, std::memory_order_release);
    if (!written) targetsChanged_.store(true, std::memory_order_release);
}

void GraphRuntime::restRamp(int node, const char* param, double value) {
    // A name the document lists twice holds its last value.
    if (const int ramp = findRamp(node, param, -1); ramp >= 0) {
        ramps_[ramp].current = value;
        ramps_[ramp].target.store(value, std::memory_order_relaxed);
        return;
    }
    appendRamp(*ramps_.next(), node, param, -1, value, true);
}

// Returns false only on the audio thread, when the lock is taken or the room is used up, because
// it can neither wait nor allocate there. Other threads make room and loop until the ramp is in.
bool GraphRuntime::addRamp(int node, const char* param, int channel, double value) {
    const bool onAudioThread = AudioThreadScope::active();
    for (;;) {
        // Room is made outside the append lock, which the audio thread only tries.
        if (!onAudioThread) ramps_.reserve(1 + audioRampRoom_.load(std::memory_order_relaxed));
        std::unique_lock<SpinLock> append(rampAppendLock_, std::defer_lock);
        if (!onAudioThread)
            append.lock();
        else if (!lockForAudio(append))
            return false;
        // Another thread may have appended the same triple since the caller looked.
        if (const int ramp = findRamp(node, param, channel); ramp >= 0) {
            retarget(ramps_[ramp], value);
            return true;
        }
        if (ParamRamp* r = ramps_.next()) {
            appendRamp(*r, node, param, channel, value, onAudioThread);
            return true;
        }
        // The audio thread used the room meanwhile: another thread makes more and tries again.
        if (onAudioThread) return false;
    }
}

// The amount is remembered as well as reserved, so a later prepare sets aside the same room on top
// of the document's own values.
void GraphRuntime::reserveRamps(int appends) {
    audioRampRoom_.store(std::max(appends, kAudioRampRoom), std::memory_order_relaxed);
    ramps_.reserve(audioRampRoom_.load(std::memory_order_relaxed));
}

void GraphRuntime::queueWrite(const PendingWrite& write) {
    // Several threads may queue values; the lock lets them push one after another.
    std::lock_guard<SpinLock> producer(producerLock_);
    // A full queue means the audio thread has not run for 256 new writes. This
    // thread does not stall for it: the caller is asked for a new engine,
    // built with every value in place.
    if (!pending_.push(write)) MemoryRequests::raise();
}

// Applies the writes in the order they came, so the last one for a source wins, and reports
// whether there were any.
bool GraphRuntime::drainPendingWrites() {
    PendingWrite w;
    bool any = false;
    while (pending_.pop(w)) {
        any = true;
        setPitchOrMidi(w.kind, w.name, w.value);
    }
    return any;
}

void GraphRuntime::setParam(const char* nodeId, const char* param, double value, int channel) {
    if (!ready || !nodeId || !param) return;
    int node = findPrepared(nodeId);
    if (node < 0) return;
    channel = channelOf(prepared[node], param, channel);
    const bool onAudioThread = AudioThreadScope::active();
    if (!fitsName(param)) {
        // A name too long for a ramp can only be written directly, which is allowed where no other
        // thread is rendering this graph; from other threads the write is dropped.
        if (onAudioThread || BuildScope::active()) applyParam(prepared[node], param, value, channel);
        return;
    }
    // The usual case: the ramp exists, so only its target moves, without a lock, and the value
    // glides there in the coming blocks.
    if (const int ramp = findRamp(node, param, channel); ramp >= 0) {
        retarget(ramps_[ramp], value);
        return;
    }
    // A write to every channel reaches a channel that has a ramp of its own
    // through that ramp, so it glides there from where that channel is.
    const std::array<int, 2> own = channelRampsOf(node, param, channel);
    for (const int ramp : own)
        if (ramp >= 0) retarget(ramps_[ramp], value);
    // The audio thread's first write plays at once; any other thread's waits
    // in its new ramp for the next block.
    if (onAudioThread) writeValue(node, param, value, channel, own);
    // Without its ramp a later write on another channel could be played over
    // by this one: a new engine holds it in a ramp.
    if (!addRamp(node, param, channel, value)) MemoryRequests::raise();
}

// Runs once at the start of a block. Jumping and not yet written values go to the ops in full; an
// ordinary glide is left alone and only reported, which is what makes the caller split the block
// into chunks.
bool GraphRuntime::takeSizes() {
    bool gliding = false;
    ramps_.forEach([&](ParamRamp& r) {
        const double target = r.target.load(std::memory_order_acquire);
        if (!rampMoving(r, target)) return;
        if (!r.jumps && !r.unwritten) {
            gliding = true;
            return;
        }
        r.current = target;
        r.unwritten = false;
        writeRamp(r, target);
    });
    return gliding;
}

bool GraphRuntime::advanceRamps(int n) {
    if (sampleRate <= 0.0) return false;
    // The share of the distance that remains after n samples. When n covers exactly kRampSeconds
    // this is exp(-1), about 0.368, so a glide from 0 to 1 stands at 0.632. Two steps of n/2
    // multiply to the same factor, so the curve does not depend on how the block was cut.
    const double d = std::exp(n / (sampleRate * -kRampSeconds));
    bool stillMoving = false;
    ramps_.forEach([&](ParamRamp& r) {
        const double target = r.target.load(std::memory_order_acquire);
        if (!rampMoving(r, target)) return;
        // Arithmetic with an infinite or NaN value would not arrive anywhere, so such a value is
        // taken over at once.
        if (r.jumps || r.unwritten || !std::isfinite(target) || !std::isfinite(r.current)) {
            r.current = target;
        } else {
            r.current += (target - r.current) * (1.0 - d);
            // An exponential approach has no end of its own, so it snaps when close: within 2e-6
            // for a target of 1 and 1e-6 for 0. The added 1 is what keeps the margin above zero
            // for a target of 0.
            if (std::fabs(target - r.current) <= (std::fabs(target) + 1.0) * 1e-6) r.current = target;
        }
        r.unwritten = false;
        writeRamp(r, r.current);
        stillMoving = stillMoving || rampMoving(r, target);
    });
    return stillMoving;
}

// ---------------------------------------------------------------- note hooks

void GraphRuntime::reset() {
    // Clears the signal in the buffers and the ops' state. Ramps and queued writes stay, so
    // parameter values survive.
    if (!ready) return;
    for (auto& buf : buffers) {
        std::fill(buf[0].begin(), buf[0].end(), 0.0f);
        std::fill(buf[1].begin(), buf[1].end(), 0.0f);
    }
    for (auto& rt : prepared)
        for (int slot = 0; slot < rt.instanceCount; ++slot) rt.info->k_reset(rt.instances[slot]);
}

// Puts pending values in place without a glide, meant for the time before the first block. Unlike
// a rendered block it moves every ramp straight to its target.
void GraphRuntime::settleParams() {
    if (!ready) return;
    bool written = drainPendingWrites();
    ramps_.forEach([&](ParamRamp& r) {
        const double target = r.target.load(std::memory_order_acquire);
        if (!rampMoving(r, target)) return;
        r.current = target;
        r.unwritten = false;
        writeRamp(r, target);
        written = true;
    });
    targetsChanged_.store(false, std::memory_order_release);
    rampsSettled_ = true;
    // Without a new value the reset and the latency pass would change nothing.
    if (!written) return;
    // Nothing rendered since prepare, so the reset clears no signal; it only
    // moves the ops' glides onto the values just written. A size written here
    // may change what an op delays by.
    reset();
    computeLatency();
}

// Both instances of a per-channel op are triggered together, so left and right start on the same
// sample.
void GraphRuntime::triggerNote() {
    if (!ready) return;
    for (int idx : triggerNodes)
        for (int slot = 0; slot < prepared[idx].instanceCount; ++slot)
            prepared[idx].info->k_trigger(prepared[idx].instances[slot]);
}

void GraphRuntime::releaseNote() {
    if (!ready) return;
    for (int idx : releaseNodes)
        for (int slot = 0; slot < prepared[idx].instanceCount; ++slot)
            prepared[idx].info->k_release(prepared[idx].instances[slot]);
}

// Values here go straight to the ops, with no ramp. Pitch reaches the parameter each target names;
// a MIDI value reaches the "value" parameter of the nodes listening to that source, which may be
// several.
void GraphRuntime::setPitchOrMidi(int kind, const char* source, double value) {
    if (kind == PendingWrite::kPitch) {
        for (const auto& target : pitchTargets)
            if (target.nodeIndex >= 0) writeToAllInstances(prepared[target.nodeIndex], target.pitchParam.c_str(), value);
    } else {
        for (const auto& src : midiSources)
            if (src.nodeIndex >= 0 && src.source == source) writeToAllInstances(prepared[src.nodeIndex], "value", value);
    }
}

void GraphRuntime::setNoteFreq(double hz) {
    if (!ready) return;
    // On the audio thread or while building, no other thread is inside the ops, so the value is
    // written at once and applies to the next samples. Otherwise it is queued until a block
    // begins.
    if (AudioThreadScope::active() || BuildScope::active()) {
        setPitchOrMidi(PendingWrite::kPitch, "", hz);
        return;
    }
    PendingWrite w;
    w.kind = PendingWrite::kPitch;
    w.value = hz;
    queueWrite(w);
}

void GraphRuntime::setMidiSource(const char* source, double value) {
    if (!ready || !source) return;
    if (AudioThreadScope::active() || BuildScope::active()) {
        setPitchOrMidi(PendingWrite::kMidiSource, source, value);
        return;
    }
    // Only the queued path has this limit, because the write carries a copy of the name in a fixed
    // array.
    if (!fitsName(source)) return;
    PendingWrite w;
    w.kind = PendingWrite::kMidiSource;
    w.value = value;
    copyName(w.name, source);
    queueWrite(w);
}

}  // namespace tshost
