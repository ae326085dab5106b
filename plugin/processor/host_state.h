#pragma once
// Pieces of the instrument's saved host state: the instrument settings that
// travel as stored texts, and the host parameters' values.

#include <array>
#include <string>

#include "plugin/processor/automation_map.h"

namespace tshost {

// Instrument settings whose holders live outside this processor so far: each
// member is kept as the compact JSON object it was saved with (a fresh
// processor's default object until one is restored) and written back
// unchanged, so a save and restore loses nothing. Wiring a holder means
// replacing its text here by the holder's writer and reader.
struct StoredSettingsTexts {
    static constexpr const char* kDefaultLayer =
        R"({"pcof":null,"id":"","label":"","knobs":null,"routes":null,"params":[],"bal":0.5,"lvlA":1,"lvlB":1,)"
        R"("panA":0,"panB":0,"octB":0,"semiB":0,"centB":0})";
    static constexpr const char* kDefaultChord =
        R"({"enabled":0,"keyRoot":-1,"keyMinor":0,"mode":0,"style":-1,"tension":0,"lead":1,"octave":0,"voice":0,)"
        R"("bass":0,"override":0,"types":[0],"exts":[]})";
    static constexpr const char* kDefaultArp =
        R"({"enabled":0,"mode":0,"div":2,"octaves":1,"gatePct":60,"src":0,"bpm":120.0000,"hz":8.0000,"multIdx":2,)"
        R"("swingIdx":0,"latch":0})";
    static constexpr const char* kDefaultUnison = R"({"voices":1,"detuneCents":14.000})";
    static constexpr const char* kDefaultExpression = R"({"glideMs":0.0,"bendRange":2.0,"mpe":false})";
    static constexpr const char* kDefaultDual = R"({"cfg":null,"routes":null})";

    std::string layer = kDefaultLayer;
    std::string chord = kDefaultChord;
    std::string arp = kDefaultArp;
    std::string unison = kDefaultUnison;
    std::string expression = kDefaultExpression;
    std::string dual = kDefaultDual;
};

// The values of the 128 slot parameters and "bypass" as the host sees them.
// The framework saves neither (the plug-in names its own bypass), so the
// state keeps the ones that differ from their defaults.
struct HostParamValues {
    static constexpr float kSlotDefault = 0.5f;
    std::array<float, kNumAutoSlots> slots;
    bool bypass = false;

    HostParamValues() { slots.fill(kSlotDefault); }
    bool allDefault() const;
};

}  // namespace tshost
