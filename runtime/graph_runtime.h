#pragma once
// One runnable processing graph: loads a compiled graph document (PCOF), turns
// it into op instances, a stereo buffer pool and port plans, and renders it
// block by block with ramped parameter changes and note hooks.
//
// Threads: loading, prepare and destruction run on the building thread while no
// other thread renders this runtime. process, the ramps and the note hooks run
// on the audio thread. setParam, setNoteFreq and setMidiSource may also come
// from another thread: such a write never reaches an op directly. A parameter
// waits in its ramp, a pitch or MIDI source value in a queue, for the audio
// thread's next chunk (or for settleParams, before a new runtime's first
// block). A thread that builds the runtime before it is published
// (BuildScope) writes pitch and MIDI sources at once, and a parameter waits
// in its ramp until settleParams puts the build's last value of it in place.
//
// Memory: the ops take theirs while the runtime is built and settled. A value
// that reaches an op on the audio thread and needs more than it holds (a
// longer line, a larger transform) plays within what it holds and raises a
// request on that thread (MemoryRequests, audio_thread.h); the caller that
// renders sees it and builds a new runtime with the value in place.
//
// Ramps: a value written again glides to its target with a 12 ms one-pole, the
// block rendered in 64-sample chunks meanwhile; a value that sizes its op's
// memory is written whole at the start of the next block (or chunk), and the
// op restarts once, as a build with that value would; a selector's value (a
// mode, a model, a switch) is written whole there too, and the op switches
// to it as it switches to any write.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/op_interface.h"
#include "runtime/ramp_table.h"
#include "runtime/seqlock.h"
#include "runtime/spin_lock.h"
#include "runtime/spsc_queue.h"

namespace tshost {

// How far host automation can move one parameter of one node, on one
// channel (-1: every channel): lo <= hi. `present`: the values the slots
// that drive it hold now, each of which may play there again at its next move.
struct ParamReach {
    std::string node;
    std::string param;
    double lo = 0.0;
    double hi = 0.0;
    int channel = -1;
    std::vector<double> present{};
};

class GraphRuntime {
public:
    // ------------------------------------------------------------ document
    struct PIn {
        std::string port;
        std::vector<int> sources;  // buffers summed into the port, -1 when unreadable
    };
    struct POut {
        std::string port;
        int bufferIdx = -1;
    };
    struct PNode {
        std::string id;
        std::string op;
        std::vector<PIn> inputs;
        std::vector<POut> outputs;
        std::vector<std::pair<std::string, double>> params;
    };
    struct PitchTarget {
        std::string nodeId;
        std::string pitchParam;
        int nodeIndex = -1;
    };
    struct MidiSrc {
        std::string nodeId;
        std::string source;
        int nodeIndex = -1;
    };
    // Meter taps: the audio thread measures after every chunk, the message
    // thread drains. Peaks and gain reductions are atomics the drain exchanges
    // with 0; the RMS pair and the last whole 512-sample frame are published
    // through sequence locks, so a reader never sees half of one write; the sums
    // restart when the audio thread sees a new drain request. The spectrum is
    // computed from the frame when the message thread reads it, so a tap costs
    // the audio thread its sums and a copy of its samples. The audio thread never waits.
    static constexpr int kSpectrumFrame = 512;
    static constexpr int kSpectrumBins = 256;
    struct MeterTap {
        std::string key;  // first member: a pointer to the tap is a pointer to its key
        int bufferIdx = -1;
        std::atomic<float> peakL{0.0f}, peakR{0.0f};  // largest |x| since the last drain
        double sumSqL = 0.0, sumSqR = 0.0;            // audio thread: since the last drain
        int64_t count = 0;                            // audio thread: samples summed
        SeqlockFloats<2> rms;                         // left, right as of the last chunk
        std::vector<int> grBuffers;
        std::atomic<float> grL{0.0f}, grR{0.0f};  // lowest gain reduction since the last drain, <= 0
        float ring[kSpectrumFrame] = {};          // audio thread: the mono frame being filled
        int ringPos = 0;                          // audio thread
        SeqlockFloats<kSpectrumFrame> frame;      // the last whole frame, oldest sample first
        std::atomic<bool> spectrumValid{false};   // a whole frame has been published
        std::atomic<uint32_t> drainRequests{0};  // raised by each drain
        uint32_t drainsSeen = 0;                 // audio thread
    };

    // One meter reading; key points at the tap's key.
    struct MeterOut {
        const std::string* key = nullptr;
        float peakL = 0.0f, peakR = 0.0f;
        float grL = 0.0f, grR = 0.0f;
        float rmsL = 0.0f, rmsR = 0.0f;
    };

    // A shared read-only sample with two decimated levels (by 2 and by 4).
    // Never changed once handed to a runtime.
    struct SampleBuf {
        std::vector<float> left;   // the only channel of a mono sample
        std::vector<float> right;  // stereo only
        int64_t frames = 0;
        bool stereo = false;
        double sampleRate = 0.0;
        std::string name;
        std::vector<float> level1Left, level1Right, level2Left, level2Right;
        int64_t level1Frames = 0, level2Frames = 0;  // 0 when the levels are absent

        // Builds both levels from the filled sample (none below 8 frames).
        void finalizeMips();
    };

    // A replaced sample waiting until no block can still read it.
    struct Retired {
        std::shared_ptr<const SampleBuf> sample;
        int64_t blockCount = 0;      // rendering calls begun when it was replaced
        bool neverRendered = false;  // no block ran while it was bound: the cap may drop it
    };

    // ------------------------------------------------------------ prepared
    enum PortKind { kUnconnected = 0, kOneBuffer = 1, kSummed = 2 };
    struct PortPlan {
        int kind = kUnconnected;
        int bufferIdx = -1;
        int channel = 0;
        std::vector<int> sources;  // kSummed only
    };
    struct NodeRT {
        std::string id;
        std::string op;
        const OpInfo* info = nullptr;
        std::array<void*, 2> instances{nullptr, nullptr};
        int instanceCount = 0;
        std::vector<PortPlan> inputs;
        std::vector<PortPlan> outputs;
    };

    static constexpr int kMaxParamName = ParamRamp::kMaxName;
    static constexpr int kChunk = 64;
    static constexpr double kRampSeconds = 0.012;
    // First writes the audio thread can give ramps without any other call
    // (reserveRamps) before a thread that may allocate makes room again.
    static constexpr int kAudioRampRoom = 64;

    // A value that sizes its op's memory (kSizingParams) does not glide: a
    // size between two others would clear what the op holds once per chunk
    // for the length of the glide, so it reaches the op whole, once. Nor does
    // a selector's (kSelectorParams): a value between two settings selects a
    // third that nobody wrote, so the written one reaches the op whole, at
    // the start of the block it is written before; it sizes nothing, so it
    // never asks for a new engine.
    //
    // A channel's value is the later write that reaches it, whether it names
    // that channel or every channel. So once a parameter has a ramp of its
    // own on a channel, that ramp carries the channel: a write to every
    // channel moves it too, and the every-channel ramp leaves that channel
    // alone. Channels are those the op keeps apart: each instance of a node
    // with one per channel, or a parameter a single-instance op keeps per
    // channel; a channel write to any other parameter of a single-instance
    // op is a write of the whole op, and shares the every-channel ramp.
    //
    // Every parameter written gets its ramp, however many there are: a
    // thread that may allocate grows the table; the audio thread takes the
    // room left for it, and where none is left its write plays at once and
    // asks for a new engine (MemoryRequests), built with every value in a ramp.

    GraphRuntime();
    ~GraphRuntime();
    GraphRuntime(const GraphRuntime&) = delete;
    GraphRuntime& operator=(const GraphRuntime&) = delete;

    bool loadPcofText(const std::string& text, std::string& error);
    bool loadPcofFile(const std::string& path, std::string& error);

    bool prepare(double sampleRate, int maxBlock, std::string& error);
    void releaseInstances();

    void process(const float* inL, const float* inR, float* outL, float* outR, int n,
                 const float* scL = nullptr, const float* scR = nullptr);

    // A block's inputs and outputs (inputs may be null: silence).
    struct Span {
        const float* inL;
        const float* inR;
        float* outL;
        float* outR;
    };
    // Two runtimes of one document (two voices) through a block: each
    // renders bit for bit what its own process() renders, but a node whose op
    // renders two pairs of instances in one call (OpInfo::k_callQuad) makes
    // that call for both. Runtimes that are not alike, or that glide during
    // the block, process one after the other.
    static void processTogether(GraphRuntime& a, const Span& spanA, GraphRuntime& b, const Span& spanB, int n);

    void setParam(const char* nodeId, const char* param, double value, int channel = -1);
    void reset();
    // Puts every parameter written since prepare in place, as if the document
    // had held it: queued writes reach the ops, ramps stand at their targets,
    // the ops' own glides start there (reset) and the latency is theirs. Only
    // while no thread renders the runtime, before its first block.
    void settleParams();
    // What a node whose room would pass the budget holds: what its values in
    // place ask, or room ahead of them as well.
    enum class PastBudget { keep, holdAhead };
    // Builder thread, after settleParams and before the first block: the ops
    // whose sizing parameters `reach` names hold the memory those parameters
    // ask anywhere in their ranges (every corner where a node has several),
    // as far as `budgetBytes` of added memory allows, node by node. A range
    // on one channel sizes that channel's instance of a node that has one
    // per channel, from that channel's value, and the other instance is left
    // as it is; a node with one instance for both channels is sized by every
    // range of it. A node that would go past the budget keeps what its values
    // in place ask or, with holdAhead, holds what they and the values the
    // ranges' slots hold now (ParamReach::present) ask, and takes room from
    // those toward the end of each range that asks more, as far along as adds
    // no more than all those values hold: at most twice their memory, outside
    // the budget. Every value ends where it was, and the ops start again from
    // reset: the sound is the same. Returns the bytes added.
    std::size_t holdReach(const std::vector<ParamReach>& reach, std::size_t budgetBytes,
                          PastBudget pastBudget = PastBudget::keep);
    // Whether the op of node `nodeId` sizes memory from `param`.
    bool sizesMemory(const std::string& nodeId, const std::string& param) const;
    // Whether node `nodeId` keeps `param` once for both channels: a single
    // instance that does not set it per channel, so a write on any channel
    // sets the whole op. Known once the document is loaded.
    bool keepsOnce(const std::string& nodeId, const std::string& param) const;
    void triggerNote();
    void releaseNote();
    void setNoteFreq(double hz);
    void setMidiSource(const char* source, double value);

    // Meters, spectrum and automatic gain (message thread).
    void drainMeters(std::vector<MeterOut>& out);
    bool readSpectrum(const std::string& key, float* dst, int n);
    void setAutoGainEnabled(bool on);
    void restoreAutoGain(bool on, float db);
    // A correction as the automatic gain can hold it: within its +-12 dB, and
    // 0 for a value that is not a number.
    static float autoGainInRange(double db);

    // Shared samples and op telemetry (message thread).
    int setSampleForOp(const char* opKey, std::shared_ptr<const SampleBuf> sample);
    std::shared_ptr<const SampleBuf> boundSample(const char* opKey) const;
    void collectRetiredSamples();
    int readTelemetryForOp(const char* opKey, float* dst, int n);
    const std::vector<Retired>& retiredSamples() const { return retired; }

    bool isReady() const { return ready; }
    int maxBlockSize() const { return maxBlock; }
    double preparedSampleRate() const { return sampleRate; }
    int64_t renderedBlocks() const { return blockCount.load(std::memory_order_acquire); }
    const std::vector<NodeRT>& preparedNodes() const { return prepared; }
    int rampCount() const { return ramps_.size(); }
    int rampCapacity() const { return ramps_.capacity(); }
    // Room for `appends` first writes of parameters from the audio thread (a
    // host's automation targets), so that each takes its ramp there without
    // allocating, now and after every prepare. Any thread but the audio thread.
    void reserveRamps(int appends);
    int audioRampRoom() const { return audioRampRoom_.load(std::memory_order_relaxed); }

    // Loaded document (read by the voice engine and the processors).
    std::vector<PNode> nodes;
    int numBuffers = 0;
    std::vector<int> inputTerminals;
    std::vector<int> sidechainTerminals;
    std::vector<std::vector<int>> outputTerminals;
    std::string label;
    bool isInstrument = false;
    bool graphHasOwnEnvelope = false;
    bool voiceInput = false;
    std::vector<PitchTarget> pitchTargets;
    std::vector<std::string> triggerNodeIds;
    std::vector<std::string> releaseNodeIds;
    std::vector<MidiSrc> midiSources;
    std::vector<std::unique_ptr<MeterTap>> meterTaps;

    // Prepared state read by other subsystems.
    int latency = 0;

    // Automatic gain: written on the audio thread, switched from the message thread.
    std::atomic<bool> autoGainOn{false};
    std::atomic<bool> autoGainChanged{false};
    std::atomic<float> autoGainDb{0.0f};
    double agPowerIn = 0.0;   // audio thread: smoothed input power
    double agPowerOut = 0.0;  // audio thread: smoothed output power

    // Samples stored per op key (first-bound order) and replaced ones not yet freed.
    std::vector<std::pair<std::string, std::shared_ptr<const SampleBuf>>> boundSamples;
    std::vector<Retired> retired;

    // Every runtime owns the registry it builds its nodes from.
    Registry registry;

private:
    // A pitch or MIDI source value from another thread, for the audio thread.
    struct PendingWrite {
        enum Kind { kPitch, kMidiSource };
        int kind = kPitch;
        double value = 0.0;
        char name[kMaxParamName] = {};
    };

    bool accepts(int n) const { return ready && n >= 0 && n <= maxBlock; }
    // After the block's writes are taken: true when no ramp moves during the
    // block, so the whole block is one chunk.
    bool settledThroughBlock();
    void processRamped(const float* inL, const float* inR, float* outL, float* outR, int n, const float* scL,
                       const float* scR);
    void processChunk(const float* inL, const float* inR, float* outL, float* outR, int n,
                      const float* scL, const float* scR);
    void fillTerminals(const float* inL, const float* inR, int n, const float* scL, const float* scR);
    void finishChunk(float* outL, float* outR, int n);
    // Whether `other` holds the same calls (the same document, prepared alike).
    bool callsMatch(const GraphRuntime& other) const;
    bool advanceRamps(int n);  // true while a ramp is still moving
    bool takeSizes();          // true while a glide is still moving
    void applyParam(NodeRT& node, const char* param, double value, int channel);
    void writeToAllInstances(NodeRT& node, const char* param, double value);
    // The channel a write of `param` on `channel` reaches as its own: -1
    // for every channel, and for a whole single-instance op.
    int channelOf(const NodeRT& node, const char* param, int channel) const;
    // Writes a value on `channel`; on every channel it skips the channels
    // whose own ramp (channelRamps[c] >= 0) carries them.
    void writeValue(int node, const char* param, double value, int channel, const std::array<int, 2>& channelRamps);
    void writeRamp(ParamRamp& ramp, double value);
    // For a write on every channel (channel < 0), the ramps of `param` that
    // carry channel 0 and 1 on their own (-1: none); none for a channel's write.
    std::array<int, 2> channelRampsOf(int node, const char* param, int channel) const;
    void buildCalls();
    bool drainPendingWrites();  // true when it applied a write
    void queueWrite(const PendingWrite& write);
    int findRamp(int node, const char* param, int channel) const;  // -1: none
    // A new target for a ramp and, on every channel, for the ramps that carry a channel on their own.
    void retarget(ParamRamp& ramp, double value);
    // Appends the ramp of a triple the table does not hold, unless another
    // thread did meanwhile (then retargets that one). Only the audio thread
    // can find no room, or the lock taken: false, and the value is in no ramp.
    // The audio thread's value is in the op already; any other thread's
    // reaches it at the next block.
    bool addRamp(int node, const char* param, int channel, double value);
    // A document value's ramp, at rest, while prepare has the table to itself.
    void restRamp(int node, const char* param, double value);
    // Fills and publishes the next ramp. Append lock held, room there.
    void appendRamp(ParamRamp& r, int node, const char* param, int channel, double value, bool written);
    // The value of `param` that the node's instance for `channel` holds (-1:
    // its only instance): that of the ramp that carries it, or `byDefault`
    // without one.
    double valueInPlace(int node, const char* param, int channel, double byDefault) const;
    void setPitchOrMidi(int kind, const char* source, double value);
    bool validateBufferIndices(std::string& error) const;
    int findPrepared(const std::string& id) const;
    void computeLatency();
    void measureTaps(int n);
    void runAutoGain(double powerIn, double powerOut, int n);
    void rebindSamples();
    int bindToInstances(const std::string& opKey, const SampleBuf* sample);

    // When a sample was bound: rendering calls begun and finished just before.
    struct BindStamp {
        int64_t started = 0;
        int64_t finished = 0;
    };
    struct BlockFinished {
        std::atomic<int64_t>& counter;
        ~BlockFinished() { counter.fetch_add(1, std::memory_order_acq_rel); }
    };

    std::vector<int> triggerNodes;
    std::vector<int> releaseNodes;
    std::vector<NodeRT> prepared;
    std::vector<std::array<std::vector<float>, 2>> buffers;
    // One k_call per node and channel instance (one k_callPair for both
    // instances of a per-channel op that has it), its pointers resolved once by
    // prepare (the buffers never move afterwards). Summed inputs are formed right
    // before their call, so they hold what earlier nodes wrote in this chunk.
    struct SummedInput {
        float* dst;
        std::vector<const float*> sources;
    };
    struct KernelCall {
        void (*call)(void*, const float* const*, float* const*, int);
        void* instance;
        std::vector<SummedInput> sums;
        std::vector<const float*> in;
        std::vector<float*> out;
        // Set for a pair call: `instance` is the left instance, `right` the right.
        void (*pairCall)(void*, void*, const float* const*, float* const*, int) = nullptr;
        void* right = nullptr;
        // Set with a pair call whose op renders two pairs in one call.
        void (*quadCall)(void* const*, const float* const*, float* const*, int) = nullptr;
    };
    std::vector<KernelCall> calls_;
    static void sumInputs(KernelCall& call, int n);
    static void runCall(KernelCall& call, int n);
    int maxBlock = 0;
    double sampleRate = 0.0;
    bool ready = false;
    std::atomic<int64_t> blockCount{0};
    std::atomic<int64_t> blocksFinished_{0};
    std::vector<BindStamp> boundStamps_;  // parallel to boundSamples

    SpinLock rampAppendLock_;
    RampTable ramps_{rampAppendLock_};
    std::atomic<int> audioRampRoom_{kAudioRampRoom};
    std::atomic<bool> targetsChanged_{false};  // a ramp target was written since the last scan
    bool rampsSettled_ = true;                 // audio thread: no ramp moved in the last block

    static constexpr int kPendingCapacity = 256;
    SpscQueue<PendingWrite> pending_{kPendingCapacity};
    SpinLock producerLock_;  // serialises the threads that queue writes
};

// Half-band low-pass (23-tap Hamming-windowed sinc) and decimation by 2 of a
// looped signal: out gets frames / 2 samples; indices past either end wrap.
void tsHalfband(const float* in, int64_t frames, std::vector<float>& out);

}  // namespace tshost
