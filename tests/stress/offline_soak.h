#pragma once
// What the stress tests that drive a whole processor share: a seeded random
// source, a rendering thread that switches between real-time and offline blocks as a
// host does around an export, and the grain graphs and sample texts the page
// actions use.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin/processor/effect_processor.h"
#include "processor/processor_fixture.h"
#include "support/allocation_counter.h"
#include "support/base64_text.h"

namespace tstest::soak {

// A soak's seed: its own, or that plus TESSARO_SOAK_SEED from the
// environment, so that a long local run over many seeds tries other
// sequences than CI's.
inline uint32_t soakSeed(uint32_t own) {
    const char* extra = std::getenv("TESSARO_SOAK_SEED");
    return own + (extra ? static_cast<uint32_t>(std::strtoul(extra, nullptr, 10)) : 0u);
}

struct Random {
    uint32_t state;
    int below(int range) {
        state = state * 1664525u + 1013904223u;
        return static_cast<int>((state >> 8) % static_cast<uint32_t>(range));
    }
    std::string between(int lo, int hi) { return std::to_string(lo + below(hi - lo + 1)); }
};

using tstest::processor::RecordingHostSide;

// Renders blocks on its own thread until stopped (and at least `minBlocks`),
// each one offline or in real time at random, as a host switches around an
// export. A prepare waits for the block in progress, as the host never
// prepares while it renders. Real-time blocks are watched for allocations.
class RenderingThread {
public:
    // Renders one block, offline or not; returns its non-finite samples.
    using Block = std::function<int(bool offline)>;

    RenderingThread(uint32_t seed, int minBlocks, Block block)
        : rng_{seed}, minBlocks_(minBlocks), block_(std::move(block)) {
        tstest::resetCountedAllocations();
        thread_ = std::thread([this] { run(); });
    }
    ~RenderingThread() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    template <class HostCall>
    void betweenBlocks(HostCall&& call) {
        const std::lock_guard<std::mutex> hold(callbacks_);
        call();
    }
    bool minBlocksPending() const { return blocks_.load() < minBlocks_; }
    int offlineBlocks() const { return offlineBlocks_; }
    int nonFinite() const { return nonFinite_; }

private:
    void run() {
        for (int b = 0; b < minBlocks_ || !stop_; ++b) {
            const bool offline = rng_.below(2) == 1;
            {
                const std::lock_guard<std::mutex> hold(callbacks_);
                std::optional<tstest::CountAllocations> counting;
                if (!offline) counting.emplace();
                nonFinite_ += block_(offline);
            }
            offlineBlocks_ += offline ? 1 : 0;
            blocks_.store(b + 1);
        }
    }

    Random rng_;
    const int minBlocks_;
    Block block_;
    std::mutex callbacks_;
    std::atomic<bool> stop_{false};
    std::atomic<int> blocks_{0};
    int offlineBlocks_ = 0;
    int nonFinite_ = 0;
    std::thread thread_;
};

// The block the soaks render; their prepares allow it or twice it.
constexpr int kSoakBlock = 256;

// The rates the soaks prepare at, in turn: low, so that the grain rings
// (a second each, in every voice) build and render quickly under the
// sanitizer; two, so that a prepare also changes the rate.
constexpr double kSoakRates[] = {16000.0, 22050.0};

inline int nonFiniteSamples(const float* x, int n) {
    int count = 0;
    for (int i = 0; i < n; ++i) count += std::isfinite(x[i]) ? 0 : 1;
    return count;
}

// A graph of one "grainEngine" node "g" over the graph's input (or none):
// grains of a bound sample, or of its live ring without one. A ring of one
// second keeps its builds quick.
inline std::string grainGraph(int density, bool fromInput) {
    const std::string in = fromInput ? R"([{"port":"in","sources":[{"bufferIdx":0}]}])" : "[]";
    return R"({"buffers":[0,1],"nodes":[{"id":"g","op":"grainEngine","inputs":)" + in +
           R"(,"outputs":[{"port":"out","bufferIdx":1}],"params":{"bufSec":1,"sizeMs":30,"density":)" +
           std::to_string(density) +
           R"(}}],"terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":1}]}]}})";
}

// Uploads `frames` frames of a constant level as the page does: begin, the
// base64 text in uneven chunks, end.
template <class Processor>
bool uploadSample(Processor& p, int frames, int channels, int16_t level) {
    const std::string text =
        tstest::base64Encode(tstest::pcm16(std::vector<int16_t>(static_cast<size_t>(frames * channels), level)));
    p.sampleBegin();
    for (size_t at = 0; at < text.size(); at += 4001) p.sampleChunk(std::string_view(text).substr(at, 4001));
    return p.sampleEnd("soak", frames, channels, 48000.0);
}

inline void restoreSavedState(tshost::InstrumentProcessor& p, const std::string& state) {
    p.restoreState(state.data(), state.size());
}
inline void restoreSavedState(tshost::EffectProcessor& p, const std::string& state) { p.restoreState(state); }

// Maps of slots 0 and 1 over the grain node "g": its ring between two
// ranges (a new range the running engine holds no room for asks for a new
// engine) and its density, with `extraTargets` on slot 1; and no map.
inline std::vector<std::string> grainMaps(const std::string& extraTargets = "") {
    return {R"([{"slot":0,"targets":[{"node":"g","param":"bufSec","lo":1,"hi":2}]}])",
            R"([{"slot":0,"targets":[{"node":"g","param":"bufSec","lo":1,"hi":3}]},{"slot":1,"targets":[)" +
                extraTargets + R"({"node":"g","param":"density","lo":1,"hi":20}]}])",
            "[]"};
}

// What the page and the host do to either processor: pushes of `docs`, sample
// uploads and clears, saves and restores of the state, `maps`, host moves of
// slots 0 and 1, and the timer with the meter and grain polls.
template <class Processor>
std::vector<std::function<void()>> sharedPageActions(Processor& p, RecordingHostSide& host, Random& rng,
                                                     const std::vector<std::string>& docs,
                                                     const std::vector<std::string>& maps) {
    return {
        [&p, &rng, &docs] { p.loadPcofText(docs[static_cast<size_t>(rng.below(static_cast<int>(docs.size())))]); },
        [&p, &rng] { uploadSample(p, 2400 + rng.below(2400), 1 + rng.below(2), 8000); },
        [&p] { p.sampleClear(); },
        [&p] { restoreSavedState(p, p.stateJson()); },
        [&p, &rng, &maps] { p.setAutoMapJson(maps[static_cast<size_t>(rng.below(static_cast<int>(maps.size())))]); },
        [&host, &rng] { host.move(rng.below(2), static_cast<float>(rng.below(11)) / 10.0f); },
        [&p] {
            p.timerTick();
            p.drainMetersJson();
            p.grainTelemetryJson();
        },
    };
}

// Runs at least `rounds` rounds of page actions on this thread, one at random
// a round, and on until the rendering thread has rendered its blocks; every
// `prepareEvery` rounds the host prepares instead (`prepare(rate, maxBlock)`,
// between blocks, at the rates in turn). Then stops the rendering thread and
// checks what it rendered: offline blocks among them, every sample finite,
// no allocation in a real-time block.
template <class Prepare>
void playRounds(RenderingThread& rendering, Random& rng, int rounds, int prepareEvery,
                const std::vector<std::function<void()>>& pageActions, Prepare&& prepare) {
    for (int round = 1; round <= rounds || rendering.minBlocksPending(); ++round) {
        if (round % prepareEvery == 0) {
            const double rate = kSoakRates[round / prepareEvery % 2];
            const int maxBlock = kSoakBlock * (1 + rng.below(2));
            rendering.betweenBlocks([&] { prepare(rate, maxBlock); });
        } else {
            pageActions[static_cast<size_t>(rng.below(static_cast<int>(pageActions.size())))]();
        }
    }
    rendering.stop();
    EXPECT_GT(rendering.offlineBlocks(), 0);
    EXPECT_EQ(rendering.nonFinite(), 0);
    EXPECT_EQ(tstest::countedAllocations(), 0);
}

}  // namespace tstest::soak
