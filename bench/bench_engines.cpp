// The built-in engines beside peers that do the same work: ns per sample of
// one voice of every engine id holding A3 (220 Hz) at 48 kHz, rendered through
// the block entry in 64-sample spans as the voice rack calls it, and its peer:
// a hand loop or a Faust program with the same oscillators, filters, tanh
// saturations and envelope stages, in double precision like the engines.
// Each engine row runs next to its peer row, so the two are measured close
// together; both run with denormals flushed, as the instrument's processor
// renders. Then 32 voices of a few engines through the rack against 32 peer
// voices. At exit the program prints the table: engine, ns per voice-sample,
// peer, peer ns, ratio (engine over peer), the median ratio and the worst.
//
// The engines remember their filter coefficients and recompute them only when
// the cutoff moves. A peer does the same as a voice written for speed would:
// where its cutoff follows the envelope, the cutoff is a control that the
// driver sets once per span from the envelope level the program put out on
// its last channel (see CutoffLaw), so the program computes its coefficients
// once per span. Differences that remain, named in each peer's header: the
// cutoff moves per span rather than per sample; the peers run no gate timer
// (the note is held, so the engine's timer never ends it); the engines'
// flushes of tiny filter states are left out.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engines/ts_synth.h"
#include "engines/ts_synth_shared.h"
#include "engines/wavetable_bank.h"
#include "engine_peers_b.h"
#include "faust/engine_acid.h"
#include "faust/engine_bar.h"
#include "faust/engine_bass.h"
#include "faust/engine_dsf.h"
#include "faust/engine_fold.h"
#include "faust/engine_grain.h"
#include "faust/engine_grainx.h"
#include "faust/engine_k35.h"
#include "faust/engine_ladder.h"
#include "faust/engine_ladder2.h"
#include "faust/engine_pad.h"
#include "faust/engine_pluck.h"
#include "faust/engine_pwm.h"
#include "faust/engine_svf.h"
#include "faust/engine_vector.h"
#include "faust/engine_voice.h"
#include "faust/faust_peer.h"
#include "instrument/graph_voice_rack.h"
#include "runtime/audio_thread.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kSpan = 64;        // samples per call of an engine or a peer, as the voice rack calls an engine
constexpr int kRackBlock = 128;  // host block of the rack rows: two spans
constexpr double kNoteHz = 220.0;
constexpr double kDrumHz = 261.6256;  // a drum's own tuning
constexpr double kTwoPi = 2.0 * M_PI;

// ------------------------------------------------------------------ timings
// ns per voice-sample of each row: the median of its runs with the most
// iterations (the repetitions; the shorter runs only size the iteration
// count); printed as the table when the program ends.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}

class Timings {
public:
    void record(const std::string& name, int64_t iterations, double seconds, double voiceSamples) {
        Entry& e = entries_[name];
        if (iterations < e.iterations) return;
        if (iterations > e.iterations) e.ns.clear();
        e.iterations = iterations;
        e.ns.push_back(seconds * 1e9 / (double(iterations) * voiceSamples));
    }
    double ns(const std::string& name) const {
        const auto it = entries_.find(name);
        return it == entries_.end() ? 0.0 : median(it->second.ns);
    }
    std::function<void()> print;
    ~Timings() {
        if (print) print();
    }

private:
    struct Entry {
        int64_t iterations = 0;
        std::vector<double> ns;
    };
    std::map<std::string, Entry> entries_;
};
Timings& timings() {
    static Timings t;
    return t;
}

// CPU seconds of the calling thread: on a loaded machine, time the thread
// spent waiting for a core is not counted.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Runs `block` (`voiceSamples` samples of all voices together) once per
// iteration and records the time under `name`. Denormals are flushed as the
// instrument's processor flushes them around its render (and as a Faust
// architecture does), so a peer's decaying recursion never stalls where the
// engine's explicit flush keeps it clear.
template <class Block>
void timed(benchmark::State& state, const std::string& name, double voiceSamples, Block block) {
    const tshost::ScopedFlushDenormals flushDenormals;
    const double start = threadSeconds();
    for (auto _ : state) block();
    const double took = threadSeconds() - start;
    timings().record(name, state.iterations(), took, voiceSamples);
    state.counters["nsPerVoiceSample"] = took * 1e9 / (double(state.iterations()) * voiceSamples);
}

// ------------------------------------------------------------------ engines
bool isDrum(int id) { return ts_is_drum_engine(id); }

// An engine voice holding its note as a rack voice holds it: the engine's own
// gate timer never ends it; a drum or string that ended is struck again.
struct EngineVoice {
    std::unique_ptr<ts_synth> s = std::make_unique<ts_synth>();
    int id;
    double hz;
    EngineVoice(int engineId, double noteHz) : id(engineId), hz(isDrum(engineId) ? kDrumHz : noteHz) {
        ts_synth_init(s.get(), id, kRate);
        if (!isDrum(id)) {
            ts_synth_set_param(s.get(), TS_P_SUSTAIN, 1.0);
            ts_synth_set_param(s.get(), TS_P_GATE, 1.0);
        }
        if (id == TS_ENG_GRAINX) ts_synth_set_param(s.get(), TS_P_SUB, 0.5);
        strike();
    }
    void strike() {
        ts_synth_note_on(s.get(), hz, 1.0);
        s->gateLen = std::numeric_limits<int64_t>::max();
    }
    void render(float* out, int n) {
        if (!ts_synth_active(s.get())) strike();
        ts_synth_render(s.get(), out, n);
    }
};

std::string engineRow(int id) { return "engine " + std::to_string(id); }

// Spans of one voice, timed under `name`.
template <class Voice>
void oneVoice(benchmark::State& state, const std::string& name, Voice& voice) {
    std::vector<float> out(kSpan);
    timed(state, name, kSpan, [&] {
        voice.render(out.data(), kSpan);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    });
}

void EngineOne(benchmark::State& state, int id) {
    EngineVoice v(id, kNoteHz);
    oneVoice(state, engineRow(id), v);
}

// ------------------------------------------------------------------ peers
// A peer voice renders spans of kSpan samples of its own sound; one instance
// per voice.
struct PeerVoice {
    virtual ~PeerVoice() = default;
    virtual void render(float* out, int n) = 0;
};
using enginepeers::CutoffLaw;
using PeerFactory = std::function<std::unique_ptr<PeerVoice>(double noteHz)>;

struct PeerRow {
    int engine;
    const char* peer;  // what the peer does
    PeerFactory make;
};

// Building blocks of the hand-written peers, written plainly.
struct Phasor {
    double phase = 0.0, inc = 0.0;
    double next() {
        const double t = phase;
        phase += inc;
        if (phase >= 1.0) phase -= 1.0;
        return t;
    }
};

// Linear attack, exponential decay to the sustain level and release by a
// multiply per sample; the note is held.
struct Adsr {
    int stage = 1;
    double level = 0.0, attackStep, decay, sustain;
    Adsr(double attackSec, double decaySec, double sustainLevel)
        : attackStep(1.0 / (attackSec * kRate)), decay(std::exp(-1.0 / (decaySec * kRate))), sustain(sustainLevel) {}
    double tick() {
        switch (stage) {
            case 1:
                level += attackStep;
                if (level >= 1.0) level = 1.0, stage = 2;
                break;
            case 2:
                level = (level - sustain) * decay + sustain;
                if (level - sustain < 0.002) level = sustain, stage = 3;
                break;
            default: break;
        }
        return level;
    }
};

// exp(-t / tau) by a multiply per sample.
struct Decay {
    double value = 1.0, factor;
    explicit Decay(double tauSec) : factor(std::exp(-1.0 / (tauSec * kRate))) {}
    double next() {
        const double v = value;
        value *= factor;
        return v;
    }
};

struct OnePole {
    double y = 0.0, a;
    explicit OnePole(double hz) : a(1.0 - std::exp(-kTwoPi * hz / kRate)) {}
    double next(double x) { return y += (x - y) * a; }
};

struct Biquad {
    double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    static Biquad bandpass(double hz, double q) {
        const double w = kTwoPi * hz / kRate, alpha = std::sin(w) / (2.0 * q), a0 = 1.0 + alpha;
        return {alpha / a0, 0.0, -alpha / a0, -2.0 * std::cos(w) / a0, (1.0 - alpha) / a0};
    }
    static Biquad highpass(double hz, double q) {
        const double w = kTwoPi * hz / kRate, alpha = std::sin(w) / (2.0 * q), c = std::cos(w), a0 = 1.0 + alpha;
        return {(1.0 + c) / 2.0 / a0, -(1.0 + c) / a0, (1.0 + c) / 2.0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
    }
    double next(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        return y;
    }
};

struct Noise {
    uint32_t x = 22222;
    double next() {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return (x >> 8) * (2.0 / 16777216.0) - 1.0;
    }
};

// A drum peer strikes again after the engine's note length.
struct Restrike {
    int64_t left, len;
    explicit Restrike(double seconds) : left(std::llround(seconds * kRate)), len(left) {}
    bool due() {
        if (--left > 0) return false;
        left = len;
        return true;
    }
};

// ------------------------------------------------------ peers of engines 4, 17, 19
// Engine 4: ADSR, the index decaying toward a floor, carrier and modulator
// phasors, two sines.
struct Fm2Peer : PeerVoice {
    Adsr env{0.0015, 0.05, 1.0};
    double index = 1.0, indexDecay = std::exp(-1.0 / (0.02 * kRate));
    Phasor carrier, modulator;
    explicit Fm2Peer(double hz) {
        carrier.inc = hz / kRate;
        modulator.inc = 2.0 * hz / kRate;
    }
    void render(float* out, int n) override {
        for (int i = 0; i < n; ++i) {
            const double e = env.tick();
            index = 0.12 + (index - 0.12) * indexDecay;
            const double m = std::sin(kTwoPi * modulator.next());
            out[i] = static_cast<float>(std::sin(4.0 * m * index + kTwoPi * carrier.next()) * e * 0.33);
        }
    }
};

// Engine 17: ADSR, the distortion envelope, two phasors each through a
// two-segment phase map, two cosines.
struct PdPeer : PeerVoice {
    Adsr env{0.01, 0.05, 1.0};
    double mod = 0.0, modDecay = std::exp(-1.0 / (0.02 * kRate));
    Phasor a, b;
    explicit PdPeer(double hz) {
        a.inc = hz / kRate;
        b.inc = hz * 1.0035 / kRate;
    }
    static double map(double t, double d) { return t < d ? t / (2.0 * d) : 0.5 + (t - d) / (2.0 * (1.0 - d)); }
    void render(float* out, int n) override {
        for (int i = 0; i < n; ++i) {
            const double e = env.tick();
            mod = 0.18 + (mod - 0.18) * modDecay;
            const double d = 0.5 - 0.499 * std::clamp(mod * 0.75, 0.0, 1.0);
            const double x = std::cos(kTwoPi * map(a.next(), d)) + std::cos(kTwoPi * map(b.next(), d));
            out[i] = static_cast<float>(-x * 0.5 * e * 0.385);
        }
    }
};

// Engine 19 (its preset routing): three carriers, each modulated by one
// operator, the sixth feeding back on itself; ADSR and the index envelope.
struct Fm6Peer : PeerVoice {
    Adsr env{0.002, 0.05, 1.0};
    double index = 1.0, indexDecay = std::exp(-1.0 / (0.03 * kRate));
    double phase[6] = {}, inc[6], out6[2] = {};
    explicit Fm6Peer(double hz) {
        for (int k = 0; k < 6; ++k) inc[k] = kTwoPi * hz * (k % 2 ? 2.0 : 1.0) * std::exp2((k - 2) / 3600.0) / kRate;
    }
    void render(float* out, int n) override {
        for (int i = 0; i < n; ++i) {
            const double e = env.tick();
            index = 0.12 + (index - 0.12) * indexDecay;
            const double level = 0.55 * index;
            double sum = 0.0;
            for (int pair = 2; pair >= 0; --pair) {
                const int m = 2 * pair + 1, c = 2 * pair;
                const double fb = pair == 2 ? 0.2 * (out6[0] + out6[1]) : 0.0;
                const double y = std::sin(phase[m] + fb) * level;
                if (pair == 2) out6[1] = out6[0], out6[0] = y;
                sum += std::sin(phase[c] + y);
                for (int k : {m, c}) {
                    phase[k] += inc[k];
                    if (phase[k] >= kTwoPi) phase[k] -= kTwoPi;
                }
            }
            out[i] = static_cast<float>(sum * 0.577 * e * 0.35);
        }
    }
};

// ---------------------------------------------------------- peers of the drums
// Engine 5: a sine whose pitch falls exponentially, a noise click through a
// one-pole and its own decay, the amplitude decay, a soft clip.
struct KickPeer : PeerVoice {
    Restrike again{4.6};
    Phasor osc;
    Decay sweep{0.055}, body{0.577}, click{0.0022};
    OnePole lp{2200.0};
    Noise noise;
    void render(float* out, int n) override {
        for (int i = 0; i < n; ++i) {
            if (again.due()) sweep = Decay(0.055), body = Decay(0.577), click = Decay(0.0022);
            osc.inc = (1.0 + 1.75 * sweep.next()) * 55.0 / kRate;
            const double x0 = noise.next();
            const double x = 1.57 * std::sin(kTwoPi * osc.next()) * body.next() + 1.0 * (x0 - lp.next(x0)) * click.next();
            out[i] = static_cast<float>(x / (std::fabs(x) + 1.0) * 0.7);
        }
    }
};

// Engine 6: a pulse into a resonant state-variable filter whose frequency
// bends (a sine per sample for its coefficient), two bend envelopes, the
// output one-pole.
struct Kick2Peer : PeerVoice {
    Restrike again{5.0};
    double low = 0.0, band = 0.0;
    int64_t pos = 0;
    Decay attackBend{0.0015}, sigh{0.0667};
    OnePole lp{8000.0};
    void render(float* out, int n) override {
        for (int i = 0; i < n; ++i) {
            if (again.due()) pos = 0, attackBend = Decay(0.0015), sigh = Decay(0.0667);
            const double pulse = pos < 48 ? pos / 48.0 : (pos < 96 ? 2.0 - pos / 48.0 : 0.0);
            const double m = pos < 288 ? 1.0 + 0.5 * attackBend.next() : 1.0 - 0.05 * (1.0 - sigh.next());
            const double k = 2.0 * std::sin(M_PI * 50.0 * m / kRate);
            low += k * band;
            band += k * (pulse - low - 0.03 * band);
            out[i] = static_cast<float>(lp.next(band) * 2.0);
            ++pos;
        }
    }
};

// Engine 7: two sines, noise through a high-pass biquad, two decays.
struct SnarePeer : PeerVoice {
    Restrike again{0.75};
    Phasor a, b;
    Biquad hp = Biquad::highpass(3000.0, 0.707);
    Noise noise;
    Decay tone{0.08}, snap{0.15};
    SnarePeer() {
        a.inc = 180.0 / kRate;
        b.inc = 330.0 / kRate;
    }
    void render(float* out, int n) override {
        for (int i = 0; i < n; ++i) {
            if (again.due()) tone = Decay(0.08), snap = Decay(0.15);
            const double t = 0.5 * (std::sin(kTwoPi * a.next()) + std::sin(kTwoPi * b.next()));
            out[i] = static_cast<float>((0.75 * hp.next(noise.next()) * snap.next() + 0.5 * t * tone.next()) * 0.72);
        }
    }
};

// Engine 8: noise through a band-pass biquad; three bursts and a tail, each a
// linear rise and an exponential decay, the envelope their maximum.
struct ClapPeer : PeerVoice {
    Restrike again{0.9};
    Biquad bp = Biquad::bandpass(1500.0, 2.0);
    Noise noise;
    int64_t pos = 0;
    double env[4] = {1, 1, 1, 1}, factor[4];
    ClapPeer() {
        for (int k = 0; k < 4; ++k) factor[k] = std::exp(-1.0 / ((k < 3 ? 0.005 : 0.18) * kRate));
    }
    void render(float* out, int n) override {
        for (int i = 0; i < n; ++i) {
            if (again.due()) pos = 0, std::fill(env, env + 4, 1.0);
            const double b = bp.next(noise.next());
            double e = 0.0;
            for (int k = 0; k < 4; ++k) {
                const int64_t x = pos - k * 432;
                if (x < 0) continue;
                double v;
                if (x < 24) {
                    v = x / 24.0;
                } else {
                    v = env[k];
                    env[k] *= factor[k];
                }
                e = std::max(e, v);
            }
            ++pos;
            out[i] = static_cast<float>(b * e * 1.92);
        }
    }
};

// Engines 9 and 10: six square phasors, a band-pass and a high-pass biquad,
// one decay.
struct ClusterPeer : PeerVoice {
    Restrike again;
    double tau;
    Phasor osc[6];
    Biquad bp, hp;
    Decay level;
    ClusterPeer(double decaySec, double toneHz, double hpHz)
        : again(decaySec * 13.8), tau(decaySec), bp(Biquad::bandpass(toneHz, 2.0)), hp(Biquad::highpass(hpHz, 0.707)),
          level(decaySec) {
        constexpr double kHz[6] = {205, 304, 369, 522, 540, 800};
        for (int k = 0; k < 6; ++k) osc[k].inc = kHz[k] / kRate;
    }
    void render(float* out, int n) override {
        for (int i = 0; i < n; ++i) {
            if (again.due()) level = Decay(tau);
            double source = 0.0;
            for (Phasor& o : osc) source += o.next() < 0.5 ? 1.0 : -1.0;
            out[i] = static_cast<float>(hp.next(bp.next(source / 6.0)) * level.next() * 6.0);
        }
    }
};

// Engine 11: carrier and modulator sines, index, pitch and amplitude decays,
// a soft clip into a one-pole.
struct FmDrumPeer : PeerVoice {
    Restrike again{3.3};
    double carrier = 0.0, modulator = 0.0;
    Decay amp{0.368}, index{0.122}, drop{0.064};
    OnePole tone{200.0 * std::pow(90.0, 0.8)};
    void render(float* out, int n) override {
        for (int i = 0; i < n; ++i) {
            if (again.due()) amp = Decay(0.368), index = Decay(0.122), drop = Decay(0.064), carrier = modulator = 0.0;
            const double inc = (1.0 + 3.25 * drop.next()) * kTwoPi * 60.0 / kRate;
            carrier += inc;
            modulator += 1.5 * inc;
            if (carrier >= kTwoPi) carrier -= kTwoPi;
            if (modulator >= kTwoPi) modulator -= kTwoPi;
            const double x = 2.2 * std::sin(std::sin(modulator) * 4.0 * index.next() + carrier) * amp.next();
            out[i] = static_cast<float>(tone.next(1.18 * x / (std::fabs(x) + 1.0)) * 0.62);
        }
    }
};

// ------------------------------------------------------------ Faust peers
// A Faust program rendering one span per compute(). With a cutoff law, the
// program's "cutoff" control follows the envelope it puts out on its last
// channel: set once per span, it is what the program's control section derives
// the filter coefficients from.
template <class FaustClass>
struct FaustVoice : PeerVoice {
    FaustPeer<FaustClass> dsp{static_cast<int>(kRate), kSpan};
    std::optional<enginepeers::SpanCutoff> cutoff;
    FAUSTFLOAT* cutoffZone = nullptr;
    FaustVoice(double noteHz, const std::vector<std::pair<const char*, float>>& controls,
               const std::optional<CutoffLaw>& law) {
        dsp.set("freq", static_cast<float>(noteHz));
        for (const auto& [label, value] : controls)
            if (!dsp.set(label, value)) throw std::runtime_error(std::string("no Faust control ") + label);
        if (law) {
            cutoff.emplace(*law, kRate, kSpan);
            cutoffZone = dsp.zone("cutoff");
            if (!cutoffZone || dsp.outputCount() < 2) throw std::runtime_error("no cutoff control or envelope output");
            *cutoffZone = static_cast<FAUSTFLOAT>(cutoff->value());
        }
    }
    void render(float* out, int n) override {
        dsp.compute();
        std::copy(dsp.output(0), dsp.output(0) + n, out);
        if (cutoff) {
            const double env = dsp.output(static_cast<int>(dsp.outputCount()) - 1)[n - 1];
            *cutoffZone = static_cast<FAUSTFLOAT>(cutoff->follow(env));
        }
    }
};

template <class FaustClass>
PeerFactory faust(std::vector<std::pair<const char*, float>> controls = {}, std::optional<CutoffLaw> law = {}) {
    return [controls, law](double hz) { return std::make_unique<FaustVoice<FaustClass>>(hz, controls, law); };
}

// The cutoff laws of the engines' filters (see CutoffLaw): the smoothed
// ladder cutoff of engines 0, 1, 21, 26 and 27 (and of 18 and 22, whose hand
// peers hold a SpanLadder), the unsmoothed cutoffs of engine 12 and of
// engines 14..16, engine 13's low-pass opening.
CutoffLaw smoothedLadder(double baseHz, double depthOct, double tauSec) {
    return {baseHz, depthOct, 30.0, 0.45 * kRate, tauSec};
}
CutoffLaw pwmCutoff(double baseHz, double depthOct) { return {baseHz, depthOct, 30.0, 0.45 * kRate}; }
CutoffLaw directCutoff(double baseHz, double depthOct) { return {baseHz, depthOct, 20.0, 0.5 * kRate - 100.0}; }
CutoffLaw k35Opening(double base, double depth) { return {base, depth, 0.0, 1.0, 0.0, true}; }

template <class Peer, class... Args>
PeerFactory hand(Args... args) {
    return [=](double hz) {
        if constexpr (std::is_constructible_v<Peer, double, Args...>)
            return std::unique_ptr<PeerVoice>(std::make_unique<Peer>(hz, args...));
        else
            return std::unique_ptr<PeerVoice>(std::make_unique<Peer>(args...));
    };
}

// ------------------------------------------------------------ the peer table
const std::vector<PeerRow>& peerRows() {
    static const std::vector<PeerRow> rows = {
        {TS_ENG_FM2, "ADSR, index decay, two sines", hand<Fm2Peer>()},
        {5, "swept sine, noise click, three decays, soft clip", hand<KickPeer>()},
        {6, "pulse into swept SVF, two bends, one-pole", hand<Kick2Peer>()},
        {7, "two sines, noise high-pass, two decays", hand<SnarePeer>()},
        {8, "noise band-pass, four burst envelopes", hand<ClapPeer>()},
        {9, "six squares, band-pass, high-pass, decay", hand<ClusterPeer>(0.08, 8000.0, 8000.0)},
        {10, "six squares, band-pass, high-pass, decay", hand<ClusterPeer>(1.5, 6500.0, 7000.0)},
        {11, "two sines, three decays, clip, one-pole", hand<FmDrumPeer>()},
        {TS_ENG_PD, "ADSR, distortion envelope, two mapped cosines", hand<PdPeer>()},
        {TS_ENG_FM6, "ADSR, index decay, six sines, feedback", hand<Fm6Peer>()},
        // Peers of engines 0-3, 12-16, 18, 20-27
        {TS_ENG_BASS, "ADSR, two saws, sub square, tanh, ladder (Faust)",
         faust<Faust_engine_bass>({{"gate", 1.f}}, smoothedLadder(900.0, 4.0 * 0.55, 0.004))},
        {TS_ENG_PAD, "ADSR, four saws, sub square, tanh, ladder (Faust)",
         faust<Faust_engine_pad>({{"gate", 1.f}}, smoothedLadder(4200.0, 3.0 * 0.18, 0.006))},
        {TS_ENG_ACID, "saw, two decays, smoothed cutoff, tanh, ladder, tanh (Faust)", faust<Faust_engine_acid>()},
        {TS_ENG_PLUCK, "delay loop, damped average, one-pole, peak follower (Faust)", faust<Faust_engine_pluck>()},
        {TS_ENG_PWM, "ADSR, pulse, saw, band-limited sub, five-tanh ladder (Faust)",
         faust<Faust_engine_pwm>({{"gate", 1.f}}, pwmCutoff(1200.0, 4.0 * 0.4))},
        {TS_ENG_K35, "ADSR, blend, tanh, Korg-35 high-pass, low-pass with follower (Faust)",
         faust<Faust_engine_k35>({{"gate", 1.f}}, k35Opening(0.55, 0.35))},
        {TS_ENG_SVF, "ADSR, two saws, tanh, state-variable filter (Faust)",
         faust<Faust_engine_svf>({{"gate", 1.f}}, directCutoff(1100.0, 4.0 * 0.3))},
        {TS_ENG_LADDER, "ADSR, two saw-square blends, five-tanh ladder (Faust)",
         faust<Faust_engine_ladder>({{"gate", 1.f}}, directCutoff(900.0, 4.0 * 0.35))},
        {TS_ENG_LADDER2, "ADSR, two saws, boosted five-tanh ladder (Faust)",
         faust<Faust_engine_ladder2>({{"gate", 1.f}}, directCutoff(1000.0, 4.0 * 0.35))},
        {TS_ENG_WAVETABLE, "two bank reads, LFO, tanh, ladder", hand<enginepeers::WavetablePeer<PeerVoice>>(kRate, kSpan)},
        {TS_ENG_DSF, "ADSR, LFO, closed-form partial sum (Faust)", faust<Faust_engine_dsf>({{"gate", 1.f}})},
        {TS_ENG_VECTOR, "ADSR, LFO, four sources, tanh, ladder (Faust)",
         faust<Faust_engine_vector>({{"gate", 1.f}}, smoothedLadder(2000.0, 4.0 * 0.3, 0.004))},
        {TS_ENG_MORPH, "bank read, LFO, tanh, ladder", hand<enginepeers::MorphPeer<PeerVoice>>(kRate, kSpan)},
        {TS_ENG_FOLD, "ADSR, FM sine, folder, one-pole, low-pass gate (Faust)", faust<Faust_engine_fold>({{"gate", 1.f}})},
        {TS_ENG_VOICE, "ADSR, saw, noise, three moving formants, tanh (Faust)", faust<Faust_engine_voice>({{"gate", 1.f}})},
        {TS_ENG_BAR, "ADSR, noise strike, six mode resonators, tanh (Faust)", faust<Faust_engine_bar>({{"gate", 1.f}})},
        {TS_ENG_GRAIN, "ADSR, harmonic series, tanh, ladder (Faust)",
         faust<Faust_engine_grain>({{"gate", 1.f}}, smoothedLadder(2500.0, 3.0 * 0.2, 0.006))},
        {TS_ENG_GRAINX, "ADSR, sine sub, two tanh ladders (Faust)",
         faust<Faust_engine_grainx>({{"gate", 1.f}}, smoothedLadder(7200.0, 0.0, 0.006))},
        // End of the peers of engines 0-3, 12-16, 18, 20-27
    };
    return rows;
}

std::string peerRow(const PeerRow& row) { return "peer " + std::to_string(row.engine) + ": " + row.peer; }

void PeerOne(benchmark::State& state, const PeerRow* row) {
    auto peer = row->make(kNoteHz);
    oneVoice(state, peerRow(*row), *peer);
}

// ------------------------------------------------------------------ the rack
constexpr int kRackVoices = 32;
constexpr int kRackEngines[] = {TS_ENG_BASS, TS_ENG_LADDER, TS_ENG_FM6, TS_ENG_BAR};

std::string engineDoc(int id) {
    return R"({"tsEngine":1,"engineId":)" + std::to_string(id) + R"(,"params":{"TS_P_SUSTAIN":1,"TS_P_GATE":1}})";
}

double keyHz(int key) { return 440.0 * std::exp2((key - 69) / 12.0); }

std::string rackRow(int id) { return "rack of 32, engine " + std::to_string(id); }
std::string peerRackRow(int id) { return "32 peers of engine " + std::to_string(id); }

void EngineRack(benchmark::State& state, int id) {
    auto rack = std::make_unique<tshost::GraphVoiceRack>();
    std::string err;
    for (auto& v : rack->voices)
        if (!v->load(engineDoc(id), err)) throw std::runtime_error(err);
    if (!rack->prepare(kRate, kRackBlock, err)) throw std::runtime_error(err);
    tshost::AudioBuffer out(2, kRackBlock);
    tshost::MidiEventList midi;
    for (int k = 0; k < kRackVoices; ++k) midi.add(tshost::MidiEvent::make(0, 0x90, 0, 40 + k, 100));
    rack->render(out.block(kRackBlock), midi);
    timed(state, rackRow(id), kRackVoices * kRackBlock, [&] {
        midi.clear();
        rack->render(out.block(kRackBlock), midi);
        benchmark::DoNotOptimize(out.channel(0));
    });
}

void PeerRack(benchmark::State& state, const PeerRow* row) {
    std::vector<std::unique_ptr<PeerVoice>> voices;
    for (int k = 0; k < kRackVoices; ++k) voices.push_back(row->make(keyHz(40 + k)));
    std::vector<float> one(kSpan), sumL(kRackBlock), sumR(kRackBlock);
    timed(state, peerRackRow(row->engine), kRackVoices * kRackBlock, [&] {
        std::fill(sumL.begin(), sumL.end(), 0.0f);
        std::fill(sumR.begin(), sumR.end(), 0.0f);
        for (auto& v : voices)
            for (int done = 0; done < kRackBlock; done += kSpan) {
                v->render(one.data(), kSpan);
                for (int i = 0; i < kSpan; ++i) sumL[done + i] += one[i], sumR[done + i] += one[i];
            }
        benchmark::DoNotOptimize(sumL.data());
        benchmark::DoNotOptimize(sumR.data());
    });
}

const PeerRow* rowOf(int engine) {
    for (const PeerRow& row : peerRows())
        if (row.engine == engine) return &row;
    return nullptr;
}

void printTable() {
    const Timings& t = timings();
    std::vector<double> ratios;
    int worst = -1;
    double worstRatio = 0.0;
    std::printf("\n%-8s %14s  %-68s %10s %7s\n", "engine", "ns/v-sample", "peer", "peer ns", "ratio");
    for (int id = 0; id < TS_ENG_COUNT; ++id) {
        const double ns = t.ns(engineRow(id));
        if (ns <= 0.0) continue;
        const PeerRow* row = rowOf(id);
        const double peerNs = row ? t.ns(peerRow(*row)) : 0.0;
        if (peerNs > 0.0) {
            ratios.push_back(ns / peerNs);
            if (ns / peerNs > worstRatio) worst = id, worstRatio = ns / peerNs;
            std::printf("%-8d %14.2f  %-68s %10.2f %7.2f\n", id, ns, row->peer, peerNs, ns / peerNs);
        } else {
            std::printf("%-8d %14.2f  %-68s\n", id, ns, row ? row->peer : "no peer");
        }
    }
    if (!ratios.empty())
        std::printf("median ratio %.2f over %zu engines, worst %.2f (engine %d)\n", median(ratios), ratios.size(),
                    worstRatio, worst);
    for (int id : kRackEngines) {
        const double ns = t.ns(rackRow(id)), peerNs = t.ns(peerRackRow(id));
        if (ns > 0.0 && peerNs > 0.0)
            std::printf("32 voices of engine %-3d %8.2f ns/v-sample, 32 peer voices %8.2f, ratio %.2f\n", id, ns,
                        peerNs, ns / peerNs);
    }
}

// Each engine beside its peer, so the two rows are measured close together.
void registerRows() {
    // The table is printed while statics are destroyed: the rows, built
    // before the timings, outlive them.
    peerRows();
    timings().print = printTable;
    for (int id = 0; id < TS_ENG_COUNT; ++id) {
        benchmark::RegisterBenchmark(("EngineVoice/" + std::to_string(id)).c_str(), EngineOne, id);
        if (const PeerRow* row = rowOf(id))
            benchmark::RegisterBenchmark(("EnginePeer/" + std::to_string(id)).c_str(), PeerOne, row);
    }
    for (int id : kRackEngines) {
        benchmark::RegisterBenchmark(("EngineRack32/" + std::to_string(id)).c_str(), EngineRack, id);
        if (const PeerRow* row = rowOf(id))
            benchmark::RegisterBenchmark(("EnginePeerRack32/" + std::to_string(id)).c_str(), PeerRack, row);
    }
}
const bool kRegistered = (registerRows(), true);

}  // namespace
