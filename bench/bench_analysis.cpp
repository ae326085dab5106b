// Cost of the listening ops: ns per sample in 128-sample blocks at 48 kHz,
// called through their registry entries with noise on every input, each beside
// a peer doing the same measurement. The loudness ops run behind "kWeighting"
// against libebur128 (which K-filters itself) in the matching mode; the level
// meters, "goertzel" and "srcResampler" against hand-written loops of the same
// arithmetic.

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "op_bench.h"

namespace {

using tsbench::kBlock;
using tsbench::kRate;
using tsbench::OpSetup;
using tsbench::RegisteredOp;

void AnalysisOp(benchmark::State& state, OpSetup setup) { tsbench::runOp(state, setup); }

// A loudness op fed by "kWeighting", as a graph measures loudness.
void KWeightedOp(benchmark::State& state, const char* key) {
    RegisteredOp weighting(OpSetup{"kWeighting", {}});
    tshost::Registry registry;
    tshost::ts_register_all(registry);
    const tshost::OpInfo* info = registry.find(key);
    void* instance = info->k_create(kRate);
    info->k_reset(instance);
    std::vector<float> out(kBlock);
    const float* in[] = {weighting.output()};
    float* outs[] = {out.data()};
    for (auto _ : state) {
        weighting.process();
        info->k_call(instance, in, outs, kBlock);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    info->k_destroy(instance);
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void Ebur128Peer(benchmark::State& state, int mode) {
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> st(ebur128_init(1, static_cast<unsigned long>(kRate), mode),
                                                                [](ebur128_state* s) { ebur128_destroy(&s); });
    const std::vector<float> x = tsbench::benchNoise(kBlock, 0.5f);
    double reading = 0.0;
    for (auto _ : state) {
        ebur128_add_frames_float(st.get(), x.data(), kBlock);
        if (mode & EBUR128_MODE_LRA) ebur128_loudness_range(st.get(), &reading);
        else if (mode & EBUR128_MODE_TRUE_PEAK) ebur128_true_peak(st.get(), 0, &reading);
        else if (mode & EBUR128_MODE_I) ebur128_loudness_global(st.get(), &reading);
        else ebur128_loudness_momentary(st.get(), &reading);
        benchmark::DoNotOptimize(reading);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

BENCHMARK_CAPTURE(KWeightedOp, loudnessGate, "loudnessGate");
BENCHMARK_CAPTURE(Ebur128Peer, global, EBUR128_MODE_I);
BENCHMARK_CAPTURE(KWeightedOp, lufsIntegrator, "lufsIntegrator");
BENCHMARK_CAPTURE(Ebur128Peer, momentary, EBUR128_MODE_M);
BENCHMARK_CAPTURE(KWeightedOp, lra, "lra");
BENCHMARK_CAPTURE(Ebur128Peer, range, EBUR128_MODE_LRA);
BENCHMARK_CAPTURE(AnalysisOp, truePeak, OpSetup{"truePeak", {}});
BENCHMARK_CAPTURE(Ebur128Peer, truePeak, EBUR128_MODE_TRUE_PEAK);

// Hand-written peak hold and RMS smoother: the limit for "meters".
void MetersHandLoop(benchmark::State& state) {
    const std::vector<float> x = tsbench::benchNoise(kBlock, 1.0f);
    std::vector<float> peak(kBlock), rms(kBlock);
    const double p = std::exp(std::log(0.001) / (1.7 * kRate)), a = std::exp(-1.0 / (0.3 * kRate));
    double h = 0.0, m = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            const double v = x[static_cast<std::size_t>(i)];
            m = a * m + (1.0 - a) * v * v;
            m = std::fabs(m) < 1e-30 ? 0.0 : m;
            h = std::fabs(v) > h ? std::fabs(v) : h * p;
            h = h < 1e-30 ? 0.0 : h;
            peak[static_cast<std::size_t>(i)] = static_cast<float>(h);
            rms[static_cast<std::size_t>(i)] = static_cast<float>(std::sqrt(m));
        }
        benchmark::DoNotOptimize(peak.data());
        benchmark::DoNotOptimize(rms.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK_CAPTURE(AnalysisOp, meters, OpSetup{"meters", {}});
BENCHMARK(MetersHandLoop);
BENCHMARK_CAPTURE(AnalysisOp, peak, OpSetup{"peak", {}});
BENCHMARK_CAPTURE(AnalysisOp, rms, OpSetup{"rms", {}});

// Hand-written correlation smoother, with the flushes and the clamp.
void CorrelationHandLoop(benchmark::State& state) {
    const std::vector<float> l = tsbench::benchNoise(kBlock, 1.0f, 1), r = tsbench::benchNoise(kBlock, 1.0f, 2);
    std::vector<float> out(kBlock);
    const double a = std::exp(-1.0 / (0.3 * kRate)), b = 1.0 - a;
    double sl = 0.0, sr = 0.0, slr = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            const double x = l[static_cast<std::size_t>(i)], y = r[static_cast<std::size_t>(i)];
            sl = a * sl + b * x * x;
            sr = a * sr + b * y * y;
            slr = a * slr + b * x * y;
            sl = std::fabs(sl) < 1e-30 ? 0.0 : sl;
            sr = std::fabs(sr) < 1e-30 ? 0.0 : sr;
            slr = std::fabs(slr) < 1e-30 ? 0.0 : slr;
            const double pr = sl * sr;
            out[static_cast<std::size_t>(i)] =
                pr < 1e-20 ? 0.0f : static_cast<float>(std::clamp(slr / std::sqrt(pr), -1.0, 1.0));
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK_CAPTURE(AnalysisOp, correlation, OpSetup{"correlation", {}});
BENCHMARK(CorrelationHandLoop);
BENCHMARK_CAPTURE(AnalysisOp, stereoWidth, OpSetup{"stereoWidth", {}});

// Hand-written Goertzel recursion over 512-sample blocks.
void GoertzelHandLoop(benchmark::State& state) {
    const std::vector<float> x = tsbench::benchNoise(kBlock, 1.0f);
    std::vector<float> out(kBlock);
    const double c = 2.0 * std::cos(2.0 * 3.141592653589793 * 1000.0 / kRate);
    double s1 = 0.0, s2 = 0.0, mag = 0.0;
    int count = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            double s = c * s1 + x[static_cast<std::size_t>(i)] - s2;
            if (++count == 512) {
                const double p = s * s + s1 * s1 - c * s * s1;
                mag = p > 0.0 ? std::sqrt(p) * (2.0 / 512) : 0.0;
                s = s1 = 0.0;
                count = 0;
            }
            s2 = s1;
            s1 = s;
            out[static_cast<std::size_t>(i)] = static_cast<float>(mag);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}
BENCHMARK_CAPTURE(AnalysisOp, goertzel, OpSetup{"goertzel", {}});
BENCHMARK(GoertzelHandLoop);

BENCHMARK_CAPTURE(AnalysisOp, yin, OpSetup{"yin", {}});
BENCHMARK_CAPTURE(AnalysisOp, oversample2x, OpSetup{"oversample2x", {}});
BENCHMARK_CAPTURE(AnalysisOp, srcResamplerHalfSpeed, OpSetup{"srcResampler", {{"speed", 0.5}}});
BENCHMARK_CAPTURE(AnalysisOp, deClick, OpSetup{"deClick", {}});
BENCHMARK_CAPTURE(AnalysisOp, deClip, OpSetup{"deClip", {}});

}  // namespace
