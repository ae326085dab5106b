// Cost per sample of the cheapest tone sources, "sineOsc" and the "vco" saw,
// called through their kernel tables at 48 kHz in 128-sample blocks, each
// beside a hand-written loop of the same arithmetic (the op's bare kernel
// without adapter, parameter or null-pointer handling) and Faust's equivalent.
// The ratio of the Op and Reference rows is the price of the op's packaging.

#include <benchmark/benchmark.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "ops/common/helpers.h"
#include "faust/os_oscrs.h"
#include "faust/os_sawtooth.h"
#include "faust_peer.h"
#include "runtime/op_interface.h"

namespace {

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;
constexpr double kHz = 440.0;

// One registered op instance with its pointer arrays, as the runtime calls it.
struct RegisteredOp {
    tshost::Registry registry;
    const tshost::OpInfo* info = nullptr;
    void* instance = nullptr;
    std::vector<float> out = std::vector<float>(kBlock, 0.0f);
    const float* in[2] = {nullptr, nullptr};
    float* outs[1] = {out.data()};

    explicit RegisteredOp(const char* key) {
        tshost::ts_register_all(registry);
        info = registry.find(key);
        if (!info) throw std::runtime_error("op not registered");
        instance = info->k_create(kRate);
        info->k_setParam(instance, "freq", kHz);
        info->k_reset(instance);
    }
    ~RegisteredOp() { info->k_destroy(instance); }
};

// A value the compiler cannot fold into the loop, as the op's parameters.
double runtimeValue(double v) {
    volatile double source = v;
    return source;
}

void runOp(benchmark::State& state, const char* key) {
    RegisteredOp op(key);
    for (auto _ : state) {
        op.info->k_call(op.instance, op.in, op.outs, kBlock);
        benchmark::DoNotOptimize(op.out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void BM_SineOsc_Op(benchmark::State& state) { runOp(state, "sineOsc"); }
void BM_VcoSaw_Op(benchmark::State& state) { runOp(state, "vco"); }

// y[n] = 2cos(w) y[n-1] - y[n-2] in double, written as float with a gain.
void BM_SineOsc_Reference(benchmark::State& state) {
    std::vector<float> out(kBlock);
    const double w = runtimeValue(kelm::dsp::kTwoPi * kHz / kRate);
    const double gain = runtimeValue(1.0);
    const double c = 2.0 * std::cos(w);
    double y1 = -std::sin(w), y2 = -std::sin(2.0 * w);
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            double y = c * y1 - y2;
            out[i] = static_cast<float>(gain * y);
            y2 = y1;
            y1 = y;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// Phase accumulator read as 2t - 1 less the polyBLEP residual at the wrap.
void BM_VcoSaw_Reference(benchmark::State& state) {
    std::vector<float> out(kBlock);
    const double dt = runtimeValue(kHz / kRate);
    const double gain = runtimeValue(1.0);
    double t = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            out[i] = static_cast<float>((2.0 * t - 1.0 - kelm::dsp::polyBlepResidual(t, dt)) * gain);
            t += dt;
            if (t >= 1.0) t -= 1.0;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// Faust's sine from a resonant filter (os.oscrs), the same job as "sineOsc".
void BM_SineOsc_FaustPeer(benchmark::State& state) {
    runFaustPeer<Faust_os_oscrs>(state, {{"freq", static_cast<float>(kHz)}});
}

// Faust's band-limited sawtooth (os.sawtooth), the same job as the "vco" saw.
void BM_VcoSaw_FaustPeer(benchmark::State& state) {
    runFaustPeer<Faust_os_sawtooth>(state, {{"freq", static_cast<float>(kHz)}});
}

}  // namespace

BENCHMARK(BM_SineOsc_Op);
BENCHMARK(BM_SineOsc_Reference);
BENCHMARK(BM_SineOsc_FaustPeer);
BENCHMARK(BM_VcoSaw_Op);
BENCHMARK(BM_VcoSaw_Reference);
BENCHMARK(BM_VcoSaw_FaustPeer);
