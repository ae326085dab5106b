/*
 * Turns note events and parameter changes into float audio for one voice, choosing the code path
 * by engine id. Initialisation zeroes the voice, seeds its phases and loads a preset, so it has to
 * come before any other call. A note-on sets pitch, velocity and envelope state, and each render
 * call then advances that state. Rendering runs in spans: an engine fills a buffer of doubles, and
 * a delivery step converts it to floats and resets the filter memory if a sample is not finite.
 * Drum ids branch off early in the shared entry points and keep their state in a drum model of
 * their own.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "engines/ts_synth.h"
#include "engines/ts_backends.h"
#include "engines/ts_synth_shared.h"
#include "engines/wavetable_bank.h"
#include "ops/common/helpers.h"

namespace {

using namespace ts_engine;
using kelm::dsp::roundToInt;
using kelm::dsp::truncToInt;

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr double kDrumReferenceHz = 261.6256;  // middle C

// Block renderers of the synthesis engines by id; the drum ids 5..11 go to the
// drum models instead. An id without a renderer renders silence and reports
// itself inactive.
constexpr BlockRenderer kRenderers[TS_ENG_COUNT] = {
    renderBassBlock,
    renderPadBlock,
    renderAcidBlock,
    renderPluckBlock,
    renderFm2Block,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    renderPwmBlock,
    renderK35Block,
    renderSvfBlock,
    renderLadderBlock,
    renderLadder2Block,
    renderPdBlock,
    renderWavetableBlock,
    renderFm6Block,
    renderDsfBlock,
    renderVectorBlock,
    renderMorphBlock,
    renderFoldBlock,
    renderVoiceBlock,
    renderBarBlock,
    renderGrainBlock,
    renderGrainxBlock,
};

// The bounds test comes before the table access, so a negative or too large id gives nullptr, the
// same answer as a drum id, and callers need only one check.
BlockRenderer rendererFor(int id) { return (id < 0 || id >= TS_ENG_COUNT) ? nullptr : kRenderers[id]; }

// Engines that run the ADSR (and with it the gate timer).
bool hasAdsr(int id) { return id == TS_ENG_BASS || id == TS_ENG_PAD || id == TS_ENG_FM2 || (id >= 12 && id <= 27); }

struct Preset {
    int slot;
    double value;
};

// Preset slot values in engine units; slots not listed are 0.
void loadPreset(ts_synth* s) {
    // Writes straight into the slots, without the scaling of ts_synth_set_param. A preset DETUNE
    // of 12 is therefore what the setter would store for 0.24, since it multiplies by 50. Values
    // added here must already be scaled.
    auto put = [s](std::initializer_list<Preset> values) {
        for (const Preset& v : values) s->p[v.slot] = v.value;
    };
    switch (s->engineId) {
        case 0:
            put({{TS_P_DETUNE, 12}, {TS_P_SUB, 0.6}, {TS_P_CUTOFF, 900}, {TS_P_RES, 0.25}, {TS_P_ENVAMT, 0.55},
                 {TS_P_ATTACK, 0.02}, {TS_P_DECAY, 0.35}, {TS_P_SUSTAIN, 0.45}, {TS_P_RELEASE, 0.25},
                 {TS_P_GATE, 0.35}, {TS_P_DRIVE, 0.25}, {TS_P_LEVEL, 0.9}});
            // Starts at the CUTOFF loaded above, because the zeroing in ts_synth_init would
            // otherwise leave it at 0. The two numbers have to be changed together, here and in
            // the other cases that set it.
            s->cutoffSm = 900;
            break;
        case 1:
            put({{TS_P_DETUNE, 14}, {TS_P_SUB, 0.15}, {TS_P_CUTOFF, 4200}, {TS_P_RES, 0.12}, {TS_P_ENVAMT, 0.18},
                 {TS_P_ATTACK, 0.45}, {TS_P_DECAY, 0.5}, {TS_P_SUSTAIN, 0.8}, {TS_P_RELEASE, 0.55},
                 {TS_P_GATE, 0.75}, {TS_P_DRIVE, 0.08}, {TS_P_LEVEL, 0.8}});
            s->cutoffSm = 4200;
            break;
        case 2:
            put({{TS_P_CUTOFF, 600}, {TS_P_RES, 0.65}, {TS_P_ENVMOD, 0.6}, {TS_P_ACCENT, 0.7}, {TS_P_DECAY, 0.4},
                 {TS_P_DRIVE, 0.35}, {TS_P_LEVEL, 0.9}});
            s->cutoffSm = 600;
            break;
        case 3:
            put({{TS_P_DAMP, 0.25}, {TS_P_EXCITE, 0.6}, {TS_P_BODY, 0.5}, {TS_P_LEVEL, 1.0}});
            s->stringLen = 337;
            break;
        case 4:
            put({{TS_P_ATTACK, 0.005}, {TS_P_DECAY, 0.45}, {TS_P_SUSTAIN, 0.35}, {TS_P_RELEASE, 0.3},
                 {TS_P_GATE, 0.4}, {TS_P_LEVEL, 0.6}, {TS_P_RATIO, 2}, {TS_P_INDEX, 4}, {TS_P_IDECAY, 0.35}});
            break;
        case 12:
            put({{TS_P_WAVE, 0.25}, {TS_P_SUB, 0.6}, {TS_P_CUTOFF, 1200}, {TS_P_RES, 0.3}, {TS_P_ENVAMT, 0.4},
                 {TS_P_ATTACK, 0.02}, {TS_P_DECAY, 0.4}, {TS_P_SUSTAIN, 0.6}, {TS_P_RELEASE, 0.4},
                 {TS_P_GATE, 0.5}, {TS_P_DRIVE, 1.0}, {TS_P_LEVEL, 0.9}});
            s->pulseWidth = 0.5;
            s->octaveSel = 1;
            break;
        case 13:
            put({{TS_P_WAVE, 0.5}, {TS_P_RES, 0.5}, {TS_P_ENVAMT, 0.35}, {TS_P_ATTACK, 0.005}, {TS_P_DECAY, 0.35},
                 {TS_P_SUSTAIN, 0.5}, {TS_P_RELEASE, 0.3}, {TS_P_GATE, 0.45}, {TS_P_DRIVE, 0.25},
                 {TS_P_LEVEL, 0.9}});
            s->k35Cutoff = 0.55;
            s->k35HpCutoff = 0.0;
            // Depends on sampleRate, so ts_synth_init has to store the rate before it loads the
            // preset.
            ts_k35_init(&s->k35, s->sampleRate);
            break;
        case 14:
            put({{TS_P_DETUNE, 9}, {TS_P_CUTOFF, 1100}, {TS_P_RES, 0.35}, {TS_P_ENVAMT, 0.3}, {TS_P_ATTACK, 0.12},
                 {TS_P_DECAY, 0.5}, {TS_P_SUSTAIN, 0.7}, {TS_P_RELEASE, 0.5}, {TS_P_GATE, 0.6},
                 {TS_P_DRIVE, 1.0}, {TS_P_LEVEL, 0.9}});
            s->svfMix = 0.0;
            break;
        case 15:
            put({{TS_P_WAVE, 0.15}, {TS_P_DETUNE, 7}, {TS_P_CUTOFF, 900}, {TS_P_RES, 0.3}, {TS_P_ENVAMT, 0.35},
                 {TS_P_ATTACK, 0.05}, {TS_P_DECAY, 0.45}, {TS_P_SUSTAIN, 0.65}, {TS_P_RELEASE, 0.45},
                 {TS_P_GATE, 0.55}, {TS_P_DRIVE, 1.0}, {TS_P_LEVEL, 0.9}});
            break;
        case 16:
            put({{TS_P_DETUNE, 11}, {TS_P_CUTOFF, 1000}, {TS_P_RES, 0.35}, {TS_P_ENVAMT, 0.35}, {TS_P_ATTACK, 0.03},
                 {TS_P_DECAY, 0.45}, {TS_P_SUSTAIN, 0.6}, {TS_P_RELEASE, 0.4}, {TS_P_GATE, 0.55},
                 {TS_P_DRIVE, 1.0}, {TS_P_LEVEL, 0.9}});
            s->ladderBoost = 0.5;
            break;
        case 17:
            put({{TS_P_WAVE, 0.34}, {TS_P_DETUNE, 6}, {TS_P_SUB, 0.18}, {TS_P_ENVAMT, 0.75}, {TS_P_ENVMOD, 0.45},
                 {TS_P_ATTACK, 0.05}, {TS_P_DECAY, 0.45}, {TS_P_SUSTAIN, 0.55}, {TS_P_RELEASE, 0.55},
                 {TS_P_GATE, 0.45}, {TS_P_LEVEL, 0.7}});
            s->modEnv = 0.0;
            break;
        case 18:
            put({{TS_P_WAVE, 0.35}, {TS_P_DETUNE, 7}, {TS_P_SUB, 0.25}, {TS_P_CUTOFF, 2400}, {TS_P_RES, 0.18},
                 {TS_P_ENVAMT, 0.25}, {TS_P_ENVMOD, 0.39}, {TS_P_ATTACK, 0.55}, {TS_P_DECAY, 0.5},
                 {TS_P_SUSTAIN, 0.8}, {TS_P_RELEASE, 0.75}, {TS_P_GATE, 0.6}, {TS_P_DRIVE, 0.1},
                 {TS_P_LEVEL, 0.85}});
            s->cutoffSm = 2400;
            wavetableBank();
            break;
        case 19:
            put({{TS_P_WAVE, 4.0 / 31.0}, {TS_P_DETUNE, 4}, {TS_P_RES, 0.29}, {TS_P_ATTACK, 0.02},
                 {TS_P_DECAY, 0.55}, {TS_P_SUSTAIN, 0.4}, {TS_P_RELEASE, 0.55}, {TS_P_GATE, 0.45},
                 {TS_P_LEVEL, 0.8}, {TS_P_RATIO, 2}, {TS_P_INDEX, 6.6}, {TS_P_IDECAY, 0.4}});
            // This slot holds a frequency ratio, so 1.0 means no detuning. It replaces the 0 left
            // by zeroing and stands until the first note computes the real ratios from DETUNE.
            for (int k = 0; k < TS_FM6_OPS; ++k) s->work[k * TS_FM6_OP_STRIDE + TS_FM6_DETUNE] = 1.0;
            break;
        case 20:
            put({{TS_P_WAVE, 23.0 / 31.0}, {TS_P_SUB, 0.2}, {TS_P_RES, 0.85}, {TS_P_ENVMOD, 0.3},
                 {TS_P_ATTACK, 0.45}, {TS_P_DECAY, 0.5}, {TS_P_SUSTAIN, 0.85}, {TS_P_RELEASE, 0.8},
                 {TS_P_GATE, 0.6}, {TS_P_LEVEL, 0.8}, {TS_P_RATIO, 1.0}});
            break;
        case 21:
            put({{TS_P_WAVE, 0.5}, {TS_P_SUB, 0.5}, {TS_P_CUTOFF, 2000}, {TS_P_RES, 0.15}, {TS_P_ENVAMT, 0.3},
                 {TS_P_ENVMOD, 0.25}, {TS_P_ACCENT, 0.3}, {TS_P_ATTACK, 0.3}, {TS_P_DECAY, 0.5},
                 {TS_P_SUSTAIN, 0.8}, {TS_P_RELEASE, 0.7}, {TS_P_GATE, 0.6}, {TS_P_DRIVE, 0.1},
                 {TS_P_LEVEL, 0.85}});
            s->cutoffSm = 2000;
            break;
        case 22:
            put({{TS_P_WAVE, 0.3}, {TS_P_SUB, 0.5}, {TS_P_CUTOFF, 2600}, {TS_P_RES, 0.12}, {TS_P_ENVAMT, 0.25},
                 {TS_P_ENVMOD, 0.2}, {TS_P_ATTACK, 0.4}, {TS_P_DECAY, 0.5}, {TS_P_SUSTAIN, 0.8},
                 {TS_P_RELEASE, 0.8}, {TS_P_GATE, 0.6}, {TS_P_DRIVE, 0.08}, {TS_P_LEVEL, 0.85}});
            s->cutoffSm = 2600;
            wavetableBank();
            break;
        case 23:
            put({{TS_P_WAVE, 0.45}, {TS_P_SUB, 0.5}, {TS_P_CUTOFF, 6000}, {TS_P_RES, 0.25}, {TS_P_ENVMOD, 0.35},
                 {TS_P_DECAY, 0.5}, {TS_P_SUSTAIN, 1.0}, {TS_P_RELEASE, 0.55}, {TS_P_GATE, 0.55},
                 {TS_P_LEVEL, 0.9}, {TS_P_RATIO, 1.5}, {TS_P_INDEX, 3.6}});
            break;
        case 24:
            put({{TS_P_WAVE, 0.25}, {TS_P_SUB, 0.5}, {TS_P_RES, 0.18}, {TS_P_ENVMOD, 0.35}, {TS_P_ATTACK, 0.4},
                 {TS_P_DECAY, 0.5}, {TS_P_SUSTAIN, 0.85}, {TS_P_RELEASE, 0.75}, {TS_P_GATE, 0.6},
                 {TS_P_LEVEL, 0.85}});
            break;
        case 25:
            put({{TS_P_WAVE, 0.45}, {TS_P_SUB, 0.4}, {TS_P_ENVMOD, 0.55}, {TS_P_ACCENT, 0.35}, {TS_P_DECAY, 0.5},
                 {TS_P_SUSTAIN, 1.0}, {TS_P_RELEASE, 0.8}, {TS_P_GATE, 0.7}, {TS_P_LEVEL, 0.9}});
            break;
        case 26:
            put({{TS_P_WAVE, 0.3}, {TS_P_SUB, 0.25}, {TS_P_CUTOFF, 2500}, {TS_P_RES, 0.1}, {TS_P_ENVAMT, 0.2},
                 {TS_P_ENVMOD, 0.6}, {TS_P_ACCENT, 0.5}, {TS_P_ATTACK, 0.35}, {TS_P_DECAY, 0.5},
                 {TS_P_SUSTAIN, 0.85}, {TS_P_RELEASE, 0.85}, {TS_P_GATE, 0.6}, {TS_P_DRIVE, 0.05},
                 {TS_P_LEVEL, 0.85}});
            s->cutoffSm = 2500;
            break;
        case 27:
            put({{TS_P_CUTOFF, 7200}, {TS_P_RES, 0.1}, {TS_P_ATTACK, 0.05}, {TS_P_DECAY, 0.4}, {TS_P_SUSTAIN, 0.85},
                 {TS_P_RELEASE, 0.5}, {TS_P_GATE, 0.6}, {TS_P_DRIVE, 0.05}, {TS_P_LEVEL, 0.9}});
            s->cutoffSm = 7200;
            // Zero means that no pool entry is held. A positive value is the entry's index plus
            // one, which is why users of the claim subtract 1.
            s->poolClaim = 0;
            break;
        default: break;
    }
}

// Gate time in seconds from GATE: engine 0 0.03 .. 2 s, engine 1 0.05 .. 4 s,
// the other ADSR engines 0.03 .. 2 s, all exponential in the parameter.
double gateSeconds(const ts_synth* s) {
    // The clamp keeps the result within the ranges above even when GATE was set outside 0 .. 1.
    // For example, engine 0 with its preset 0.35 gives 0.03 * 66.67^0.35, about 0.13 s.
    const double g = std::clamp(s->p[TS_P_GATE], 0.0, 1.0);
    if (s->engineId == TS_ENG_BASS) return 0.03 * std::pow(2.0 / 0.03, g);
    if (s->engineId == TS_ENG_PAD) return 0.05 * std::pow(4.0 / 0.05, g);
    return 0.03 * std::pow(66.6667, g);
}

// Restarts the envelope from zero, even when the previous note is still sounding. The gate length
// is worked out here from the GATE value in force at the note's start: 0.13 s at 48 kHz is about
// 6260 samples.
void startAdsr(ts_synth* s) {
    s->envStage = TS_ENV_ATTACK;
    s->gateCount = 0;
    s->envLevel = 0.0;
    s->gateLen = roundToInt(gateSeconds(s) * s->sampleRate, kI64Min, kI64Max, 0);
}

// A renderer whose output turned non-finite (a setting far outside its range)
// restarts its signal state from silence rather than keeping it.
void clearSignalState(ts_synth* s) {
    // Only the memory that can carry a bad value onward is reset. Envelope stage, pitch, phases
    // and parameters stay as they are, so the note goes on after the reset.
    std::fill(s->flt, s->flt + 4, 0.0);
    std::fill(s->fltR, s->fltR + 4, 0.0);
    std::fill(s->stageMem, s->stageMem + 4, 0.0);
    s->lp1 = 0.0;
    // The cutoff restarts at its limited target and not at zero, the same starting value a GRAINX
    // note-on uses.
    s->cutoffSm = limitedCutoff(s, s->p[TS_P_CUTOFF]);
    if (s->engineId == TS_ENG_K35) ts_k35_init(&s->k35, s->sampleRate);
    if (s->engineId == TS_ENG_FM6) {
        // The loop stops before the DETUNE slot. That slot is a ratio written only at init and
        // note-on, so clearing it would leave the operators with a ratio of 0 for the rest of the
        // note.
        for (int k = 0; k < TS_FM6_OPS; ++k)
            for (int slot = 0; slot < TS_FM6_DETUNE; ++slot) s->work[k * TS_FM6_OP_STRIDE + slot] = 0.0;
    } else if (s->engineId == TS_ENG_VOICE || s->engineId == TS_ENG_BAR) {
        std::fill(s->work, s->work + TS_BAR_STATES, 0.0);
    }
}

// A span of the engine's output as floats, in one pass that vectorises: each
// float flushed as flushDenormal does, the non-finite ones noted by their
// exponent bits. A sample that is not finite as a float (NaN, infinite, or
// past the float range) silences the rest of the span, and the next span
// starts from a cleared signal state.
void deliver(ts_synth* s, const double* y, float* out, int n) {
    // With the sign bit removed, IEEE floats sort in the same order as their bit patterns, so the
    // magnitude test against 1e-30 can be an integer comparison. An exponent field of all ones
    // marks an infinity or a NaN.
    constexpr uint32_t kFloorBits = std::bit_cast<uint32_t>(1e-30f), kExponent = 0x7f800000u;
    uint32_t nonFinite = 0;
    for (int i = 0; i < n; ++i) {
        const float v = static_cast<float>(y[i]);
        const uint32_t bits = std::bit_cast<uint32_t>(v);
        // The result is gathered with OR and not by leaving the loop, since an early exit would
        // stop the loop from vectorising.
        nonFinite |= (bits & kExponent) == kExponent;
        // Infinities and NaNs have bit patterns above the floor, so they are stored unchanged and
        // the search below can still find them.
        out[i] = (bits & 0x7fffffffu) < kFloorBits ? 0.0f : v;
    }
    if (nonFinite) {
        // The search needs no bound: the flag is set only when some sample in out is not finite,
        // so it stops before n. Samples ahead of that one are kept.
        int i = 0;
        while (std::isfinite(out[i])) ++i;
        std::fill(out + i, out + n, 0.0f);
        clearSignalState(s);
    }
}

}  // namespace

// Also serves to reinitialise a voice in use. Since poolClaim is read before anything is written,
// memory passed in for the first time must already hold 0 there.
void ts_synth_init(ts_synth* s, int engineId, double sampleRate) {
    // Has to run before the memset, which erases the only record here of which pool entry the
    // voice holds.
    if (s->poolClaim > 0) ts_gx_release(s->poolClaim - 1);
    std::memset(static_cast<void*>(s), 0, sizeof(ts_synth));
    s->engineId = engineId;
    s->sampleRate = sampleRate;
    // NaN compares unequal to every number, itself included, so an equality test on these keys
    // fails until a real one is stored. The zeros from the memset could be mistaken for a genuine
    // argument of 0.
    for (ts_memo& m : s->memo) m.arg = std::numeric_limits<double>::quiet_NaN();
    s->coefKey[0] = std::numeric_limits<double>::quiet_NaN();
    // A drum voice is set up by its model alone, which receives an index counted from the first
    // drum id. The velocity, phases and preset below are not set for it.
    if (ts_is_drum_engine(engineId)) {
        ts_drum_init(&s->drum, engineId - TS_ENG_DRUM_FIRST, sampleRate);
        return;
    }

    s->velocity = 1.0;
    s->subSign = 1.0;
    const uint32_t rateBits = static_cast<uint32_t>(truncToInt(sampleRate, kI64Min, kI64Max, 0));
    // The seed depends only on engine id and whole-number sample rate, so a voice starts the same
    // way each time it is initialised. Engine 0 at 48000 Hz gets 0x0123FEE7. Two voices with the
    // same engine and rate also begin with equal phases.
    uint32_t x = (static_cast<uint32_t>(engineId) * 0x9E3779B1u) ^ rateBits ^ 0x1234567u;
    // The phases are drawn one after another from a single seed. Reordering this list or inserting
    // an entry changes the starting phases, and with them the sound.
    double* const draws[] = {&s->phase[0], &s->phase[1], &s->phase2,   &s->phase3,  &s->lfoPhase,
                             &s->phase[2], &s->phase[3], &s->phase[4], &s->phase[5]};
    for (double* d : draws) *d = noiseUniform(x);
    // The noise state takes over the seed as the draws left it.
    s->noise = x;
    // Runs last because a preset reads the sample rate and overwrites some of the defaults set
    // above. An id outside the table keeps all its slots at 0.
    if (engineId >= 0 && engineId < TS_ENG_COUNT) loadPreset(s);
}

// Drum, acid and pluck voices have their own start and return early. The rest restart the ADSR and
// then reset whatever else their engine needs. The last argument is not used.
void ts_synth_note_on(ts_synth* s, double freqHz, double velocity, double) {
    const int id = s->engineId;
    // A pitch that is not a positive finite frequency would poison the
    // oscillator and filter states: the note is not started.
    if (!(std::isfinite(freqHz) && freqHz > 0.0)) return;
    // The drum model takes a pitch ratio, not a frequency: 523.2512 Hz is passed as 2. It also
    // receives the velocity as given, without the lower limit applied below.
    if (ts_is_drum_engine(id)) {
        // Middle C plays the model's own tuning; each octave doubles it.
        ts_drum_trigger(&s->drum, freqHz / kDrumReferenceHz, velocity);
        return;
    }
    // Zero, negative and NaN velocities all fail the comparison and become 0.0001, so the stored
    // velocity is always above zero. There is no upper limit.
    s->velocity = velocity > 0.0 ? velocity : 0.0001;
    s->freq = freqHz;
    if (id < 0 || id >= TS_ENG_COUNT) return;

    switch (id) {
        // The envelopes are not set back to zero. They climb from their present levels to 1 over
        // 1.5 ms, so a retriggered note has no jump. At 48 kHz that is 72 samples, and an envelope
        // at 0.4 rises by 0.6 / 72 each sample. The minimum of 8 keeps the ramp from being too
        // short, and the divisor from being 0, at low rates.
        case TS_ENG_ACID: {
            const int64_t n = std::max<int64_t>(8, roundToInt(0.0015 * s->sampleRate, 0, kI64Max, 0));
            s->rampLeft = n;
            s->rampStep[0] = (1.0 - s->envLevel) / double(n);
            s->rampStep[1] = (1.0 - s->env2) / double(n);
            s->playing = 1;
            return;
        }
        // The string has no ADSR, so this case returns before the envelope is started.
        case TS_ENG_PLUCK: pluckExcite(s); return;
        default: break;
    }
    startAdsr(s);
    switch (id) {
        case TS_ENG_PD: s->modEnv = 0.0; break;
        case TS_ENG_FM2:
        case TS_ENG_PWM:
        case TS_ENG_K35:
        case TS_ENG_SVF:
        case TS_ENG_LADDER:
        case TS_ENG_LADDER2: s->modEnv = 1.0; break;
        case TS_ENG_FM6: {
            s->modEnv = 1.0;
            // Operators spread by DETUNE cents in steps of a third: 0, +1, -1, +2, -2, +3.
            constexpr double kSpread[TS_FM6_OPS] = {0, 1, -1, 2, -2, 3};
            // The ratio is 2^(cents / 1200). With the preset DETUNE of 4, the last operator is 4
            // cents sharp, a ratio of about 1.0023, and the third is 1.33 cents flat, about
            // 0.9992. The ratios are computed per note, so a later DETUNE change does not alter
            // them until the next note-on.
            for (int k = 0; k < TS_FM6_OPS; ++k)
                s->work[k * TS_FM6_OP_STRIDE + TS_FM6_DETUNE] =
                    std::exp2(kSpread[k] * s->p[TS_P_DETUNE] / 3.0 / 1200.0);
            break;
        }
        case TS_ENG_MORPH:
            // The zone fields go back to neutral values before the lookup, so nothing from the
            // previous note's zone remains if the lookup stores nothing.
            s->zoneBuf = nullptr;
            s->zoneLen = 0;
            s->zonePos = 0.0;
            s->zoneRate = 1.0;
            s->zoneChannels = 1;
            sampleZoneLookup(s, freqHz, velocity);
            break;
        case TS_ENG_FOLD:
            s->env2 = 1.0;
            s->stageMem[0] = 0.0;
            break;
        case TS_ENG_BAR:
            // The count grows with velocity from a base of 32: velocity 1 gives 128, 0.5 gives 80,
            // and the smallest velocity gives 32.
            s->rampLeft = truncToInt(s->velocity * 96.0, 0, kI64Max, 0) + 32;
            // Clears what is left of the previous note, so a new strike does not add to it.
            for (int i = 0; i < TS_BAR_STATES; ++i) s->work[i] = 0.0;
            break;
        case TS_ENG_GRAIN:
            s->zoneBuf = nullptr;
            s->zoneLen = 0;
            s->zoneRate = 1.0;
            s->zoneChannels = 1;
            s->phase3 = 0.0;
            // Empties all the grain slots, so that no grain of the previous note plays on into
            // this one.
            for (int i = 0; i < TS_GRAIN_SLOTS * TS_GRAIN_STRIDE; ++i) s->work[i] = 0.0;
            sampleZoneLookup(s, freqHz, velocity);
            break;
        case TS_ENG_GRAINX:
            // The pitch is also left in pendingFreq for this engine. The pool claim is not touched
            // here: ts_synth_gx_arm is the separate call that arms the pool.
            s->pendingFreq = freqHz;
            for (int i = 0; i < 4; ++i) s->flt[i] = s->fltR[i] = 0.0;
            s->cutoffSm = limitedCutoff(s, s->p[TS_P_CUTOFF]);
            s->phase[2] = 0.0;
            break;
        default: break;
    }
}

// What a release does depends on the engine. Drums and ids outside the table match no branch, so a
// note-off has no effect on them.
void ts_synth_note_off(ts_synth* s) {
    const int id = s->engineId;
    if (id == TS_ENG_ACID) {
        // The acid voice has no release stage. Its second envelope is halved on each call, so two
        // note-offs take 0.8 down to 0.2.
        s->env2 *= 0.5;
    } else if (id == TS_ENG_PLUCK) {
        s->stringReleased = 1;
    } else if (hasAdsr(id)) {
        // Relies on the stages being numbered in order from attack to sustain. An idle voice stays
        // idle, and one already releasing is not restarted by a second note-off.
        if (s->envStage >= TS_ENV_ATTACK && s->envStage <= TS_ENV_SUSTAIN) s->envStage = TS_ENV_RELEASE;
        // Sits outside the stage test, so the pool entry is marked even if the envelope had
        // already reached its release or gone idle.
        if (id == TS_ENG_GRAINX && s->poolClaim > 0) ts_gx_mark_released(s->poolClaim - 1);
    }
}

int ts_synth_active(const ts_synth* s) {
    const int id = s->engineId;
    // Drums must be tested first, since they have no entry in the renderer table and the next line
    // would report them as inactive.
    if (ts_is_drum_engine(id)) return ts_drum_active(&s->drum);
    if (!rendererFor(id)) return 0;
    if (id == TS_ENG_ACID) return s->playing;
    if (id == TS_ENG_PLUCK) return s->stringActive;
    // A level above zero counts as active even in the idle stage, so a voice is not dropped while
    // its envelope still has something left.
    return (s->envStage != TS_ENV_IDLE || s->envLevel > 0.0) ? 1 : 0;
}

// Scales a control value, nominally 0 .. 1, to engine units. Some engines redirect a slot to a
// field of their own, and p then keeps its old value. Only CUTOFF is clamped, so a value outside 0
// .. 1 passes through the other formulas as it is.
void ts_synth_set_param(ts_synth* s, int i, double x) {
    const int id = s->engineId;
    // A non-finite value is ignored: the slot keeps its value (a NaN sustain
    // would otherwise hold a voice forever).
    if (!std::isfinite(x)) return;
    // The index goes to the drum model before the range check, because that check applies only to
    // the slots of this struct.
    if (ts_is_drum_engine(id)) {
        ts_drum_set_param(&s->drum, i, x);
        return;
    }
    if (i < 0 || i >= TS_P_COUNT) return;
    switch (i) {
        // Up to 50 cents for most engines, so 0.24 stores 12. PWM uses the control as pulse width
        // instead, and GRAINX stores it unscaled.
        case TS_P_DETUNE:
            if (id == TS_ENG_PWM)
                s->pulseWidth = x;
            else
                s->p[i] = id == TS_ENG_GRAINX ? x : x * 50.0;
            return;
        // LADDER matches none of the branches, so it ignores this control.
        case TS_P_SUB:
            if (id == TS_ENG_K35)
                s->k35HpCutoff = x * 0.7;
            else if (id == TS_ENG_SVF)
                s->svfMix = x;
            else if (id == TS_ENG_LADDER2)
                s->ladderBoost = x;
            else if (id != TS_ENG_LADDER)
                s->p[i] = x;
            return;
        case TS_P_CUTOFF:
            // K35 keeps its cutoff as the control value itself, not in Hz. For the others the
            // curve is exponential: 0.5 gives 40 * sqrt(450), about 849 Hz.
            if (id == TS_ENG_K35)
                s->k35Cutoff = x;
            else
                s->p[i] = 40.0 * std::pow(450.0, std::clamp(x, 0.0, 1.0));  // 40 Hz .. 18 kHz
            return;
        case TS_P_DRIVE:
            // The test needs the SVF, LADDER and LADDER2 ids to stay next to each other. Controls
            // of 0 .. 1 become 0.5 .. 2 for these and 0.5 .. 1.3 for PWM, so their preset DRIVE of
            // 1.0 matches a control of 1/3 and 0.625 respectively.
            if (id >= TS_ENG_SVF && id <= TS_ENG_LADDER2)
                s->p[i] = 1.5 * x + 0.5;
            else if (id == TS_ENG_PWM)
                s->p[i] = 0.8 * x + 0.5;
            else
                s->p[i] = x;
            return;
        case TS_P_BODY:
            // Splits the control into three steps of about a third each. The preset's octaveSel of
            // 1 is the middle one.
            if (id == TS_ENG_PWM)
                s->octaveSel = x < 0.34 ? 0 : (x < 0.67 ? 1 : 2);
            else
                s->p[i] = x;
            return;
        // Maps 0 .. 1 to a ratio of 0.25 .. 8.
        case TS_P_RATIO: s->p[i] = 0.25 + 7.75 * x; return;
        case TS_P_INDEX: s->p[i] = 12.0 * x; return;
        default: s->p[i] = x; return;
    }
}

// Engines render spans of at most kMaxSpan samples.
void ts_synth_render(ts_synth* s, float* out, int n) {
    if (ts_is_drum_engine(s->engineId)) {
        ts_drum_render(&s->drum, out, n);  // never subnormal
        return;
    }
    const BlockRenderer render = rendererFor(s->engineId);
    if (!render) {
        std::fill(out, out + n, 0.0f);
        return;
    }
    // One span fits in this fixed buffer, so rendering allocates no memory here however large n
    // is.
    double y[kMaxSpan];
    for (int done = 0; done < n; done += kMaxSpan) {
        const int m = std::min(kMaxSpan, n - done);
        render(s, y, m);
        // Called after each span and not once at the end, so a voice that went non-finite loses
        // only the rest of that span and restarts within the same call.
        deliver(s, y, out + done, m);
    }
}

// Gives each voice its own output, as two separate render calls would. Only PWM, LADDER and
// LADDER2 can share a pass, and only when both voices run the same one.
void ts_synth_render_pair(ts_synth* a, ts_synth* b, float* outA, float* outB, int n) {
    const int id = a->engineId;
    if (b->engineId != id || (id != TS_ENG_PWM && id != TS_ENG_LADDER && id != TS_ENG_LADDER2)) {
        ts_synth_render(a, outA, n);
        ts_synth_render(b, outB, n);
        return;
    }
    double ya[kMaxSpan], yb[kMaxSpan];
    for (int done = 0; done < n; done += kMaxSpan) {
        const int m = std::min(kMaxSpan, n - done);
        // The choice is made afresh for each span, so a refusal costs only that span its paired
        // pass. A false return must leave both voices where they were, because the same samples
        // are then rendered one voice at a time.
        if (renderSaturatingPair(a, b, ya, yb, m)) {
            deliver(a, ya, outA + done, m);
            deliver(b, yb, outB + done, m);
        } else {
            ts_synth_render(a, outA + done, m);
            ts_synth_render(b, outB + done, m);
        }
    }
}

// Two at a time: ts_synth_render_pair runs two voices of one engine side by
// side where that engine can, and one after the other otherwise.
void ts_synth_render_voices(ts_synth* const* voices, float* const* outs, int count, int n) {
    // Pairs are made by position only: five voices run as 0 with 1, 2 with 3, and 4 alone. Callers
    // gain the most by placing voices of the same engine next to each other.
    int k = 0;
    for (; k + 1 < count; k += 2) ts_synth_render_pair(voices[k], voices[k + 1], outs[k], outs[k + 1], n);
    if (k < count) ts_synth_render(voices[k], outs[k], n);
}

// Renders a span of one sample. If that sample is not finite, an engine with a block renderer
// returns 0 and clears its signal state.
float ts_synth_render1(ts_synth* s) {
    float y = 0.0f;
    ts_synth_render(s, &y, 1);
    return y;
}

// Returns 1 when both channels were rendered. For any other engine it returns 0, leaves the
// outputs unwritten and does not advance the voice, so the caller can still use the mono path.
int ts_synth_render2(ts_synth* s, float* outL, float* outR) {
    if (s->engineId != TS_ENG_GRAINX) return 0;
    render_grainx_lr(s, outL, outR);
    return 1;
}

// Does nothing for other engines, so it can be called without checking the engine first. Note-on
// does not make this call itself.
void ts_synth_gx_arm(ts_synth* s) {
    if (s->engineId == TS_ENG_GRAINX) armGrainPool(s);
}
