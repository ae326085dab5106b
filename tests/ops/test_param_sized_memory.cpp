// Ops whose memory a parameter sizes (a maximum delay, a transform, ring or
// room size): an instance holds what its document asks for, not what the
// parameter's range allows, and a larger value written during playback takes
// no memory: the op plays within what it holds and asks for a build that
// holds the rest. Where one value limits another, any order of the same
// writes ends in the same sound, and where values size memory together, any
// order of them asks for the same memory. A build can make room ahead for a
// range of values (GrowOnlyScope): it sounds as a build without it, and any
// value of the range then plays at once without asking. What the room takes
// is measured, to the byte, before any of it is taken.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/audio_thread.h"
#include "support/allocation_counter.h"
#include "support/op_catalog.h"
#include "support/op_driver.h"
#include "support/param_orders.h"
#include "support/signal_measure.h"

namespace {

using namespace tstest;

constexpr double kRate = 48000.0;

struct SizedOp {
    const char* key;
    ParamList small, large;  // a document's settings, and larger ones
};

const SizedOp kSizedOps[] = {
    {"comb", {{"maxDelayMs", 500}}, {{"maxDelayMs", 4000}}},
    {"fft", {{"size", 1024}}, {{"size", 16384}}},
    {"ifft", {{"size", 1024}}, {{"size", 16384}}},
    {"stft", {{"size", 1024}}, {{"size", 16384}}},
    {"istft", {{"size", 1024}}, {{"size", 16384}}},
    {"phaseVocoder", {{"size", 1024}}, {{"size", 16384}}},
    {"chromagram", {{"size", 1024}}, {{"size", 16384}}},
    {"mfcc", {{"size", 1024}}, {{"size", 16384}}},
    {"onset", {{"size", 1024}}, {{"size", 16384}, {"lag", 8}}},
    {"grainEngine", {{"bufSec", 1}}, {{"bufSec", 8}}},
    {"SDN", {{"size", 0.5}}, {{"size", 2.5}}},
    {"bpm", {{"windowN", 1024}, {"histDepth", 43}}, {{"windowN", 16384}, {"histDepth", 512}}},
    {"yin", {{"windowMs", 25}}, {{"f0Min", 20}, {"windowMs", 200}}},
    {"pyin", {{"windowMs", 10}, {"lagFrames", 1}}, {{"f0Min", 20}, {"windowMs", 200}, {"lagFrames", 64}}},
    {"userSampleWavetable", {{"frameCount", 16}, {"frameSize", 256}}, {{"frameCount", 256}, {"frameSize", 2048}}},
};

// Heap bytes an instance keeps once built with `params`. A first instance is
// built the same way beforehand, so what instances share (tables and results
// made on first use for the settings) is not counted.
long long bytesBuiltWith(const std::string& key, const ParamList& params) {
    const tshost::OpInfo& info = *opLibrary().find(key);
    auto build = [&] {
        void* instance = info.k_create(kRate);
        for (const auto& [name, value] : params) info.k_setParam(instance, name, value);
        info.k_reset(instance);
        return instance;
    };
    void* first = build();
    void* instance = nullptr;
    const long long bytes = bytesKeptBy([&] { instance = build(); });
    info.k_destroy(instance);
    info.k_destroy(first);
    return bytes;
}

// Plays noise on every input of an op in blocks, from buffers taken
// beforehand, so that the playing itself takes no memory.
class Playback {
public:
    static constexpr int kBlock = 256;

    void operator()(OpDriver& op, int frames) {
        for (int done = 0; done < frames; done += kBlock) op.call(in_, out_, std::min(kBlock, frames - done));
    }

private:
    const Signal input_ = noise(kBlock, 0.5f);
    std::vector<Signal> outputs_ = std::vector<Signal>(16, Signal(kBlock));
    std::vector<const float*> in_ = std::vector<const float*>(16, input_.data());
    std::vector<float*> out_ = [this] {
        std::vector<float*> out;
        for (Signal& s : outputs_) out.push_back(s.data());
        return out;
    }();
};

TEST(ParamSizedMemory, AnInstanceHoldsWhatItsDocumentAsksFor) {
    for (const SizedOp& op : kSizedOps) {
        SCOPED_TRACE(op.key);
        EXPECT_LT(2 * bytesBuiltWith(op.key, op.small), bytesBuiltWith(op.key, op.large));
    }
}

TEST(ParamSizedMemory, ALargerValueDuringPlaybackTakesNoMemoryAndWaitsForTheNextBuild) {
    constexpr int kBlock = 256;
    const std::vector<Signal> inputs(8, noise(kBlock, 0.5f));
    std::vector<Signal> outputs(8, Signal(kBlock));
    std::vector<const float*> in;
    std::vector<float*> out;
    for (const Signal& s : inputs) in.push_back(s.data());
    for (Signal& s : outputs) out.push_back(s.data());

    for (const SizedOp& op : kSizedOps) {
        SCOPED_TRACE(op.key);
        OpDriver playing = preparedOp(op.key, kRate, op.small);
        const int latency = playing.latency();
        resetCountedAllocations();
        bool raised = false;
        {
            tshost::AudioThreadScope audioThread;
            const tshost::MemoryRequests::Watch requests;
            CountAllocations scope;
            for (const auto& [name, value] : op.large) playing.setParam(name, value);
            // Long enough for the first analysis at the size held, where a
            // tracker asks for what its values miss.
            for (int i = 0; i < 64; ++i) playing.call(in, out, kBlock);
            raised = requests.raised();
        }
        EXPECT_TRUE(raised);
        EXPECT_EQ(countedAllocations(), 0);
        for (const Signal& s : outputs) EXPECT_TRUE(allFinite(s));
        EXPECT_EQ(playing.latency(), latency);  // the size they hold (latency follows it in most)
    }
}

// ------------------------------------------------- limits and the order of writes

const SizedOp& sizedOp(const char* key) {
    for (const SizedOp& op : kSizedOps)
        if (std::strcmp(op.key, key) == 0) return op;
    throw std::invalid_argument(key);
}

// Writes of a limit and of what it limits (a delay and its line, the lags a
// lowest pitch asks for and the window, a ring or room and its memory), all
// within what the op's large settings hold, some beyond what its small ones
// allow.
struct LimitedWrites {
    const char* key;
    ParamList writes;
};

const LimitedWrites kLimitedWrites[] = {
    {"comb", {{"mode", 0}, {"g", 1}, {"delayMs", 700}, {"maxDelayMs", 900}}},
    {"grainEngine", {{"sizeMs", 300}, {"bufSec", 6}, {"position", 0.3}}},
    {"SDN", {{"width", 0.9}, {"size", 2}}},
    {"bpm", {{"histDepth", 8}, {"windowN", 2048}}},
    {"yin", {{"f0Min", 30}, {"f0Max", 400}, {"windowMs", 60}}},
    {"pyin", {{"f0Min", 30}, {"lagFrames", 16}, {"hopMs", 10}, {"windowMs", 60}}},
    {"userSampleWavetable", {{"frameSize", 2048}, {"frameCount", 8}, {"framePos", 0.6}}},
};

ParamList joined(ParamList first, const ParamList& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// A pitched input with a burst every 125 ms: something every one of these ops
// reacts to (the bursts make beats).
Signal listeningInput() {
    constexpr int kFrames = 48000;
    Signal x = sine(kFrames, 110.0, kRate, 0.2);
    const Signal hiss = noise(kFrames, 0.05f, 7);
    for (int i = 0; i < kFrames; ++i) x[i] += hiss[i] + (i % 6000 < 64 ? 0.7f : 0.0f);
    return x;
}

// Every output of the op driven by `input` on its first input port (both sides of a stereo one).
std::vector<Signal> heard(OpDriver& op, const Signal& input) {
    return op.renderAll(static_cast<int>(input.size()), {input.data(), input.data()}, 256);
}

TEST(ParamSizedMemory, ABuildSoundsTheSameWhateverTheOrderOfItsValues) {
    const Signal input = listeningInput();
    for (const LimitedWrites& c : kLimitedWrites) {
        SCOPED_TRACE(c.key);
        const ParamList& document = sizedOp(c.key).small;
        OpDriver inOrder = preparedOp(c.key, kRate, joined(document, c.writes));
        OpDriver reverse = preparedOp(c.key, kRate, joined(document, reversed(c.writes)));
        const std::vector<Signal> outputs = heard(inOrder, input);
        EXPECT_TRUE(outputs == heard(reverse, input));
        for (const Signal& output : outputs) EXPECT_GT(peakAbs(output), 0.0);  // each output tells something
    }
}

// Built with the large settings, then on the audio thread the small ones (a
// lower limit, no memory asked) and the writes in either order: nothing is
// taken or asked, and the op sounds as one built with those values.
TEST(ParamSizedMemory, WritesDuringPlaybackWithinHeldMemorySoundAsABuildInEitherOrder) {
    const Signal input = listeningInput();
    for (const LimitedWrites& c : kLimitedWrites) {
        SCOPED_TRACE(c.key);
        const SizedOp& sized = sizedOp(c.key);
        OpDriver built = preparedOp(c.key, kRate, joined(sized.small, c.writes));
        const std::vector<Signal> wanted = heard(built, input);
        for (const ParamList& writes : {c.writes, reversed(c.writes)}) {
            OpDriver playing = preparedOp(c.key, kRate, sized.large);
            resetCountedAllocations();
            std::vector<Signal> played;
            {
                tshost::AudioThreadScope audioThread;
                const tshost::MemoryRequests::Watch requests;
                {
                    CountAllocations scope;
                    writeAll(playing, sized.small);
                    writeAll(playing, writes);
                }
                played = heard(playing, input);
                EXPECT_FALSE(requests.raised());
            }
            EXPECT_EQ(countedAllocations(), 0);
            EXPECT_TRUE(played == wanted);
        }
    }
}

// One setting that sizes memory, directly or through what it asks for (a
// lower "f0Min" asks for more lags), and a value of it that needs less and one that needs more.
struct SizingSetting {
    const char* key;
    const char* name;
    double less, more;
};

const SizingSetting kSizingSettings[] = {
    {"comb", "maxDelayMs", 500, 4000},   {"grainEngine", "bufSec", 1, 8}, {"SDN", "size", 0.5, 2.5},
    {"bpm", "windowN", 1024, 16384},     {"bpm", "histDepth", 43, 512},   {"yin", "windowMs", 25, 200},
    {"yin", "f0Min", 80, 20},            {"pyin", "windowMs", 10, 200},   {"pyin", "f0Min", 80, 20},
    {"pyin", "lagFrames", 1, 64},        {"userSampleWavetable", "frameCount", 16, 64},
    {"userSampleWavetable", "frameSize", 256, 2048},
};

TEST(ParamSizedMemory, OnlyALargerValueDuringPlaybackAsksForMemoryAndNoneIsTaken) {
    Playback play;
    for (const SizingSetting& s : kSizingSettings) {
        SCOPED_TRACE(std::string(s.key) + " " + s.name);
        for (const bool larger : {true, false}) {
            OpDriver playing = preparedOp(s.key, kRate, {{s.name, larger ? s.less : s.more}});
            resetCountedAllocations();
            bool raised = false;
            {
                tshost::AudioThreadScope audioThread;
                const tshost::MemoryRequests::Watch requests;
                CountAllocations scope;
                playing.setParam(s.name, larger ? s.more : s.less);
                play(playing, 24000);  // past the next analysis, where a tracker asks
                raised = requests.raised();
            }
            EXPECT_EQ(raised, larger);
            EXPECT_EQ(countedAllocations(), 0);
        }
    }
}

TEST(ParamSizedMemory, AStreamSizeLimitedDuringPlaybackStillFramesCorrectly) {
    // An impulse one frame of the size held (1024) later gives flat bins, as a fresh op of that size does.
    OpDriver op = preparedOp("fft", kRate, {{"size", 1024}});
    {
        tshost::AudioThreadScope audioThread;
        op.setParam("size", 4096);
    }
    const auto bins = op.renderAll(2048, {impulse(2048).data()}, 256);
    for (int k = 1024; k < 2048; ++k) {
        ASSERT_NEAR(bins[0][static_cast<std::size_t>(k)], 1.0f, 1e-6f) << k;
        ASSERT_NEAR(bins[1][static_cast<std::size_t>(k)], 0.0f, 1e-6f) << k;
    }
    EXPECT_EQ(preparedOp("fft", kRate, {{"size", 4096}}).latency(), 4096);  // the next build takes it
}

// ------------------------------------------------- declarations

// Every op whose held memory follows a parameter names it, with its default,
// in its sizing declaration: the contract's parameters are written at values
// from beyond either end of what any op accepts to the ranges' middles, and a
// change of the bytes kept tells. A few bytes either way are bookkeeping (a
// reference kept to a shared table), not memory the value sizes.
TEST(ParamSizedMemory, EveryParameterAnOpsMemoryFollowsIsDeclared) {
    constexpr long long kBookkeeping = 1024;
    constexpr double kProbes[] = {-1e30, 0.5, 100.0, 1e4, 1e6, 1e30};
    for (const CatalogEntry& entry : opCatalog()) {
        const tshost::OpInfo* info = opLibrary().find(entry.key);
        if (!info) continue;
        std::set<std::string> declared;
        for (const tshost::SizingParam& p : info->sizingParams) declared.insert(p.name);
        for (const std::string& name : entry.params) {
            if (declared.count(name)) continue;
            std::vector<long long> bytes;
            for (double value : kProbes) bytes.push_back(bytesBuiltWith(entry.key, {{name.c_str(), value}}));
            const auto [least, most] = std::minmax_element(bytes.begin(), bytes.end());
            EXPECT_LE(*most - *least, kBookkeeping)
                << entry.key << " \"" << name << "\" sizes memory but is not declared";
        }
    }
}

// A sizing parameter's declared default is the value the op starts from:
// writing it changes neither the memory nor the sound.
TEST(ParamSizedMemory, ADeclaredDefaultIsTheValueAnOpStartsFrom) {
    const Signal input = noise(20000, 0.5f, 3);
    for (const auto& [key, info] : opLibrary().ops) {
        if (info.sizingParams.empty()) continue;
        SCOPED_TRACE(key);
        ParamList defaults;
        for (const tshost::SizingParam& p : info.sizingParams) defaults.emplace_back(p.name, p.byDefault);
        EXPECT_EQ(bytesBuiltWith(key, defaults), bytesBuiltWith(key, {}));
        OpDriver written = preparedOp(key, kRate, defaults), fresh = preparedOp(key, kRate);
        EXPECT_TRUE(heard(written, input) == heard(fresh, input));
    }
}

// ------------------------------------------------- room ahead

// A sizing parameter's range, as automation may move it.
struct Reach {
    const char* name;
    double low, high;
};

// What a move of a sizing value does to the sound: it restarts the op (a
// line, a ring, an analysis begins again), or the op plays on through it (an
// oscillator keeps its phase and reads its new table).
enum class OnMove { restarts, playsOn };

// An op whose memory follows its sizing parameters: their ranges, a
// document's values within them (and other settings), and values within the
// ranges that playback writes.
struct RoomAhead {
    const char* key;
    std::vector<Reach> reach;
    ParamList document;
    std::vector<ParamList> writes;
    OnMove onMove = OnMove::restarts;
};

const RoomAhead kRoomAhead[] = {
    {"comb", {{"maxDelayMs", 100, 2000}}, {{"maxDelayMs", 500}, {"delayMs", 300}, {"g", 0.6}},
     {{{"maxDelayMs", 2000}}, {{"maxDelayMs", 100}}, {{"maxDelayMs", 900}}}},
    {"fft", {{"size", 256, 8192}}, {{"size", 1024}}, {{{"size", 8192}}, {{"size", 256}}, {{"size", 2048}}}},
    {"ifft", {{"size", 256, 8192}}, {{"size", 1024}}, {{{"size", 8192}}, {{"size", 256}}, {{"size", 2048}}}},
    {"stft", {{"size", 256, 8192}}, {{"size", 1024}, {"hop", 300}},
     {{{"size", 8192}}, {{"size", 256}}, {{"size", 4096}}}},
    {"istft", {{"size", 256, 8192}}, {{"size", 1024}, {"hop", 300}},
     {{{"size", 8192}}, {{"size", 256}}, {{"size", 4096}}}},
    {"phaseVocoder", {{"size", 256, 8192}}, {{"size", 1024}, {"pitchShift", 1.5}},
     {{{"size", 8192}}, {{"size", 256}}, {{"size", 2048}}}},
    {"chromagram", {{"size", 256, 8192}}, {{"size", 1024}, {"nChroma", 24}},
     {{{"size", 8192}}, {{"size", 256}}, {{"size", 2048}}}},
    {"mfcc", {{"size", 256, 8192}}, {{"size", 1024}, {"numFilters", 40}},
     {{{"size", 8192}}, {{"size", 256}}, {{"size", 2048}}}},
    {"onset", {{"size", 256, 8192}, {"lag", 1, 16}}, {{"size", 1024}, {"lag", 4}, {"maxSize", 5}},
     {{{"size", 8192}, {"lag", 16}},
      {{"size", 256}, {"lag", 1}},
      {{"size", 512}, {"lag", 16}},
      {{"lag", 2}, {"size", 4096}},
      {{"lag", 9}}}},
    {"bpm", {{"windowN", 256, 8192}, {"histDepth", 4, 64}}, {{"windowN", 1024}, {"histDepth", 16}},
     {{{"windowN", 8192}, {"histDepth", 64}},
      {{"windowN", 256}, {"histDepth", 4}},
      {{"histDepth", 8}, {"windowN", 2000}}}},
    {"yin", {{"windowMs", 10, 100}, {"f0Min", 30, 400}, {"f0Max", 200, 2000}},
     {{"windowMs", 25}, {"f0Min", 80}, {"f0Max", 1000}},
     {{{"windowMs", 100}, {"f0Min", 30}, {"f0Max", 200}},
      {{"windowMs", 10}, {"f0Min", 400}, {"f0Max", 2000}},
      {{"f0Max", 500}, {"windowMs", 50}, {"f0Min", 60}}}},
    {"pyin", {{"windowMs", 20, 80}, {"f0Min", 60, 200}, {"f0Max", 300, 1200}, {"lagFrames", 2, 16}},
     {{"windowMs", 46.4}, {"f0Min", 80}, {"f0Max", 880}, {"lagFrames", 8}},
     {{{"windowMs", 80}, {"f0Min", 60}, {"f0Max", 300}, {"lagFrames", 16}},
      {{"windowMs", 20}, {"f0Min", 200}, {"f0Max", 1200}, {"lagFrames", 2}},
      {{"lagFrames", 4}, {"f0Max", 600}, {"windowMs", 60}, {"f0Min", 100}}}},
    {"grainEngine", {{"bufSec", 1, 6}}, {{"bufSec", 2}, {"position", 0.3}, {"sizeMs", 80}},
     {{{"bufSec", 6}}, {{"bufSec", 1}}, {{"bufSec", 3.5}}}},
    {"SDN", {{"size", 0.5, 2.5}}, {{"size", 1}, {"rt60", 0.5}},
     {{{"size", 2.5}}, {{"size", 0.5}}, {{"size", 1.7}}}},
    {"userSampleWavetable", {{"frameCount", 4, 64}, {"frameSize", 256, 2048}},
     {{"frameCount", 16}, {"frameSize", 512}, {"framePos", 0.4}},
     {{{"frameCount", 64}, {"frameSize", 2048}},
      {{"frameCount", 4}, {"frameSize", 256}},
      {{"frameSize", 1024}, {"frameCount", 40}}},
     OnMove::playsOn},
};

// Writes every corner of the ranges (each parameter at its low or high end).
void writeCorners(OpDriver& op, const RoomAhead& c) {
    for (unsigned corner = 0; corner < (1u << c.reach.size()); ++corner)
        for (std::size_t i = 0; i < c.reach.size(); ++i)
            op.setParam(c.reach[i].name, (corner >> i) & 1u ? c.reach[i].high : c.reach[i].low);
}

// The corners, then the document's values, within a GrowOnlyScope, then a
// reset: what a build that makes room ahead does.
void reachAhead(OpDriver& op, const RoomAhead& c) {
    {
        const tshost::GrowOnlyScope growOnly;
        writeCorners(op, c);
        writeAll(op, c.document);
    }
    op.reset();
}

OpDriver builtAhead(const RoomAhead& c) {
    OpDriver op(c.key, kRate);
    reachAhead(op, c);
    return op;
}

TEST(ParamSizedMemory, EveryOpWithSizingParametersHasItsRoomAheadCase) {
    for (const auto& [key, info] : opLibrary().ops) {
        if (info.sizingParams.empty()) continue;
        const std::string& op = key;
        const auto c = std::find_if(std::begin(kRoomAhead), std::end(kRoomAhead),
                                    [&op](const RoomAhead& r) { return op == r.key; });
        ASSERT_NE(c, std::end(kRoomAhead)) << key;
        std::set<std::string> declared, reached;
        for (const tshost::SizingParam& p : info.sizingParams) declared.insert(p.name);
        for (const Reach& r : c->reach) reached.insert(r.name);
        EXPECT_EQ(reached, declared) << key;
    }
}

TEST(ParamSizedMemory, ABuildThatMakesRoomAheadSoundsAsOneThatDoesNot) {
    const Signal input = listeningInput();
    for (const RoomAhead& c : kRoomAhead) {
        SCOPED_TRACE(c.key);
        OpDriver ahead = builtAhead(c), plain = preparedOp(c.key, kRate, c.document);
        EXPECT_EQ(ahead.latency(), plain.latency());
        const std::vector<Signal> heardAhead = heard(ahead, input);
        EXPECT_TRUE(heardAhead == heard(plain, input));
        // And again after a reset during playback, with the room held.
        {
            tshost::AudioThreadScope audioThread;
            ahead.reset();
        }
        EXPECT_TRUE(heard(ahead, input) == heardAhead);
    }
}

// Measuring the room of a build of the document (the corners and the
// document's values again) takes nothing and finds what growing it takes, to
// the byte; the op then sounds as a build without room, and asks for nothing
// as it plays.
TEST(ParamSizedMemory, MeasuringTheRoomAheadTakesNothingAndFindsWhatGrowingTakes) {
    const Signal input = listeningInput();
    const auto roomOf = [](OpDriver& op, const RoomAhead& c, tshost::GrowOnlyScope::Mode mode) {
        const tshost::GrowOnlyScope scope(mode);
        writeCorners(op, c);
        writeAll(op, c.document);
        return scope.bytesAdded();
    };
    for (const RoomAhead& c : kRoomAhead) {
        SCOPED_TRACE(c.key);
        OpDriver grown = preparedOp(c.key, kRate, c.document);
        const std::size_t grownBytes = roomOf(grown, c, tshost::GrowOnlyScope::Mode::grow);
        OpDriver measured = preparedOp(c.key, kRate, c.document);
        std::size_t measuredBytes = 0;
        resetCountedBytes();
        {
            CountAllocations scope;
            measuredBytes = roomOf(measured, c, tshost::GrowOnlyScope::Mode::measure);
        }
        EXPECT_GT(grownBytes, 0u);
        EXPECT_EQ(measuredBytes, grownBytes);
        EXPECT_LT(countedPeakBytes(), 4096) << "what the measure notes, not the room";
        EXPECT_EQ(countedBytes(), 0);

        measured.reset();
        OpDriver plain = preparedOp(c.key, kRate, c.document);
        EXPECT_EQ(measured.latency(), plain.latency());
        std::vector<Signal> played;
        {
            tshost::AudioThreadScope audioThread;
            const tshost::MemoryRequests::Watch requests;
            played = heard(measured, input);
            EXPECT_FALSE(requests.raised());
        }
        EXPECT_TRUE(played == heard(plain, input));
    }
}

// A move of a value that sizes memory restarts the op once: from the sample
// it arrives at, within the room made ahead, the op plays what one built with
// the values and reset there plays from the same input, to the bit, having
// asked for nothing and taken nothing; whatever it held before (a line, a
// tail, a decoder's history, a grain cloud, a level it normalised by) is gone.
// An op that plays on through a move plays what one built with the document
// plays when moved there where it may take memory.
TEST(ParamSizedMemory, AMoveWithinTheRangeReachedPlaysAsABuildWithTheValuesResetThere) {
    const Signal input = listeningInput();
    constexpr int kBefore = 12288;  // played before the write
    const Signal before(input.begin(), input.begin() + kBefore), after(input.begin() + kBefore, input.end());
    for (const RoomAhead& c : kRoomAhead)
        for (const ParamList& writes : c.writes) {
            SCOPED_TRACE(std::string(c.key) + " after " + writes.front().first + " " +
                         std::to_string(writes.front().second));
            OpDriver playing = builtAhead(c);
            resetCountedAllocations();
            std::vector<Signal> played;
            {
                tshost::AudioThreadScope audioThread;
                const tshost::MemoryRequests::Watch requests;
                heard(playing, before);
                {
                    CountAllocations scope;
                    writeAll(playing, writes);
                }
                played = heard(playing, after);
                EXPECT_FALSE(requests.raised());
            }
            EXPECT_EQ(countedAllocations(), 0);
            const bool restarts = c.onMove == OnMove::restarts;
            OpDriver own = preparedOp(c.key, kRate, restarts ? joined(c.document, writes) : c.document);
            if (!restarts) {
                heard(own, before);
                writeAll(own, writes);
            }
            EXPECT_EQ(playing.latency(), own.latency());
            EXPECT_TRUE(played == heard(own, after));
        }
}

// The stream "onset" reads carries no frame marker: a new lag restarts the
// detector but not its frames, which stay in step with the stream. From a
// lag moved within a frame, it plays what one built with the lag and reset
// at the frame's start plays from there.
TEST(ParamSizedMemory, ALagMovedWithinAFrameRestartsOnsetInStepWithItsFrames) {
    constexpr int kSize = 1024, kFrameStart = 12 * kSize, kMoveAt = kFrameStart + 300;
    const Signal input = listeningInput();
    const ParamList document = {{"size", kSize}, {"lag", 2}};
    // Both stream ports hear the input from `at` on, in blocks of 100.
    const auto renderFrom = [&](OpDriver& op, int at, int frames) {
        return op.renderAll(frames, {input.data() + at, input.data() + at}, 100);
    };
    const int total = static_cast<int>(input.size());
    OpDriver playing = preparedOp("onset", kRate, document);
    renderFrom(playing, 0, kMoveAt);
    playing.setParam("lag", 7);
    const std::vector<Signal> played = renderFrom(playing, kMoveAt, total - kMoveAt);

    OpDriver own = preparedOp("onset", kRate, joined(document, {{"lag", 7}}));
    std::vector<Signal> wanted = renderFrom(own, kFrameStart, total - kFrameStart);
    for (Signal& output : wanted) output.erase(output.begin(), output.begin() + (kMoveAt - kFrameStart));
    EXPECT_TRUE(played == wanted);
    EXPECT_EQ(peakAbs(played[1]), 1.0) << "onsets found";
}

// A reset clears only the front of the live ring played since the last one,
// however much more is held; a ring grown later within what is held must
// still hold nothing from before the reset.
TEST(ParamSizedMemory, AfterAResetNothingFromBeforeIsHeardHoweverFarTheRingGrowsLater) {
    OpDriver grains = preparedOp("grainEngine", kRate,
                                 {{"bufSec", 6}, {"position", 1}, {"spray", 0.5}, {"sizeMs", 200}, {"rate", 40}});
    const Signal loud = noise(6 * 48000, 0.9f, 5), silence(6 * 48000, 0.0f);
    heard(grains, loud);
    std::vector<Signal> after;
    {
        tshost::AudioThreadScope audioThread;
        grains.setParam("bufSec", 1);
        grains.reset();
        grains.setParam("bufSec", 6);
        after = heard(grains, silence);
    }
    for (const Signal& out : after) EXPECT_EQ(peakAbs(out), 0.0);
}

// ------------------------------------------------- values that size memory together

// Values that size memory together, moved during playback in either order:
// from a document whose memory holds them, though the first of them written
// alone with the others' old values would need more (in one of the orders),
// and from one whose memory does not hold them.
struct PairMove {
    const char* key;
    ParamList moved, holding, tooSmall;
};

const PairMove kPairMoves[] = {
    // The window first, with the lags of a 20 Hz highest pitch, needs more
    // than the document's frame; with a 164 Hz one it needs less.
    {"yin", {{"windowMs", 22}, {"f0Max", 164}}, {{"windowMs", 10}, {"f0Max", 20}}, {{"windowMs", 10}, {"f0Max", 400}}},
    // The window first, with the lags of a 20 Hz lowest pitch.
    {"pyin", {{"windowMs", 80}, {"f0Min", 100}}, {{"windowMs", 50}, {"f0Min", 20}}, {{"windowMs", 50}, {"f0Min", 200}}},
    // The lag first: nine rows of 16385 bins are more than two; nine of 513 are not.
    {"onset", {{"lag", 8}, {"size", 1024}}, {{"size", 32768}, {"lag", 1}}, {{"size", 1024}, {"lag", 1}}},
    // The count first, with the size of 1024, needs twice the document's 16384 points; with 512 it fits.
    {"userSampleWavetable", {{"frameCount", 32}, {"frameSize", 512}}, {{"frameCount", 16}, {"frameSize", 1024}},
     {{"frameCount", 16}, {"frameSize", 256}}},
};

TEST(ParamSizedMemory, ValuesThatSizeMemoryTogetherAskForWhatTheyEndInWhateverTheirOrder) {
    const Signal input = listeningInput();
    for (const PairMove& c : kPairMoves)
        for (const bool holds : {true, false})
            for (const ParamList& writes : bothOrders(c.moved)) {
                SCOPED_TRACE(std::string(c.key) + (holds ? " held, " : " not held, ") + writes.front().first +
                             " first");
                const ParamList& document = holds ? c.holding : c.tooSmall;
                OpDriver playing = preparedOp(c.key, kRate, document);
                bool raised = false;
                std::vector<Signal> played;
                {
                    tshost::AudioThreadScope audioThread;
                    const tshost::MemoryRequests::Watch requests;
                    writeAll(playing, writes);
                    played = heard(playing, input);
                    raised = requests.raised();
                }
                EXPECT_EQ(raised, !holds);
                if (holds) {
                    OpDriver built = preparedOp(c.key, kRate, joined(document, writes));
                    EXPECT_TRUE(played == heard(built, input));
                }
            }
}

}  // namespace
