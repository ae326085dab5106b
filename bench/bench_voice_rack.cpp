// The voice rack's cost: 1, 8 and 32 held notes of a small voice graph (sine
// into a gain), at 48 kHz in 256-sample blocks, against the same graphs run
// directly by their runtimes and summed. Compare the perSample counters of the
// VoiceRack and VoiceDirect rows for the rack's own overhead (voice allocation, fades, limiter).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "instrument/graph_voice_rack.h"
#include "runtime/op_adapter.h"

namespace {

constexpr int kBlock = 256;
constexpr double kRate = 48000.0;

class BenchSine {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    explicit BenchSine(double sampleRate) : sampleRate_(sampleRate) {}
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0) dt_ = value / sampleRate_;
    }
    void process(const float* const*, float* const* out, int n) {
        double phase = phase_;
        for (int i = 0; i < n; ++i) {
            out[0][i] = static_cast<float>(std::sin(6.283185307179586 * phase));
            phase += dt_;
            if (phase >= 1.0) phase -= 1.0;
        }
        phase_ = phase;
    }

private:
    double sampleRate_;
    double dt_ = 440.0 / 48000.0;
    double phase_ = 0.0;
};

class BenchGain {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    explicit BenchGain(double) {}
    void setParam(const char*, double) {}
    void process(const float* in, float* out, int n) {
        for (int i = 0; i < n; ++i) out[i] = (in ? in[i] : 0.0f) * 0.05f;
    }
};

void registerBenchOps(tshost::Registry& r) {
    tshost::registerOp<BenchSine>(r, "benchSine");
    tshost::registerOp<BenchGain>(r, "benchGain");
}

const std::string kVoiceDoc =
    R"({"buffers":[0,1,2],"nodes":[)"
    R"({"id":"osc","op":"benchSine","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],"params":{"freq":440}},)"
    R"({"id":"amp","op":"benchGain","inputs":[{"port":"in","sources":[{"bufferIdx":1}]}],"outputs":[{"port":"out","bufferIdx":2}]}],)"
    R"("terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":2}]}]},)"
    R"("instrument":{"graphHasOwnEnvelope":true,"pitchNodes":[{"nodeId":"osc"}]}})";

void VoiceRack(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    auto rack = std::make_unique<tshost::GraphVoiceRack>();
    std::string err;
    for (auto& v : rack->voices) {
        registerBenchOps(v->graphA.registry);
        if (!v->load(kVoiceDoc, err)) throw std::runtime_error(err);
    }
    if (!rack->prepare(kRate, kBlock, err)) throw std::runtime_error(err);
    tshost::AudioBuffer out(2, kBlock);
    tshost::MidiEventList midi;
    for (int k = 0; k < notes; ++k) midi.add(tshost::MidiEvent::make(0, 0x90, 0, 40 + k, 100));
    rack->render(out.block(kBlock), midi);
    for (auto _ : state) {
        midi.clear();
        rack->render(out.block(kBlock), midi);
        benchmark::DoNotOptimize(out.channel(0));
    }
    // Seconds per rendered sample, shown with its SI prefix (ns).
    state.counters["perSample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(VoiceRack)->Arg(1)->Arg(8)->Arg(32);

void VoiceDirect(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<tshost::GraphRuntime>> graphs;
    std::string err;
    for (int k = 0; k < notes; ++k) {
        auto g = std::make_unique<tshost::GraphRuntime>();
        registerBenchOps(g->registry);
        if (!g->loadPcofText(kVoiceDoc, err) || !g->prepare(kRate, kBlock, err)) throw std::runtime_error(err);
        g->setNoteFreq(440.0 * std::exp2((40 + k - 69) / 12.0));
        graphs.push_back(std::move(g));
    }
    std::vector<float> l(kBlock), r(kBlock), sumL(kBlock), sumR(kBlock);
    for (auto _ : state) {
        std::fill(sumL.begin(), sumL.end(), 0.0f);
        std::fill(sumR.begin(), sumR.end(), 0.0f);
        for (auto& g : graphs) {
            g->process(nullptr, nullptr, l.data(), r.data(), kBlock);
            for (int i = 0; i < kBlock; ++i) {
                sumL[i] += l[i];
                sumR[i] += r[i];
            }
        }
        benchmark::DoNotOptimize(sumL.data());
    }
    // Seconds per rendered sample, shown with its SI prefix (ns).
    state.counters["perSample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(VoiceDirect)->Arg(1)->Arg(8)->Arg(32);

}  // namespace
