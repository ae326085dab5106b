// Cost of the "adsr" envelope per sample, rendered through its kernel table in
// 128-sample blocks at 48 kHz, beside a hand-written loop doing the same
// arithmetic on plain locals. The gate cycles through a note of 250 ms and a
// pause of 250 ms, so every stage (attack, decay, sustain, release, idle) is
// visited. Compare the sec/sample counters of the Op and ReferenceLoop rows for
// the overhead of the op's structure, and the FaustPeer row (Faust's en.adsr,
// linear segments) for a peer doing the same job.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "faust/en_adsr.h"
#include "faust_peer.h"
#include "runtime/op_interface.h"

namespace {

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;
constexpr int kCycle = 24000 / kBlock * kBlock;  // one note and one pause, whole blocks

std::vector<float> noteCycle() {
    std::vector<float> gate(kCycle, 0.0f);
    std::fill(gate.begin(), gate.begin() + kCycle / 2, 1.0f);
    return gate;
}

void reportPerSample(benchmark::State& state) {
    const auto samples = static_cast<double>(state.iterations()) * kBlock;
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["sec/sample"] = benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_AdsrOp(benchmark::State& state) {
    tshost::Registry registry;
    tshost::ts_register_all(registry);
    const tshost::OpInfo& info = *registry.find("adsr");
    void* op = info.k_create(kRate);
    info.k_reset(op);
    const auto gate = noteCycle();
    std::vector<float> out(kBlock);
    int offset = 0;
    for (auto _ : state) {
        const float* in[1] = {gate.data() + offset};
        float* o[1] = {out.data()};
        info.k_call(op, in, o, kBlock);
        benchmark::DoNotOptimize(out.data());
        offset = (offset + kBlock) % kCycle;
    }
    info.k_destroy(op);
    reportPerSample(state);
}
BENCHMARK(BM_AdsrOp);

// The same stage machine and rates at the default settings, written inline.
void BM_AdsrReferenceLoop(benchmark::State& state) {
    const double attackInc = 1.0 / (0.005 * kRate);
    const double decayCoef = std::log(1e-4 / 0.3) / (0.05 * kRate);
    const double releaseCoef = std::log(1e-4) / (0.2 * kRate);
    const double sustain = 0.7;
    const auto gate = noteCycle();
    std::vector<float> out(kBlock);
    int stage = 0;  // 0 idle, 1 attack, 2 decay, 3 sustain, 4 release
    double level = 0.0;
    float prevGate = 0.0f;
    int offset = 0;
    for (auto _ : state) {
        const float* g = gate.data() + offset;
        for (int i = 0; i < kBlock; ++i) {
            const bool rising = prevGate <= 0.0f && g[i] > 0.0f;
            const bool falling = prevGate > 0.0f && g[i] <= 0.0f;
            if (rising || (!falling && stage == 1)) {
                level += attackInc;
                stage = level >= 1.0 ? 2 : 1;
                level = std::min(level, 1.0);
            } else if (falling || stage == 4) {
                level += level * releaseCoef;
                stage = 4;
                if (level <= 1e-4) {
                    level = 0.0;
                    stage = 0;
                }
            } else if (stage == 2) {
                level += (level - sustain) * decayCoef;
                if (std::fabs(level - sustain) <= 1e-4) {
                    level = sustain;
                    stage = 3;
                }
            } else {
                level = stage == 3 ? sustain : 0.0;
            }
            out[i] = static_cast<float>(level);
            prevGate = g[i];
        }
        if (std::fabs(level) < 1e-30) level = 0.0;
        benchmark::DoNotOptimize(out.data());
        offset = (offset + kBlock) % kCycle;
    }
    reportPerSample(state);
}
BENCHMARK(BM_AdsrReferenceLoop);

// Faust's linear-segment envelope (en.adsr) at the same times and sustain, its
// gate input fed the same note cycle.
void BM_AdsrFaustPeer(benchmark::State& state) {
    FaustPeer<Faust_en_adsr> peer(static_cast<int>(kRate), kBlock);
    const auto gate = noteCycle();
    int offset = 0;
    for (auto _ : state) {
        std::copy_n(gate.begin() + offset, kBlock, peer.input(0).begin());
        peer.compute();
        benchmark::DoNotOptimize(peer.output(0));
        offset = (offset + kBlock) % kCycle;
    }
    reportPerSample(state);
}
BENCHMARK(BM_AdsrFaustPeer);

}  // namespace
