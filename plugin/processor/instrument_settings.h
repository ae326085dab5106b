#pragma once
// The instrument's performance settings as the processor keeps them: the
// chord performer, the arpeggiator, unison and expression. Each group has a
// holder, a compact JSON text (the host state member and the page's answer),
// a tolerant reader for restored state and an apply step into an engine.
// Holders keep what they were given; limits apply on the way into an engine.

#include <cstdint>
#include <string>

#include "runtime/json.h"

namespace tshost {

class InstrumentEngine;

struct ChordCfg {
    bool enabled = false;
    int32_t keyRoot = -1;
    bool keyMinor = false;
    int32_t mode = 0;
    int32_t style = -1;
    int32_t tension = 0;
    bool lead = true;
    int32_t octave = 0;
    int32_t types[2] = {0, 0};
    int32_t typeCount = 1;
    int32_t exts[4] = {0, 0, 0, 0};
    int32_t extCount = 0;
    int32_t voice = 0;
    bool bass = false;
    bool override = false;
};

struct ArpCfg {
    bool enabled = false;
    int32_t mode = 0;
    int32_t div = 2;
    int32_t octaves = 1;
    int32_t gatePct = 60;
    int32_t src = 0;
    double bpm = 120.0;
    double hz = 8.0;
    int32_t multIdx = 2;
    int32_t swingIdx = 0;
    bool latch = false;
};

struct UnisonCfg {
    int32_t voices = 1;  // 1..8
    float detuneCents = 14.0f;
};

struct ExprCfg {
    float glideMs = 0.0f;       // 0 or more
    float bendRange = 2.0f;     // 1 or more
    float mpeBendRange = 48.0f; // fixed, never saved
    bool mpe = false;
};

// printf into a string of whatever length the values need.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string chordStateJson(const ChordCfg& cfg);
std::string arpStateJson(const ArpCfg& cfg);
std::string unisonStateJson(const UnisonCfg& cfg);
std::string exprStateJson(const ExprCfg& cfg);

// Restore one holder from its state member (null or not an object: unchanged).
void loadChordState(const json::Value* value, ChordCfg& cfg);
void loadArpState(const json::Value* value, ArpCfg& cfg);
void loadUnisonState(const json::Value* value, UnisonCfg& cfg);
void loadExprState(const json::Value* value, ExprCfg& cfg);

// Into an engine (null does nothing), limited to the ranges the engine takes.
void applyChordCfg(const ChordCfg& cfg, InstrumentEngine* engine);
void applyArpCfg(const ArpCfg& cfg, InstrumentEngine* engine);
void applyUnisonCfg(const UnisonCfg& cfg, InstrumentEngine* engine);
void applyExprCfg(const ExprCfg& cfg, InstrumentEngine* engine);

}  // namespace tshost
