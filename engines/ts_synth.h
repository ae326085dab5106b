#pragma once
// Built-in synthesis engines: one monophonic voice of a fixed algorithm per
// caller-owned `ts_synth` record, chosen by an engine id, rendered in double
// precision one sample or one block per call. Plain C-style functions: no allocation, no
// locks, no callbacks, no state outside the record except the process-wide
// tables built once on first use.

#include <cstdint>

#include "engines/ts_drum.h"
#include "engines/ts_k35.h"

// ------------------------------------------------------------------ engine ids
enum : int32_t {
    TS_ENG_BASS = 0,
    TS_ENG_PAD = 1,
    TS_ENG_ACID = 2,
    TS_ENG_PLUCK = 3,
    TS_ENG_FM2 = 4,
    TS_ENG_DRUM_FIRST = 5,  // drum models 0..6 are ids 5..11
    TS_ENG_DRUM_LAST = 11,
    TS_ENG_PWM = 12,
    TS_ENG_K35 = 13,
    TS_ENG_SVF = 14,
    TS_ENG_LADDER = 15,
    TS_ENG_LADDER2 = 16,
    TS_ENG_PD = 17,
    TS_ENG_WAVETABLE = 18,
    TS_ENG_FM6 = 19,
    TS_ENG_DSF = 20,
    TS_ENG_VECTOR = 21,
    TS_ENG_MORPH = 22,
    TS_ENG_FOLD = 23,
    TS_ENG_VOICE = 24,
    TS_ENG_BAR = 25,
    TS_ENG_GRAIN = 26,
    TS_ENG_GRAINX = 27,
    TS_ENG_COUNT = 28,
};

// Engines 5..11 are the drum models.
inline bool ts_is_drum_engine(int id) { return id >= TS_ENG_DRUM_FIRST && id <= TS_ENG_DRUM_LAST; }

// ------------------------------------------------------------ parameter slots
enum : int32_t {
    TS_P_TUNE = 0,
    TS_P_WAVE,
    TS_P_DETUNE,
    TS_P_SUB,
    TS_P_CUTOFF,
    TS_P_RES,
    TS_P_ENVAMT,
    TS_P_ENVMOD,
    TS_P_ACCENT,
    TS_P_ATTACK,
    TS_P_DECAY,
    TS_P_SUSTAIN,
    TS_P_RELEASE,
    TS_P_GATE,
    TS_P_DRIVE,
    TS_P_LEVEL,
    TS_P_DAMP,
    TS_P_EXCITE,
    TS_P_BODY,
    TS_P_RATIO,
    TS_P_INDEX,
    TS_P_IDECAY,
    TS_P_COUNT,
};

// ADSR stages of `envStage`.
enum : int32_t { TS_ENV_IDLE = 0, TS_ENV_ATTACK, TS_ENV_DECAY, TS_ENV_SUSTAIN, TS_ENV_RELEASE };

// Layout of the shared `work` area for the engines that use it.
inline constexpr int TS_FM6_OPS = 6;
inline constexpr int TS_FM6_OP_STRIDE = 5;  // phase, output, previous output, output as read, detune multiplier
inline constexpr int TS_FM6_DETUNE = 4;
inline constexpr int TS_BAR_STATES = 12;    // six mode resonators, two states each
inline constexpr int TS_BAR_COEFS = 18;     // six modes: pole term, squared radius, strike gain
inline constexpr int TS_BAR_KEYS = 5;       // note, WAVE, ENVMOD, SUB, ACCENT
inline constexpr int TS_GRAIN_SLOTS = 6;
inline constexpr int TS_GRAIN_STRIDE = 4;   // position, window phase, window increment, rate
inline constexpr int TS_STRING_MAX = 8192;
// Engines 0, 1, 18 and 22 keep their ladder's matrix step in `work` (LadderMatrix).

// One remembered value of a costly function of one argument (a power, an
// exponential, a tangent): recomputed only when the argument changes, so a
// steady setting costs a comparison per sample and the values stay exact.
struct ts_memo {
    double arg;  // NaN after init: the first use computes
    double value;
};
enum : int32_t {
    TS_MEMO_ATTACK = 0,  // envelope attack step
    TS_MEMO_DECAY,       // envelope decay factor
    TS_MEMO_RELEASE,     // envelope release factor
    TS_MEMO_DETUNE,      // second oscillator's frequency ratio
    TS_MEMO_CUTOFF,      // filter coefficient of the current cutoff
    TS_MEMO_SMOOTH,      // cutoff smoothing factor
    TS_MEMO_TARGET,      // envelope's cutoff ratio
    TS_MEMO_AUX1,        // engine-specific
    TS_MEMO_AUX2,
    TS_MEMO_COUNT,
};

struct ts_synth {
    int32_t engineId;
    double sampleRate;
    double p[TS_P_COUNT];  // parameter slots, engine units
    double phase[6];       // oscillator phases A..F, cycles
    double phase2;
    double subSign;
    double phase3;
    double lfoPhase;
    double freq;
    double flt[4];
    double cutoffSm;
    int32_t envStage;
    double envLevel;
    double modEnv;
    double velocity;
    int64_t gateCount;
    int64_t gateLen;
    double env2;
    int32_t playing;
    int64_t rampLeft;
    double rampStep[2];
    float string[TS_STRING_MAX];
    int32_t stringLen;
    int32_t stringPos;
    int32_t stringActive;
    int32_t stringReleased;
    double lp1;
    double stringPeak;
    uint32_t noise;
    ts_drum drum;
    double pulseWidth;
    int32_t subFlip;
    int32_t octaveSel;
    double stageMem[4];
    double k35Cutoff;
    double k35HpCutoff;
    double svfMix;
    double ladderBoost;
    ts_k35 k35;
    double work[30];
    const float* zoneBuf;
    int64_t zoneLen;
    int32_t zoneChannels;
    double zonePos;
    double zoneRate;
    double fmIn;
    double exciteIn;
    int32_t poolClaim;
    double pendingFreq;
    int32_t poolSource;
    double fltR[4];
    ts_memo memo[TS_MEMO_COUNT];
    // Coefficients an engine derives from several settings at once (engine 25:
    // its six modes), with the settings they were computed for (NaN after init).
    double coef[TS_BAR_COEFS];
    double coefKey[TS_BAR_KEYS];
};

void ts_synth_init(ts_synth* s, int engineId, double sampleRate);
// A third argument is accepted for callers that pass one; it has no effect.
void ts_synth_note_on(ts_synth* s, double freqHz, double velocity, double unused = 0.0);
void ts_synth_note_off(ts_synth* s);
int ts_synth_active(const ts_synth* s);
void ts_synth_set_param(ts_synth* s, int paramIndex, double value);
float ts_synth_render1(ts_synth* s);
// n samples, as n calls of ts_synth_render1 (the way a voice renders a block).
void ts_synth_render(ts_synth* s, float* out, int n);
// n samples of each of `count` records, each exactly what ts_synth_render
// gives it alone. The voice rack renders its engine voices through this entry,
// so that an engine can render several voices side by side in vector lanes.
void ts_synth_render_voices(ts_synth* const* voices, float* const* outs, int count, int n);
// n samples of each of two records, exactly as ts_synth_render renders each.
// Two voices of one engine among 12, 15 and 16 that both hold their sustain
// level run side by side in vector lanes, which costs about what one voice
// costs alone; any other two are rendered one after the other.
void ts_synth_render_pair(ts_synth* a, ts_synth* b, float* outA, float* outB, int n);
// Engine 27 only: one stereo sample, returns 1; 0 for any other engine.
int ts_synth_render2(ts_synth* s, float* outL, float* outR);
// Engine 27 only: claims a pool slot for a pending note.
void ts_synth_gx_arm(ts_synth* s);
