#pragma once
// Seven synthetic drum models ("909K", "808K", "808S", "808C", "808H", "808Y",
// "FMD"), the engine ids 5..11 of the built-in engine voice. Each renders mono
// in double precision, one sample or a block per call, ignores note-off and
// ends by itself.

#include <cstdint>

inline constexpr int TS_DRUM_MODELS = 7;
inline constexpr int TS_DRUM_MAX_PARAMS = 12;

struct ts_drum {
    int32_t model;
    double sampleRate;
    double p[TS_DRUM_MAX_PARAMS];  // in the order of the model's parameter rows
    double velGain;                // velocity squared, fixed at trigger
    double pitch;                  // pitch factor given at trigger
    int64_t pos;                   // samples since the trigger; -1 idle
    double phase[2];               // radians (models 0, 2, 6)
    double clusterPhase[6];        // radians (models 4, 5)
    double level;                  // decaying amplitude of models 4, 5
    double noiseLp;
    double toneLp;
    double svfLow, svfBand;
    double bq1[4];                 // x1, x2, y1, y2
    double bq2[4];
    double bq1c[5];                // b0, b1, b2, a1, a2
    double bq2c[5];
    int64_t seed;                  // minimal-standard noise state
    // What the settings, the pitch and the rate fix for a note, derived again
    // whenever one of them changes: the exponential envelopes as their value
    // at `pos` and their factor per sample, gains, one-pole coefficients,
    // phase increments and sample counts.
    double env[4];
    double envStep[4];
    double gain;
    double coef[2];
    double inc[6];   // radians per sample
    int64_t len;     // samples of a note
    int64_t mark[3]; // model-specific positions in samples
};

// One parameter row: the engine slot that sets it, its name, range, default and
// whether the slot value 0..1 maps exponentially (min (max/min)^x) or linearly.
struct ts_drum_pdef {
    int32_t slot;
    const char* name;
    double min, max, def;
    int32_t exponential;
};

void ts_drum_init(ts_drum* d, int model, double sampleRate);
void ts_drum_set_param(ts_drum* d, int slot, double x);
void ts_drum_trigger(ts_drum* d, double pitch, double velocity);
int ts_drum_active(const ts_drum* d);
float ts_drum_render1(ts_drum* d);
// n samples, as n calls of ts_drum_render1.
void ts_drum_render(ts_drum* d, float* out, int n);
void dr_update_coefs(ts_drum* d);
const ts_drum_pdef* ts_drum_pdefs(int model, int* count);
const char* ts_drum_name(int model);
