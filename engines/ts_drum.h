#pragma once
// Seven synthetic drum models ("909K", "808K", "808S", "808C", "808H", "808Y",
// "FMD"), the engine ids 5..11 of the built-in engine voice. Each renders one
// mono sample per call in double precision, ignores note-off and ends by itself.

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
void dr_update_coefs(ts_drum* d);
float dr_cluster(ts_drum* d, int model);
const ts_drum_pdef* ts_drum_pdefs(int model, int* count);
const char* ts_drum_name(int model);
