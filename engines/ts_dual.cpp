/*
 * Plays a note on one or two synth engines, mixes them to stereo and lets either engine modulate
 * the other. ts_dual_init fixes the rate-dependent coefficients and comes first; ts_dual_arm then
 * decides which engines sound and starts them, and ts_dual_render1 yields one stereo frame per
 * call. Control routes run every 64 samples and move parameters or the balance, while audio routes
 * feed one engine's output into the other at each sample. Levels, pan and balance meet in
 * gainTarget, which gain follows smoothly. The settings stay in the caller's ts_dual_cfg and are
 * read again during rendering.
 */
#include "engines/ts_dual.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr int kControlPeriod = 64;       // samples between control-rate route updates
constexpr double kDefaultSmoothS = 0.015;
constexpr double kEnvelopeTimeS = 0.008;  // followers and gain glide
constexpr float kMaxLevel = 1000.0f;      // levels beyond this would overflow single-precision gain products
// Followers and feedback below this snap to zero, so decaying values do not linger in the slow
// denormal range.
constexpr double kTiny = 1e-30;
constexpr int kMaxEngineId = TS_ENG_COUNT - 1;

// Rows in the order the destination menus list them.
constexpr TS_XDST kDestinations[] = {
    {19, 100, "FM", 1},    {4, 100, "FM", 1},     {17, 100, "PHSE", 1}, {25, 101, "XCTE", 1}, {23, 101, "FOLD", 1},
    {24, 101, "VOIN", 1},  {0, 4, "CUT", 0},      {0, 5, "RES", 0},     {1, 4, "CUT", 0},     {1, 5, "RES", 0},
    {2, 4, "CUT", 0},      {2, 7, "ENV", 0},      {3, 16, "DAMP", 0},   {4, 20, "INDX", 0},   {12, 4, "CUT", 0},
    {12, 5, "RES", 0},     {13, 4, "CUT", 0},     {13, 5, "RES", 0},    {14, 4, "CUT", 0},    {14, 5, "RES", 0},
    {15, 4, "CUT", 0},     {15, 5, "RES", 0},     {16, 4, "CUT", 0},    {16, 5, "RES", 0},    {17, 6, "DCW", 0},
    {18, 1, "SCAN", 0},    {18, 4, "CUT", 0},     {18, 5, "RES", 0},    {19, 20, "INDX", 0},  {20, 5, "BRT", 0},
    {21, 1, "X", 0},       {21, 3, "Y", 0},       {21, 4, "CUT", 0},    {22, 3, "BAL", 0},    {22, 1, "MRPH", 0},
    {22, 4, "CUT", 0},     {23, 1, "TMBR", 0},    {23, 4, "LPG", 0},    {24, 1, "VOWL", 0},   {24, 3, "FRMT", 0},
    {25, 7, "RING", 0},    {25, 8, "POS", 0},     {26, 1, "POS", 0},    {26, 8, "DENS", 0},   {26, 3, "SPRY", 0},
    {26, 4, "CUT", 0},     {-1, 99, "A<>B", 0},
};
constexpr int kDestinationCount = static_cast<int>(sizeof(kDestinations) / sizeof(kDestinations[0]));
static_assert(kDestinationCount == 47);

bool hasEngineB(const ts_dual_cfg* cfg) { return cfg->engineIdB >= 0 && cfg->engineIdB <= kMaxEngineId; }
// In modes 2, 3 and 4 the two levels reach the mix without the balance law.
bool usesBalance(int mode) { return mode != 2 && mode != 3 && mode != 4; }

// Non-finite clamps resolve to the neutral value, so a stray NaN never reaches a gain.
double clampOr(double x, double lo, double hi, double neutral) {
    // The NaN test has to come first, because std::clamp hands a NaN straight through.
    return std::isnan(x) ? neutral : std::clamp(x, lo, hi);
}
float levelF(double x) {
    return static_cast<float>(std::isnan(x) ? 0.0 : std::clamp(x, -double(kMaxLevel), double(kMaxLevel)));
}

// Linear pan law: the centre leaves both sides at 1.
void panGains(double pan, float* left, float* right) {
    // At pan 0.5 the left gain falls to 0.5 and the right stays at 1; neither side is ever
    // boosted.
    const double p = clampOr(pan, -1.0, 1.0, 0.0);
    *left = static_cast<float>(p <= 0.0 ? 1.0 : 1.0 - p);
    *right = static_cast<float>(p >= 0.0 ? 1.0 : 1.0 + p);
}

double balanceAngle(double bal) {
    // Written as a negated comparison so that NaN lands here too and gives angle 0, which is
    // engine A alone.
    if (!(bal >= 0.0)) return 0.0;
    if (bal > 1.0) return kHalfPi;
    return bal * kHalfPi;
}

double transposed(double baseHz, int oct, int semi, double cents) {
    // Everything is summed in semitones first: octave 1, 7 semitones and 50 cents make 19.5, a
    // factor of 2^(19.5/12), about 3.08.
    return baseHz * std::exp2((cents / 100.0 + oct * 12.0 + semi) / 12.0);
}

// Quarter-sine ramps of width w on both sides of the window lo..hi.
double crossfadeGain(double v, double lo, double hi, double w) {
    // The window edges themselves give full gain. With lo 0.5 and w 0.15, a velocity of 0.425 is
    // halfway up the ramp and gives sin(pi/4), about 0.707; at 0.35 or below the gain is 0. The
    // ramps divide by w, so it must be above zero, which ts_dual_arm ensures with a floor of
    // 0.005.
    if (lo <= v && v <= hi) return 1.0;
    if (lo - w < v && v < lo) return std::sin((v - (lo - w)) / w * kHalfPi);
    if (hi < v && v < hi + w) return std::sin((hi + w - v) / w * kHalfPi);
    return 0.0;
}

// gainTarget from lvl, the pan gains and (when eqPower) the balance angle.
void aimGains(ts_dual* d, double bal) {
    float a = d->lvl[0], b = d->lvl[1];
    if (d->eqPower) {
        // Cosine and sine keep the summed power constant: balance 0.5 gives both engines about
        // 0.707, 0 leaves only A and 1 only B.
        const double angle = balanceAngle(bal);
        a = static_cast<float>(a * std::cos(angle));
        b = static_cast<float>(b * std::sin(angle));
    }
    d->gainTarget[TS_DUAL_AL] = d->pan[TS_DUAL_AL] * a;
    d->gainTarget[TS_DUAL_AR] = d->pan[TS_DUAL_AR] * a;
    d->gainTarget[TS_DUAL_BL] = d->pan[TS_DUAL_BL] * b;
    d->gainTarget[TS_DUAL_BR] = d->pan[TS_DUAL_BR] * b;
}

void setPans(ts_dual* d, const ts_dual_cfg* cfg) {
    panGains(cfg->panA, &d->pan[TS_DUAL_AL], &d->pan[TS_DUAL_AR]);
    panGains(cfg->panB, &d->pan[TS_DUAL_BL], &d->pan[TS_DUAL_BR]);
}

// Applies 22 values by TS_P_* slot: tune only to drum models and only above 0,
// level only above 0, every other slot when given (not NaN).
void applyParams(ts_synth* s, const double* values) {
    for (int i = 0; i < TS_P_COUNT; ++i) {
        const double v = values[i];
        if (i == TS_P_TUNE) {
            if (ts_is_drum_engine(s->engineId) && v > 0.0) ts_synth_set_param(s, i, v);
        } else if (i == TS_P_LEVEL) {
            if (v > 0.0) ts_synth_set_param(s, i, v);
        } else if (!std::isnan(v)) {
            ts_synth_set_param(s, i, v);
        }
    }
}

void startEngine(ts_synth* s, double hz, double vel) {
    ts_synth_note_on(s, hz, vel, 0.0);
    s->gateLen = std::numeric_limits<int64_t>::max();  // only a note-off ends the note
}

double envelopeSource(const ts_synth* s, bool playing) {
    // An engine that is not playing may still hold the state of an earlier note, so it must not be
    // read as a source.
    if (!playing) return 0.0;
    if (s->engineId == TS_ENG_PLUCK) return std::min(1.0, s->stringPeak * 2.5);
    return s->envLevel;
}

double sourceValue(const ts_dual* d, int src) {
    switch (src) {
        case 0:
        // The follower tracks the mean absolute output, which stays well below the peak; the
        // factor 2.5 makes a follower value of 0.4 count as full scale.
        case 4: return std::min(1.0, d->follow[0] * 2.5);
        case 1:
        case 5: return std::min(1.0, d->follow[1] * 2.5);
        case 2: return envelopeSource(&d->engA, d->playA != 0);
        case 3: return envelopeSource(&d->engB, d->playB != 0);
        case 6: return clampOr(d->engA.velocity, 0.0, 1.0, 0.0);
        // Notes -24 to 24 map to 0..1, so note 0 gives 0.5 and note 12 gives 0.75; notes beyond
        // that range stick at the ends.
        case 7: return std::clamp((d->note + 24) / 48.0, 0.0, 1.0);
        default: return 0.0;
    }
}

// Every 64 samples: smooth each route's source and move its target.
void controlStep(ts_dual* d, const ts_dual_cfg* cfg) {
    for (int slot = 0; slot < TS_DUAL_ROUTES; ++slot) {
        const ts_dual_route& r = cfg->routes[slot];
        if (!r.on) {
            // A route that is switched on again therefore fades in from zero instead of resuming
            // an old value.
            d->routeVal[slot] = 0.0;
            continue;
        }
        // The thousands digit picks the target and the remainder the slot: 4 is slot 4 of engine
        // A, 1004 slot 4 of engine B, and 2099 the balance.
        const int id = r.dst % 1000;
        // Ids from 100 up are audio routes, which ts_dual_render1 handles per sample.
        if (id > 99) continue;
        const double seconds = r.smooth > 0.0 ? r.smooth * 0.001 : kDefaultSmoothS;
        // One-pole factor for a whole 64-sample step. At 48 kHz and the default 15 ms it is
        // exp(-64/720), about 0.915, so each step covers some 8.5% of the remaining distance.
        const double u = std::exp(-kControlPeriod / (d->sampleRate * seconds));
        d->routeVal[slot] += (sourceValue(d, r.src) - d->routeVal[slot]) * (1.0 - u);
        const double m = d->routeVal[slot] * clampOr(r.depth, -1.0, 1.0, 0.0);
        if (id == 99) {
            aimGains(d, std::clamp(cfg->bal + m, 0.0, 1.0));
        } else if (id >= 0 && id < TS_P_COUNT) {
            if (r.dst >= -999 && r.dst <= 999) {
                // The offset is added to the stored base value, not to the engine's current one,
                // so it cannot build up from step to step. Without a known base there is nothing
                // to offset and the route does nothing. A's bases are the copy taken at arming,
                // B's are read live from the settings.
                if (d->playA && d->paramsASet && !std::isnan(d->paramsA[id]))
                    ts_synth_set_param(&d->engA, id, std::clamp(d->paramsA[id] + m, 0.0, 1.0));
            } else if (r.dst >= 1000 && r.dst <= 1999) {
                if (d->playB && cfg->paramsBSet && !std::isnan(cfg->paramsB[id]))
                    ts_synth_set_param(&d->engB, id, std::clamp(cfg->paramsB[id] + m, 0.0, 1.0));
            }
        }
    }
}

// One audio-rate route's contribution: id 100 phase-modulates, others excite.
void feedAudio(ts_synth* s, int id, double depth, double x) {
    // tanh keeps each contribution within -1..1 however loud the source is. Contributions are
    // added, so several routes may feed the same input.
    const double y = std::tanh(2.0 * clampOr(depth, -1.0, 1.0, 0.0) * x);
    if (id == 100)
        s->fmIn += 1.5 * y;
    else
        s->exciteIn += y;
}

double finiteOr0(double x) { return std::isfinite(x) ? x : 0.0; }

}  // namespace

void ts_dual_cfg_defaults(ts_dual_cfg* cfg) {
    // Zeroing covers the mutes, pans, transpositions and routes; the fields below are those whose
    // neutral value is not zero.
    std::memset(static_cast<void*>(cfg), 0, sizeof(ts_dual_cfg));
    // 0 is a valid engine id, so a missing engine B has to be marked by a negative one.
    cfg->engineIdB = -1;
    cfg->bal = 0.5;
    cfg->xfW = 0.15;
    cfg->lvlA = cfg->lvlB = 1.0;
    cfg->keyLoA = cfg->keyLoB = -128;
    cfg->keyHiA = cfg->keyHiB = 127;
    cfg->velHiA = cfg->velHiB = 1.0;
}

void ts_dual_init(ts_dual* d, int engineIdA, double sampleRate) {
    // Leaves armed, playA and playB at 0, so rendering gives silence and ts_dual_regain does
    // nothing until a note is armed.
    std::memset(static_cast<void*>(d), 0, sizeof(ts_dual));
    d->engineIdA = engineIdA;
    d->sampleRate = sampleRate;
    d->baseHz = 261.6256;
    // Share of the gap closed per sample for an 8 ms time constant: 1/384 or about 0.0026 at 48
    // kHz. It is computed only here, so a new sample rate needs a new init.
    d->followCoef = 1.0 - std::exp(-1.0 / (kEnvelopeTimeS * sampleRate));
    d->glideCoef = static_cast<float>(1.0 - std::exp(-1.0 / (sampleRate * 8.0 * 0.001)));
    ts_synth_init(&d->engA, engineIdA, sampleRate);
}

void ts_dual_arm(ts_dual* d, ts_dual_cfg* cfg, int note, const double* paramsA, int applyParams_, double velocity,
                 double freqHz) {
    if (!d || !cfg) return;
    // Zero, negative and NaN velocities all count as full velocity.
    const double vel = velocity > 0.0 ? velocity : 1.0;
    ts_synth_init(&d->engA, d->engineIdA, d->sampleRate);
    d->paramsASet = (applyParams_ && paramsA) ? 1 : 0;
    if (d->paramsASet) {
        std::copy(paramsA, paramsA + TS_P_COUNT, d->paramsA);
        applyParams(&d->engA, d->paramsA);
    }
    startEngine(&d->engA, freqHz, vel);
    d->note = note;
    d->baseHz = freqHz;
    d->armed = 1;
    d->playA = 1;
    d->playB = 0;
    d->sampleCount = 0;
    d->follow[0] = d->follow[1] = 0.0;
    d->lastB = 0.0;
    std::fill(std::begin(d->routeVal), std::end(d->routeVal), 0.0);

    // With engine A alone, mutes, pan, balance and transposition are left out, and a level that is
    // not above zero becomes 1.
    if (!hasEngineB(cfg)) {
        const float a = cfg->lvlA > 0.0 ? levelF(cfg->lvlA) : 1.0f;
        d->lvl[0] = a;
        d->lvl[1] = 0.0f;
        d->eqPower = 0;
        std::fill(std::begin(d->pan), std::end(d->pan), 1.0f);
        d->gainTarget[TS_DUAL_AL] = d->gainTarget[TS_DUAL_AR] = a;
        d->gainTarget[TS_DUAL_BL] = d->gainTarget[TS_DUAL_BR] = 0.0f;
        std::copy(std::begin(d->gainTarget), std::end(d->gainTarget), d->gain);
        return;
    }

    bool aOn = false, bOn = false;
    double gA = 1.0, gB = 1.0;
    if (cfg->mode == 4 && !cfg->muteA && !cfg->muteB) {
        const int32_t c = cfg->altCount;
        // Counting in unsigned arithmetic makes the counter wrap instead of overflowing. Even
        // counts play A, odd ones B; a negative odd count has remainder -1 and so also selects B.
        // When either engine is muted this branch is skipped and the count stands still.
        cfg->altCount = static_cast<int32_t>(static_cast<uint32_t>(c) + 1u);
        aOn = (c % 2) == 0;
        bOn = !aOn;
    } else if (cfg->mode == 3) {
        const double v = std::min(vel, 1.0);
        const double w = std::max(cfg->xfW, 0.005);
        gA = crossfadeGain(v, cfg->velLoA, cfg->velHiA, w);
        gB = crossfadeGain(v, cfg->velLoB, cfg->velHiB, w);
        aOn = !cfg->muteA && gA > 0.0;
        bOn = !cfg->muteB && gB > 0.0;
    } else if (cfg->mode == 2) {
        aOn = !cfg->muteA && cfg->keyLoA <= note && note <= cfg->keyHiA;
        bOn = !cfg->muteB && cfg->keyLoB <= note && note <= cfg->keyHiB;
    } else {
        aOn = !cfg->muteA;
        bOn = !cfg->muteB;
    }

    // The velocity window's gain is folded into the level here, so the later stages need no
    // knowledge of the mode.
    d->lvl[0] = levelF(gA * cfg->lvlA);
    d->lvl[1] = levelF(gB * cfg->lvlB);
    d->eqPower = usesBalance(cfg->mode) ? 1 : 0;
    setPans(d, cfg);
    d->engA.fmIn = d->engA.exciteIn = 0.0;
    aimGains(d, cfg->bal);
    // Starting at the target spares the attack a glide from the previous note's gains.
    std::copy(std::begin(d->gainTarget), std::end(d->gainTarget), d->gain);

    // A is dropped only when B takes the note, so at least one engine is playing after arming.
    d->playA = (!aOn && bOn) ? 0 : 1;
    d->playB = bOn ? 1 : 0;
    if (!d->playA) {
        ts_synth_note_off(&d->engA);
    } else if (cfg->octA != 0 || cfg->semiA != 0 || cfg->centA != 0.0) {
        // A was already started at the untransposed pitch above, so a transposition needs a second
        // start at the new frequency.
        startEngine(&d->engA, transposed(freqHz, cfg->octA, cfg->semiA, cfg->centA), vel);
    }
    if (bOn) {
        ts_synth_init(&d->engB, cfg->engineIdB, d->sampleRate);
        if (cfg->paramsBSet) applyParams(&d->engB, cfg->paramsB);
        startEngine(&d->engB, transposed(freqHz, cfg->octB, cfg->semiB, cfg->centB), vel);
    }
}

void ts_dual_render1(ts_dual* d, const ts_dual_cfg* cfg, float* outL, float* outR) {
    ts_synth* A = &d->engA;
    ts_synth* B = &d->engB;
    // The modulation inputs are sums, so they must be cleared before each sample's routes add to
    // them.
    A->fmIn = A->exciteIn = B->fmIn = B->exciteIn = 0.0;
    if (d->sampleCount % kControlPeriod == 0) controlStep(d, cfg);

    if (d->playA) {
        for (const ts_dual_route& r : cfg->routes)
            if (r.on && r.src == 1 && r.dst >= 100 && r.dst <= 999) feedAudio(A, r.dst % 1000, r.depth, d->lastB);
    }
    // A renders before B, so B hears A's current sample while A hears B's previous one through
    // lastB. Non-finite output becomes 0, since a single NaN would otherwise stay in the followers
    // for the rest of the note.
    const double a = d->playA ? finiteOr0(ts_synth_render1(A)) : 0.0;
    double b = 0.0;
    if (d->playB) {
        // Mode 6 drives B with A's softly limited output without needing a route; a sample of 0.5
        // adds about 0.64.
        if (cfg->mode == 6) B->exciteIn += std::tanh(1.5 * a);
        for (const ts_dual_route& r : cfg->routes)
            if (r.on && r.src == 0 && r.dst >= 1100 && r.dst <= 1999) feedAudio(B, r.dst % 1000, r.depth, a);
        b = finiteOr0(ts_synth_render1(B));
    }

    d->follow[0] += d->followCoef * (std::fabs(a) - d->follow[0]);
    d->follow[1] += d->followCoef * (std::fabs(b) - d->follow[1]);
    if (d->follow[0] < kTiny) d->follow[0] = 0.0;
    if (d->follow[1] < kTiny) d->follow[1] = 0.0;
    d->lastB = std::fabs(b) < kTiny ? 0.0 : b;
    ++d->sampleCount;

    // Targets may jump at a control step or in ts_dual_regain; this glide of about 8 ms keeps such
    // jumps from clicking.
    for (int i = 0; i < 4; ++i) d->gain[i] += d->glideCoef * (d->gainTarget[i] - d->gain[i]);
    const float af = static_cast<float>(a), bf = static_cast<float>(b);
    *outL = d->gain[TS_DUAL_AL] * af + d->gain[TS_DUAL_BL] * bf;
    *outR = d->gain[TS_DUAL_AR] * af + d->gain[TS_DUAL_BR] * bf;
}

int ts_dual_active(const ts_dual* d) {
    return ((d->playA && ts_synth_active(&d->engA)) || (d->playB && ts_synth_active(&d->engB))) ? 1 : 0;
}

void ts_dual_note_off(ts_dual* d) {
    if (d->playA) ts_synth_note_off(&d->engA);
    if (d->playB) ts_synth_note_off(&d->engB);
}

double ts_dual_move(ts_dual* d, const ts_dual_cfg* cfg, double freqHz) {
    d->baseHz = freqHz;
    double last = freqHz;
    // Writing freq retunes the running engine without a new note-on. The result is the last
    // frequency written: B's if B plays, otherwise A's, or freqHz itself if neither does.
    if (d->playA) d->engA.freq = last = transposed(freqHz, cfg->octA, cfg->semiA, cfg->centA);
    if (d->playB) d->engB.freq = last = transposed(freqHz, cfg->octB, cfg->semiB, cfg->centB);
    return last;
}

void ts_dual_regain(ts_dual* d, const ts_dual_cfg* cfg) {
    if (!d || !cfg || !d->armed) return;
    d->lvl[0] = levelF(cfg->lvlA);
    d->lvl[1] = levelF(cfg->lvlB);
    d->eqPower = usesBalance(cfg->mode) ? 1 : 0;
    setPans(d, cfg);
    // Only the targets change here, so a sounding note glides to its new mix in ts_dual_render1.
    aimGains(d, cfg->bal);
    if (d->playA) d->engA.freq = transposed(d->baseHz, cfg->octA, cfg->semiA, cfg->centA);
    if (d->playB) d->engB.freq = transposed(d->baseHz, cfg->octB, cfg->semiB, cfg->centB);
}

int ts_dual_route_set(ts_dual_cfg* cfg, int engineA, int engineB, int slot, int src, int dst, double depth,
                      double smooth, int on) {
    if (!cfg || slot < 0 || slot >= TS_DUAL_ROUTES) return 0;
    ts_dual_route& r = cfg->routes[slot];
    // Switching off needs no valid source or destination and keeps the slot's other fields.
    if (!on) {
        r.on = 0;
        return 1;
    }
    if (src < 0 || src > 7) return 0;
    if (!std::isfinite(depth) || !std::isfinite(smooth)) return 0;
    if (dst >= 2000 && dst <= 2999) {
        // In the 2000 range only 2099, the balance, exists.
        if (dst % 1000 != 99) return 0;
    } else {
        if (dst < -999 || dst > 1999) return 0;
        const bool onB = dst >= 1000;
        const int engine = onB ? engineB : engineA;
        const int id = dst % 1000;
        // Negative destinations leave a negative remainder, which matches no row, so they are
        // refused here.
        if (engine < 0 || !ts_dual_xdst_ok(engine, id)) return 0;
        // An audio route must come from the other engine: destination 1100 needs source 0, and 100
        // needs source 1. ts_dual_render1 looks for just these pairs.
        if (id >= 100 && src != (onB ? 0 : 1)) return 0;
    }
    // Nothing is written until all checks have passed, so a refused call leaves the slot as it
    // was.
    r.src = src;
    r.dst = dst;
    r.depth = std::clamp(depth, -1.0, 1.0);
    // A smoothing time of 0 is kept as such and makes controlStep use its 15 ms default.
    r.smooth = std::clamp(smooth, 0.0, 500.0);
    r.on = 1;
    return 1;
}

int ts_dual_xdst_count() { return kDestinationCount; }

const TS_XDST* ts_dual_xdst_at(int row) {
    return (row >= 0 && row < kDestinationCount) ? &kDestinations[row] : nullptr;
}

int ts_dual_xdst_ok(int engineId, int id) {
    for (const TS_XDST& row : kDestinations)
        if ((row.eng == engineId || row.eng == -1) && row.id == id) return 1;
    return 0;
}
