// The processor's costs beside the engine's own: building and publishing an
// engine of 34 graph voices, the per-block work the processor adds around
// the engine's render (MIDI conversion, input copy, automation, crossfade
// bookkeeping), and saving and restoring a state with a long sample beside a
// peer that only decodes its text.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "instrument/instrument_engine.h"
#include "plugin/processor/loaded_sample.h"
#include "plugin/tshost_plugin.h"
#include "support/pcof_builder.h"

namespace {

using namespace tstest::pcof;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// A ten-node voice: velocity and note sources, an oscillator through an
// envelope-driven VCA, then a chain of gains. `tag` renames one node so two
// documents always need a full build.
std::string voiceGraph(const std::string& tag) {
    std::string nodes = node("vel", "midiVelocitySource", "", out("out", 1)) + "," +
                        node("osc" + tag, "vco", "", out("out", 2)) + "," +
                        node("env", "adsr", "", out("out", 3), R"({"attackMs":5,"decayMs":50,"sustain":0.5,"releaseMs":30})") +
                        "," + node("vca", "analogVCA", in("a", src(2)) + "," + in("b", src(3)), out("out", 4)) + "," +
                        node("velo", "analogVCA", in("a", src(4)) + "," + in("b", src(1)), out("out", 5));
    for (int i = 0; i < 5; ++i)
        nodes.append(",").append(node(std::string("g").append(std::to_string(i)), "gain", in("in", src(5 + i)),
                                      out("out", 6 + i), R"({"gainDb":-1})"));
    return graph(11, nodes, src(10),
                 R"(,"instrument":{"graphHasOwnEnvelope":true,"triggerNodes":["env"],"releaseNodes":["env"],)"
                 R"("pitchNodes":[{"nodeId":"osc)" + tag + R"("}],"midiSources":[{"nodeId":"vel","source":"velocity"}]})");
}

void renderBlocks(tshost::TshostProcessor& p, int count) {
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    for (int i = 0; i < count; ++i) {
        midi.clear();
        p.processBlock(buffer, midi);
    }
}

void BM_BuildAndPublishEngine(benchmark::State& state) {
    tshost::TshostProcessor p;
    p.prepareToPlay(kRate, kBlock);
    const std::string docs[] = {voiceGraph("A"), voiceGraph("B")};
    int next = 0;
    for (auto _ : state) {
        if (!p.loadPcofText(docs[next++ % 2])) state.SkipWithError(p.lastBuildError().c_str());
        state.PauseTiming();
        renderBlocks(p, 10);  // the fade ends and the old engine may be retired
        p.timerCallback();
        p.timerCallback();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BuildAndPublishEngine)->Unit(benchmark::kMillisecond);

// Eight held notes, rendered through the processor or straight through an
// engine built from the same document.
juce::MidiBuffer chord() {
    juce::MidiBuffer midi;
    for (int i = 0; i < 8; ++i) midi.addEvent(juce::MidiMessage::noteOn(1, 48 + 3 * i, 0.8f), 0);
    return midi;
}

void BM_ProcessorBlock(benchmark::State& state) {
    tshost::TshostProcessor p;
    p.prepareToPlay(kRate, kBlock);
    p.loadPcofText(voiceGraph("A"));
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi = chord();
    p.processBlock(buffer, midi);
    renderBlocks(p, 10);
    for (auto _ : state) {
        midi.clear();
        p.processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0)[0]);
    }
}
BENCHMARK(BM_ProcessorBlock);

void BM_EngineRenderAlone(benchmark::State& state) {
    auto engine = std::make_unique<tshost::InstrumentEngine>();
    std::string error;
    if (!engine->loadPcofText(voiceGraph("A"), error) || !engine->rack.prepare(kRate, kBlock, error))
        state.SkipWithError(error.c_str());
    engine->preparedBlock = kBlock;
    tshost::AudioBuffer buffer(2, kBlock);
    tshost::MidiEventList midi;
    for (int i = 0; i < 8; ++i) midi.add(tshost::MidiEvent::noteOn(0, 0, 48 + 3 * i, 0.8f));
    engine->render(buffer.block(kBlock), midi);
    for (int i = 0; i < 10; ++i) {
        midi.clear();
        engine->render(buffer.block(kBlock), midi);
    }
    for (auto _ : state) {
        midi.clear();
        engine->render(buffer.block(kBlock), midi);
        benchmark::DoNotOptimize(buffer.channel(0)[0]);
    }
}
BENCHMARK(BM_EngineRenderAlone);

// ------------------------------------------------------------------ saved state

// `minutes` of stereo at 48 kHz as the state carries it: ten minutes are
// 28.8 M frames, 115 MB of PCM, 154 MB of base64.
tshost::SampleDescription longSample(int minutes) {
    const int frames = minutes * 60 * 48000;
    juce::MemoryBlock pcm(static_cast<size_t>(frames) * 4);
    auto* values = static_cast<int16_t*>(pcm.getData());
    for (int64_t i = 0; i < int64_t{frames} * 2; ++i)
        values[i] = static_cast<int16_t>(std::lround(12000.0 * std::sin(0.001 * static_cast<double>(i))));
    return {"long", juce::Base64::toBase64(pcm.getData(), pcm.getSize()).toStdString(), frames, 2, 48000.0};
}

// A state holding that sample.
std::string longSampleState(const tshost::SampleDescription& sample) {
    return std::string(R"({"v":1,"pcof":)") + voiceGraph("A") + R"(,"sampleFrames":)" + std::to_string(sample.frames) +
           R"(,"sampleCh":2,"sampleRate":48000,"samplePcm":")" + sample.pcm + R"(","sampleName":"long"})";
}

// One line of /proc/self/status in MB ("VmRSS:", "VmHWM:").
double statusMb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
    return 0.0;
}

// The resident size's peak rise and lasting rise over a call, in MB. The
// kernel's peak mark is reset to the current size first (/proc/self/clear_refs),
// so each call is measured on its own.
class ResidentRise {
public:
    ResidentRise() {
        std::ofstream("/proc/self/clear_refs") << "5";
        startMb = statusMb("VmRSS:");
    }
    double peakMb() const { return statusMb("VmHWM:") - startMb; }
    double keptMb() const { return statusMb("VmRSS:") - startMb; }

private:
    double startMb = 0.0;
};

// An audio thread that renders a block every 5.3 ms (256 samples at 48 kHz)
// and records how many it rendered and the longest one.
struct AudioThreadProbe {
    tshost::TshostProcessor& p;
    std::atomic<bool> run{true};
    std::atomic<int> blocks{0};
    std::atomic<int64_t> longestUs{0};
    std::thread thread;

    explicit AudioThreadProbe(tshost::TshostProcessor& processor) : p(processor) {
        thread = std::thread([this] {
            juce::AudioBuffer<float> buffer(2, kBlock);
            juce::MidiBuffer midi;
            auto due = std::chrono::steady_clock::now();
            while (run.load()) {
                const auto start = std::chrono::steady_clock::now();
                midi.clear();
                p.processBlock(buffer, midi);
                const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
                longestUs.store(std::max<int64_t>(longestUs.load(), us));
                blocks.fetch_add(1);
                due += std::chrono::microseconds(5333);
                std::this_thread::sleep_until(due);
            }
        });
    }
    void reset() {
        blocks.store(0);
        longestUs.store(0);
    }
    ~AudioThreadProbe() {
        run.store(false);
        thread.join();
    }
};

// The peer of a restore's sample step: the same base64 text decoded and
// turned into the same float channels the straightforward way, a table
// look-up per character, sixteen characters (three stereo frames) at a time.
// Its channels are taken anew each time and kept, as a restore's samples are.
// A text of whole three-frame groups only.
struct PeerChannels {
    std::vector<float> left, right;
};

bool decodeAndConvertPeer(const tshost::SampleDescription& sample, PeerChannels& out) {
    static constexpr std::array<uint8_t, 256> kValues = [] {
        std::array<uint8_t, 256> values{};
        values.fill(0xFF);
        constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; i < alphabet.size(); ++i) values[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
        return values;
    }();
    const auto frames = static_cast<size_t>(sample.frames);
    out.left.resize(frames);
    out.right.resize(frames);
    const auto* c = reinterpret_cast<const uint8_t*>(sample.pcm.data());
    uint32_t seen = 0;  // every value ORed: a character outside the alphabet sets bits above 63
    for (size_t f = 0; f < frames; f += 3, c += 16) {
        uint8_t bytes[12];
        for (int g = 0; g < 4; ++g) {
            const uint32_t a = kValues[c[4 * g]], b = kValues[c[4 * g + 1]], d = kValues[c[4 * g + 2]],
                           e = kValues[c[4 * g + 3]];
            seen |= a | b | d | e;
            bytes[3 * g] = static_cast<uint8_t>(a << 2 | b >> 4);
            bytes[3 * g + 1] = static_cast<uint8_t>(b << 4 | d >> 2);
            bytes[3 * g + 2] = static_cast<uint8_t>(d << 6 | e);
        }
        for (size_t k = 0; k < 3; ++k) {
            out.left[f + k] = static_cast<int16_t>(bytes[4 * k] | bytes[4 * k + 1] << 8) / 32768.0f;
            out.right[f + k] = static_cast<int16_t>(bytes[4 * k + 2] | bytes[4 * k + 3] << 8) / 32768.0f;
        }
    }
    return seen < 64;
}

// A restore of a state with a long sample (minutes as the argument) while an
// audio thread renders; the replaced sample is collected between restores.
// After each, untimed, the peer decodes the same text, so that "toPeer" (the
// restores' time over the peer's) holds while the machine's speed drifts.
void BM_RestoreStateWithLongSample(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const tshost::SampleDescription sample = longSample(static_cast<int>(state.range(0)));
    const std::string saved = longSampleState(sample);
    tshost::TshostProcessor p;
    p.prepareToPlay(kRate, kBlock);
    AudioThreadProbe audio(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    audio.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t idleLongestUs = audio.longestUs.load();
    double peakMb = 0.0, keptMb = 0.0;
    int restoreBlocks = 0;
    int64_t restoreLongestUs = 0;
    Clock::duration restoring{}, peer{};
    // Kept to the end, as in the peer's own row: a restore never follows the freeing of its memory.
    std::vector<PeerChannels> peerKept;
    peerKept.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        audio.reset();
        const ResidentRise rise;
        const Clock::time_point start = Clock::now();
        p.setStateInformation(saved.data(), static_cast<int>(saved.size()));
        restoring += Clock::now() - start;
        peakMb = std::max(peakMb, rise.peakMb());
        keptMb = rise.keptMb();
        restoreBlocks = audio.blocks.load();
        restoreLongestUs = audio.longestUs.load();
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a block passes the swap
        p.timerCallback();
        PeerChannels& channels = peerKept.emplace_back();
        const Clock::time_point peerStart = Clock::now();
        if (!decodeAndConvertPeer(sample, channels)) state.SkipWithError("the peer could not decode the text");
        peer += Clock::now() - peerStart;
        state.ResumeTiming();
    }
    state.counters["toPeer"] = std::chrono::duration<double>(restoring) / std::chrono::duration<double>(peer);
    state.counters["peakExtraMB"] = peakMb;
    state.counters["keptMB"] = keptMb;
    state.counters["stateMB"] = static_cast<double>(saved.size()) / 1e6;
    state.counters["blocksDuringRestore"] = restoreBlocks;
    state.counters["longestBlockUs"] = static_cast<double>(restoreLongestUs);
    state.counters["idleLongestBlockUs"] = static_cast<double>(idleLongestUs);
}
BENCHMARK(BM_RestoreStateWithLongSample)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeLongSamplePeer(benchmark::State& state) {
    const tshost::SampleDescription sample = longSample(static_cast<int>(state.range(0)));
    if (sample.frames % 3 != 0) state.SkipWithError("the peer reads whole three-frame groups only");
    std::vector<PeerChannels> kept;
    kept.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        kept.emplace_back();
        if (!decodeAndConvertPeer(sample, kept.back())) state.SkipWithError("the text did not decode");
    }
    // The same work: the restore's decoder gives the same floats (checked
    // after the timing, so its memory is not the peer's to reuse).
    const std::shared_ptr<const tshost::GraphRuntime::SampleBuf> restored = tshost::decodeSample(sample);
    if (!kept.empty() && (!restored || kept.front().left != restored->left || kept.front().right != restored->right))
        state.SkipWithError("the peer's channels differ from the restore's");
    state.counters["textMB"] = static_cast<double>(sample.pcm.size()) / 1e6;
}
BENCHMARK(BM_DecodeLongSamplePeer)
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_SaveStateWithLongSample(benchmark::State& state) {
    tshost::TshostProcessor p;
    p.prepareToPlay(kRate, kBlock);
    {
        const std::string saved = longSampleState(longSample(static_cast<int>(state.range(0))));
        p.setStateInformation(saved.data(), static_cast<int>(saved.size()));
    }
    double peakMb = 0.0;
    size_t bytes = 0;
    for (auto _ : state) {
        const ResidentRise rise;
        juce::MemoryBlock block;
        p.getStateInformation(block);
        bytes = block.getSize();
        peakMb = std::max(peakMb, rise.peakMb());
    }
    state.counters["peakExtraMB"] = peakMb;
    state.counters["stateMB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_SaveStateWithLongSample)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    const juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
