// Cost per sample of "gain" and "mix" in 128-sample blocks, each called through
// its registry entry as the runtime does, beside a hand-written loop of the same
// arithmetic. items/s counts samples: ns per sample = 1e9 / items_per_second;
// the ratio of an Op row to its Reference row is the price of the op's shape.
// "Steady" rows hold their parameters; "Moving" rows change them every block, so
// gain glides (a pow per sample) and mix ramps.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ops/common/helpers.h"
#include "runtime/op_interface.h"

namespace {

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

// One block of a sine that advances 0.05 radians per sample, so 128 samples cover 6.4 radians,
// slightly more than one cycle. A negative scale inverts it, which is how the mix rows make a wet
// signal that differs from the dry one.
std::vector<float> testSignal(float scale) {
    std::vector<float> v(kBlock);
    for (int i = 0; i < kBlock; ++i) v[i] = scale * std::sin(0.05f * static_cast<float>(i));
    return v;
}

// Owns one op instance from creation to destruction. The key must name a registered op, because
// the lookup result is used at once. The info pointer comes from the registry held beside it; the
// destructor body runs before the members go, so info can still be used there. Do not copy this
// object: the copy's destructor would destroy the same instance again.
struct RegisteredOp {
    tshost::Registry registry;
    const tshost::OpInfo* info;
    void* instance;
    explicit RegisteredOp(const char* key) {
        tshost::ts_register_all(registry);
        info = registry.find(key);
        instance = info->k_create(kRate);
    }
    ~RegisteredOp() { info->k_destroy(instance); }
};

// ------------------------------------------------------------------ gain

void BM_GainOp(benchmark::State& state) {
    const bool moving = state.range(0) != 0;
    RegisteredOp op("gain");
    op.info->k_setParam(op.instance, "gainDb", -6.0);
    op.info->k_reset(op.instance);
    auto in = testSignal(0.5f);
    std::vector<float> out(kBlock);
    // Only the first input carries a signal; the second pointer is null.
    const float* ins[] = {in.data(), nullptr};
    float* outs[] = {out.data()};
    bool flip = false;
    for (auto _ : state) {
        // The first moving block targets 0 dB, the next -6 dB, and so on, so the target reverses
        // every 128 samples, about 2.7 ms.
        if (moving) op.info->k_setParam(op.instance, "gainDb", (flip = !flip) ? 0.0 : -6.0);
        op.info->k_call(op.instance, ins, outs, kBlock);
        // These two calls make the compiler treat the output as read, so the writes cannot be
        // dropped as dead.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void BM_GainReference(benchmark::State& state) {
    const bool moving = state.range(0) != 0;
    const double coeff = kelm::dsp::onePoleCoeff(0.02, kRate);
    // Starts settled, with db equal to targetDb, so the steady row takes the constant-gain branch
    // from the first block. That branch never recomputes cachedGain, so it has to start out
    // matching cachedDb.
    double targetDb = -6.0, db = -6.0, cachedDb = -6.0, cachedGain = kelm::dsp::dbToGain(-6.0);
    auto in = testSignal(0.5f);
    std::vector<float> out(kBlock);
    bool flip = false;
    for (auto _ : state) {
        if (moving) targetDb = (flip = !flip) ? 0.0 : -6.0;
        // The exact comparison works because the glide below snaps db onto the target once it is
        // within 1e-9. Without the snap, a settled gain might never reach this cheap branch.
        if (db == targetDb) {
            for (int i = 0; i < kBlock; ++i) out[i] = static_cast<float>(in[i] * cachedGain);
        } else {
            for (int i = 0; i < kBlock; ++i) {
                db += (targetDb - db) * coeff;
                if (std::fabs(targetDb - db) < 1e-9) db = targetDb;
                // The conversion from dB runs only when db has moved, so samples after the snap
                // reuse the cached gain. At -59.5 dB or lower the gain becomes exact silence.
                if (db != cachedDb) {
                    cachedDb = db;
                    cachedGain = db <= -59.5 ? 0.0 : kelm::dsp::dbToGain(db);
                }
                out[i] = static_cast<float>(in[i] * cachedGain);
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// ------------------------------------------------------------------- mix

void BM_MixOp(benchmark::State& state) {
    const bool moving = state.range(0) != 0;
    RegisteredOp op("mix");
    op.info->k_setParam(op.instance, "amount", 0.3);
    auto dry = testSignal(0.5f);
    // Half the dry level and inverted: at amount 0.3 the output is 0.7 * 0.5 - 0.3 * 0.25 = 0.275
    // times the sine.
    auto wet = testSignal(-0.25f);
    std::vector<float> out(kBlock);
    const float* ins[] = {dry.data(), wet.data()};
    float* outs[] = {out.data()};
    bool flip = false;
    for (auto _ : state) {
        if (moving) op.info->k_setParam(op.instance, "amount", (flip = !flip) ? 0.7 : 0.3);
        op.info->k_call(op.instance, ins, outs, kBlock);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void BM_MixReference(benchmark::State& state) {
    const bool moving = state.range(0) != 0;
    double dryGain = 0.7, wetGain = 0.3, prevDry = 0.7, prevWet = 0.3;
    auto dry = testSignal(0.5f);
    auto wet = testSignal(-0.25f);
    std::vector<float> out(kBlock);
    bool flip = false;
    for (auto _ : state) {
        if (moving) {
            const double amount = (flip = !flip) ? 0.7 : 0.3;
            dryGain = 1.0 - amount;
            wetGain = amount;
        }
        double gD = prevDry, gW = prevWet;
        const double stepD = (dryGain - gD) / kBlock;
        const double stepW = (wetGain - gW) / kBlock;
        if (stepD == 0.0 && stepW == 0.0) {
            for (int i = 0; i < kBlock; ++i) out[i] = static_cast<float>(dry[i] * gD + wet[i] * gW);
        } else {
            for (int i = 0; i < kBlock; ++i) {
                gD += stepD;
                gW += stepW;
                out[i] = static_cast<float>(dry[i] * gD + wet[i] * gW);
            }
        }
        // Keeps the targets rather than the ramped gD and gW, so rounding from 128 additions does
        // not carry over and held parameters give steps of exactly zero.
        prevDry = dryGain;
        prevWet = wetGain;
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// Argument 0 gives the steady row and 1 the moving row, on op and reference alike, so rows with
// the same argument compare.
BENCHMARK(BM_GainOp)->ArgName("moving")->Arg(0)->Arg(1);
BENCHMARK(BM_GainReference)->ArgName("moving")->Arg(0)->Arg(1);
BENCHMARK(BM_MixOp)->ArgName("moving")->Arg(0)->Arg(1);
BENCHMARK(BM_MixReference)->ArgName("moving")->Arg(0)->Arg(1);

}  // namespace
