// The built-in engines: ns per sample of one sustained voice of every engine
// id at 48 kHz in 128-sample blocks, each family beside its peer: a hand loop
// of the same arithmetic (PolyBLEP saw into the zero-delay ladder, the direct
// sum of 32 partials, the wavetable reads) or Faust's standard-library
// equivalent. Then the rack with 1, 8 and 32 engine voices against the same
// records rendered directly and summed (perSample counters).

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines/ts_synth.h"
#include "engines/ts_synth_shared.h"
#include "engines/wavetable_bank.h"
#include "faust/drum_clap.h"
#include "faust/drum_hat.h"
#include "faust/drum_kick.h"
#include "faust/engine_formants.h"
#include "faust/engine_fm2.h"
#include "faust/engine_korg35.h"
#include "faust/engine_ks.h"
#include "faust/engine_modes.h"
#include "faust/engine_moog_ladder.h"
#include "faust/engine_six_sines.h"
#include "faust/faust_peer.h"
#include "instrument/graph_voice_rack.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;
constexpr double kNoteHz = 220.0;

bool isDrum(int id) { return id >= TS_ENG_DRUM_FIRST && id <= TS_ENG_DRUM_LAST; }

// One voice of an engine holding a note (drums and the string are struck again
// whenever they have ended).
void EngineVoice(benchmark::State& state) {
    const int id = static_cast<int>(state.range(0));
    auto s = std::make_unique<ts_synth>();
    ts_synth_init(s.get(), id, kRate);
    if (!isDrum(id)) {
        ts_synth_set_param(s.get(), TS_P_SUSTAIN, 1.0);
        ts_synth_set_param(s.get(), TS_P_GATE, 1.0);
    }
    if (id == TS_ENG_GRAINX) ts_synth_set_param(s.get(), TS_P_SUB, 0.5);
    // Held as a rack voice holds it: the engine's own gate timer never ends the note.
    auto strike = [&] {
        ts_synth_note_on(s.get(), isDrum(id) ? 261.6256 : kNoteHz, 1.0);
        s->gateLen = std::numeric_limits<int64_t>::max();
    };
    strike();
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        if (!ts_synth_active(s.get())) strike();
        for (float& x : out) x = ts_synth_render1(s.get());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// The limit of the subtractive engines: PolyBLEP saw into the four-pole ladder.
void LimitSawLadder(benchmark::State& state) {
    double st[4] = {}, phase = 0.0;
    const double dt = kNoteHz / kRate;
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        for (float& x : out) {
            phase += dt;
            if (phase >= 1.0) phase -= 1.0;
            const double saw = 2.0 * phase - 1.0 - kelm::dsp::polyBlepResidual(phase, dt);
            x = static_cast<float>(ts_engine::ladder4(st, saw, 900.0, kRate, 1.0, 0.9));
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// Engine 20's peer: its 32 partials summed directly.
void DirectSum32Partials(benchmark::State& state) {
    double theta = 0.0, beta = 0.0;
    const double inc = 2.0 * M_PI * kNoteHz / kRate;
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        for (float& x : out) {
            double sum = 0.0, w = 1.0;
            for (int k = 0; k < 32; ++k, w *= 0.85) sum += w * std::sin(theta + k * beta);
            x = static_cast<float>(sum);
            theta += inc;
            beta += inc;
            if (theta >= 2.0 * M_PI) theta -= 2.0 * M_PI;
            if (beta >= 2.0 * M_PI) beta -= 2.0 * M_PI;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

// Engines 18 and 22's peer: two oscillators' 4 x 4 bank reads and five cubic
// interpolations each, by hand.
void WavetableReadsByHand(benchmark::State& state) {
    const auto& bank = ts_engine::wavetableBank();
    double phase[2] = {0.0, 0.3};
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        for (float& x : out) {
            double sum = 0.0;
            for (int o = 0; o < 2; ++o) {
                phase[o] += kNoteHz / kRate;
                if (phase[o] >= 1.0) phase[o] -= 1.0;
                const double pos = phase[o] * ts_engine::kWtFrameLen;
                const int e = static_cast<int>(pos);
                const double fs = pos - e;
                double col[4];
                for (int f = 0; f < 4; ++f) {
                    const float* row = bank.samples[0][10 + f];
                    col[f] = kelm::dsp::catmullRom(row[(e + 2047) & 2047], row[e], row[(e + 1) & 2047], row[(e + 2) & 2047], fs);
                }
                sum += kelm::dsp::catmullRom(col[0], col[1], col[2], col[3], 0.35);
            }
            x = static_cast<float>(sum);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

template <class Peer>
void Faust(benchmark::State& state, std::vector<std::pair<const char*, float>> controls) {
    runFaustPeer<Peer>(state, std::move(controls), static_cast<int>(kRate), kBlock);
}

// -------------------------------------------------------------- registration
// Each family beside its peers, so their rows are measured close together.
void registerEngineRows() {
    auto engine = [](int id) { benchmark::RegisterBenchmark(("EngineVoice/" + std::to_string(id)).c_str(), EngineVoice)->Arg(id); };
    engine(15);
    benchmark::RegisterBenchmark("LimitSawLadder", LimitSawLadder);
    benchmark::RegisterBenchmark("FaustSawMoogLadder", Faust<Faust_engine_moog_ladder>,
                                 std::vector<std::pair<const char*, float>>{{"freq", 220.f}, {"cutoff", 0.04f}, {"q", 1.f}});
    for (int id : {0, 1, 16, 2, 12, 14}) engine(id);
    engine(13);
    benchmark::RegisterBenchmark("FaustSawKorg35", Faust<Faust_engine_korg35>,
                                 std::vector<std::pair<const char*, float>>{{"freq", 220.f}});
    engine(4);
    benchmark::RegisterBenchmark("FaustFm2", Faust<Faust_engine_fm2>, std::vector<std::pair<const char*, float>>{{"freq", 220.f}});
    engine(19);
    benchmark::RegisterBenchmark("FaustSixSines", Faust<Faust_engine_six_sines>,
                                 std::vector<std::pair<const char*, float>>{{"freq", 220.f}});
    engine(20);
    benchmark::RegisterBenchmark("DirectSum32Partials", DirectSum32Partials);
    for (int id : {17, 21, 23}) engine(id);
    engine(18);
    engine(22);
    benchmark::RegisterBenchmark("WavetableReadsByHand", WavetableReadsByHand);
    engine(3);
    benchmark::RegisterBenchmark("FaustKarplusStrong", Faust<Faust_engine_ks>, std::vector<std::pair<const char*, float>>{{"gate", 1.f}});
    engine(25);
    benchmark::RegisterBenchmark("FaustSixModeFilters", Faust<Faust_engine_modes>,
                                 std::vector<std::pair<const char*, float>>{{"freq", 220.f}});
    engine(24);
    benchmark::RegisterBenchmark("FaustSawThreeResonBp", Faust<Faust_engine_formants>,
                                 std::vector<std::pair<const char*, float>>{{"freq", 110.f}});
    engine(26);
    engine(27);
    for (int id : {5, 6}) engine(id);
    benchmark::RegisterBenchmark("FaustKick", Faust<Faust_drum_kick>, std::vector<std::pair<const char*, float>>{{"gate", 1.f}});
    engine(8);
    benchmark::RegisterBenchmark("FaustClap", Faust<Faust_drum_clap>, std::vector<std::pair<const char*, float>>{{"gate", 1.f}});
    for (int id : {9, 10}) engine(id);
    benchmark::RegisterBenchmark("FaustHat", Faust<Faust_drum_hat>, std::vector<std::pair<const char*, float>>{{"gate", 1.f}});
    engine(7);
    engine(11);
}
const bool kRegistered = (registerEngineRows(), true);

// ------------------------------------------------------------------ the rack
constexpr int kRackEngine = TS_ENG_LADDER;

std::string engineDoc(int id) {
    return R"({"tsEngine":1,"engineId":)" + std::to_string(id) +
           R"(,"params":{"TS_P_SUSTAIN":1,"TS_P_GATE":1}})";
}

void EngineRack(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    auto rack = std::make_unique<tshost::GraphVoiceRack>();
    std::string err;
    for (auto& v : rack->voices)
        if (!v->load(engineDoc(kRackEngine), err)) throw std::runtime_error(err);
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
    state.counters["perSample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void EngineDirect(benchmark::State& state) {
    const int notes = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<ts_synth>> voices;
    for (int k = 0; k < notes; ++k) {
        auto s = std::make_unique<ts_synth>();
        ts_synth_init(s.get(), kRackEngine, kRate);
        ts_synth_set_param(s.get(), TS_P_SUSTAIN, 1.0);
        ts_synth_set_param(s.get(), TS_P_GATE, 1.0);
        ts_synth_note_on(s.get(), 440.0 * std::exp2((40 + k - 69) / 12.0), 100.0 / 127.0);
        s->gateLen = std::numeric_limits<int64_t>::max();
        voices.push_back(std::move(s));
    }
    std::vector<float> sumL(kBlock), sumR(kBlock);
    for (auto _ : state) {
        std::fill(sumL.begin(), sumL.end(), 0.0f);
        std::fill(sumR.begin(), sumR.end(), 0.0f);
        for (auto& s : voices)
            for (int i = 0; i < kBlock; ++i) {
                const float x = ts_synth_render1(s.get());
                sumL[i] += x;
                sumR[i] += x;
            }
        benchmark::DoNotOptimize(sumL.data());
    }
    state.counters["perSample"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// At most 32 of the rack's 34 voices sound at once.
BENCHMARK(EngineRack)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(EngineDirect)->Arg(1)->Arg(8)->Arg(32);

}  // namespace
