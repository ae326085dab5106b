#pragma once
// Hooks of the back ends the engines can reach but this build does not
// contain: the sample-zone layer (ts_sfz_*), an external grain pool (ts_gx_*)
// and external voice sharing (ts_jch_*). Here they are fixed stubs: no zones,
// and a pool that accepts notes on slot 16 but renders silence.

#include <cstdint>

int ts_sfz_nzones();
int ts_sfz_zone(int set, int key, float velocity);
const float* ts_sfz_zone_buf(int set, int zone, int64_t* frames, int* channels, int* rate);
int ts_sfz_zone_keycenter(int set, int zone);
float ts_sfz_zone_gain(int set, int zone);
const char* ts_sfz_name(int set);
int ts_sfz_load(const char* path);

int ts_gx_claim(int source);
void ts_gx_note_on(int slot, double freq);
void ts_gx_mark_released(int slot);
void ts_gx_release(int slot);
void ts_gx_render2(int slot, float* l, float* r);
float ts_gx_render1(int slot);

int ts_jch_owner_of(int voice);
void ts_jch_process(float* l, float* r, int n);
int ts_jch_acquire(int owner);
void ts_jch_set_sr(double sampleRate);
void ts_jch_release(int owner);
void ts_jch_release_idx(int index);
