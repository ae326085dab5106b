#pragma once
// Dual engine: two built-in engine voices (A and B) played as one stereo
// voice. Per note it decides which engines sound (layer, key split, velocity
// crossfade, alternate, A into B), transposes each by its own offsets, mixes
// them through linear pans and an equal-power balance, and runs four
// modulation routes (control rate every 64 samples, or one engine's audio into
// the other's audio-rate inputs). Free functions over caller-owned records:
// nothing allocates, nothing calls back.

#include <cstdint>

#include "engines/ts_synth.h"

inline constexpr int TS_DUAL_ROUTES = 4;

struct ts_dual_route {
    int32_t src;    // modulation source 0..7
    int32_t dst;    // 0..999 engine A, 1000..1999 engine B, 2099 the balance
    int32_t on;
    double depth;   // -1..1
    double smooth;  // ms; 0 or less means 15 ms
};

struct ts_dual_cfg {
    int32_t engineIdB;  // 0..27; any other value: no engine B
    int32_t mode;       // 0 layer, 2 key split, 3 velocity crossfade, 4 alternate, 6 A into B; others as layer
    double bal;
    double xfW;
    int32_t octA, octB;
    int32_t semiA, semiB;
    double centA, centB;
    double lvlA, lvlB;
    double panA, panB;
    int32_t keyLoA, keyHiA;  // semitones relative to MIDI note 60, both ends included
    int32_t keyLoB, keyHiB;
    double velLoA, velHiA;
    double velLoB, velHiB;
    int32_t muteA, muteB;
    int32_t altCount;
    int32_t paramsBSet;
    double paramsB[TS_P_COUNT];  // NaN = keep engine B's preset value
    ts_dual_route routes[TS_DUAL_ROUTES];
};

// Gain entries, in order: A to left, A to right, B to left, B to right.
enum : int32_t { TS_DUAL_AL = 0, TS_DUAL_AR, TS_DUAL_BL, TS_DUAL_BR };

struct ts_dual {
    ts_synth engA;
    ts_synth engB;
    int32_t engineIdA;
    int32_t armed;
    int32_t playA, playB;
    int32_t note;  // MIDI note minus 60
    double baseHz;
    uint64_t sampleCount;
    float lvl[2];
    float gainTarget[4];
    float gain[4];
    float pan[4];
    double follow[2];
    double lastB;
    double routeVal[TS_DUAL_ROUTES];
    int32_t eqPower;
    double paramsA[TS_P_COUNT];
    int32_t paramsASet;
    double sampleRate;
    // The two 8 ms coefficients (follower and gain glide), derived once from
    // the sample rate by ts_dual_init instead of per sample.
    double followCoef;
    float glideCoef;
};

// One cross-modulation destination an engine offers.
struct TS_XDST {
    int16_t eng;  // engine id, -1 = any engine
    int16_t id;   // 0..21 a TS_P_* slot, 99 the balance, 100 fmIn, 101 exciteIn
    char name[6];
    uint8_t audio;
};

void ts_dual_cfg_defaults(ts_dual_cfg* cfg);
void ts_dual_init(ts_dual* d, int engineIdA, double sampleRate);
void ts_dual_arm(ts_dual* d, ts_dual_cfg* cfg, int note, const double* paramsA, int applyParams, double velocity,
                 double freqHz);
void ts_dual_render1(ts_dual* d, const ts_dual_cfg* cfg, float* outL, float* outR);
int ts_dual_active(const ts_dual* d);
void ts_dual_note_off(ts_dual* d);
double ts_dual_move(ts_dual* d, const ts_dual_cfg* cfg, double freqHz);
void ts_dual_regain(ts_dual* d, const ts_dual_cfg* cfg);
int ts_dual_route_set(ts_dual_cfg* cfg, int engineA, int engineB, int slot, int src, int dst, double depth,
                      double smooth, int on);
int ts_dual_xdst_count();
const TS_XDST* ts_dual_xdst_at(int row);
int ts_dual_xdst_ok(int engineId, int id);
