/*
 * Answers each back-end hook with a fixed result and keeps no state: lookups and loads report
 * nothing found, renders give zeros, and the rest do nothing.
 */
#include "engines/ts_backends.h"

int ts_sfz_nzones() { return 0; }
int ts_sfz_zone(int, int, float) { return -1; }
// Null out pointers are skipped; the others are zeroed, matching the null buffer returned.
const float* ts_sfz_zone_buf(int, int, int64_t* frames, int* channels, int* rate) {
    if (frames) *frames = 0;
    if (channels) *channels = 0;
    if (rate) *rate = 0;
    return nullptr;
}
int ts_sfz_zone_keycenter(int, int) { return 60; }
float ts_sfz_zone_gain(int, int) { return 1.0f; }
const char* ts_sfz_name(int) { return ""; }
int ts_sfz_load(const char*) { return -1; }

int ts_gx_claim(int) { return 16; }
void ts_gx_note_on(int, double) {}
void ts_gx_mark_released(int) {}
void ts_gx_release(int) {}
void ts_gx_render2(int, float* l, float* r) {
    if (l) *l = 0.0f;
    if (r) *r = 0.0f;
}
float ts_gx_render1(int) { return 0.0f; }

int ts_jch_owner_of(int) { return -2; }
// Leaves both buffers as they were, where ts_gx_render2 writes zeros.
void ts_jch_process(float*, float*, int) {}
int ts_jch_acquire(int) { return -1; }
void ts_jch_set_sr(double) {}
void ts_jch_release(int) {}
void ts_jch_release_idx(int) {}
