#include "plugin/processor/page_functions.h"

#include <algorithm>
#include <cmath>

namespace tshost {

MidiEvent pageNoteOn(int note, double velocity) {
    const double scaled = std::clamp(std::round(velocity * 127.0), 0.0, 127.0);
    return MidiEvent{0, {0x90, static_cast<uint8_t>(note & 0x7F), static_cast<uint8_t>(scaled)}, 3};
}

MidiEvent pageNoteOff(int note) { return MidiEvent{0, {0x80, static_cast<uint8_t>(note & 0x7F), 0}, 3}; }

MidiEvent pageAllNotesOff() { return MidiEvent{0, {0xB0, 123, 0}, 3}; }

namespace {

using Args = PageArgs;
using Proc = InstrumentProcessor;
using namespace page;

void noteOn(Proc& p, const Args& a) {
    if (!a.empty()) p.queueUiMidi(pageNoteOn(readInt(a[0]), argNumber(a, 1, 0.8)));
}

void noteOff(Proc& p, const Args& a) {
    if (!a.empty()) p.queueUiMidi(pageNoteOff(readInt(a[0])));
}

void allNotesOff(Proc& p, const Args&) { p.queueUiMidi(pageAllNotesOff()); }

const std::array<PageFunction, kNumPageFunctions> kFunctions{{
    {1, "__tshost_ping", kVoid, ping<Proc>, nullptr},
    {2, "__tshost_loadPcof", kAnswer, nullptr, loadPcof<Proc>},
    {3, "__tshost_setParam", kVoid, setParam<Proc>, nullptr},
    {4, "__tshost_getMeters", kAnswer, nullptr, getMeters<Proc>},
    {5, "__tshost_getSpectrum", kAnswer, nullptr, getSpectrum<Proc>},
    {6, "__tshost_sampleBegin", kVoid, nullptr, nullptr},
    {7, "__tshost_sampleChunk", kVoid, nullptr, nullptr},
    {8, "__tshost_sampleEnd", kAnswer, nullptr, nullptr},
    {9, "__tshost_sampleClear", kVoid, nullptr, nullptr},
    {10, "__tshost_getSampleInfo", kAnswer, nullptr, nullptr},
    {11, "__tshost_getGrainState", kAnswer, nullptr, getGrainState<Proc>},
    {12, "__tshost_saveUiState", kVoid, saveUiState<Proc>, nullptr},
    {13, "__tshost_getUiState", kAnswer, nullptr, getUiState<Proc>},
    {14, "__tshost_hostBpm", kAnswer, nullptr, hostBpm<Proc>},
    {15, "__tshost_libGet", kAnswer, nullptr, nullptr},
    {16, "__tshost_libPut", kVoid, nullptr, nullptr},
    {17, "__tshost_setAutoMap", kVoid, setAutoMap<Proc>, nullptr},
    {18, "__tshost_autoWrite", kVoid, nullptr, nullptr},
    {19, "__tshost_autoGesture", kVoid, nullptr, nullptr},
    {20, "__tshost_getAutoValues", kAnswer, nullptr, getAutoValues<Proc>},
    {21, "__tshost_noteOn", kVoid, noteOn, nullptr},
    {22, "__tshost_noteOff", kVoid, noteOff, nullptr},
    {23, "__tshost_allNotesOff", kVoid, allNotesOff, nullptr},
    {24, "__tshost_setLayerB", kAnswer, nullptr, nullptr},
    {25, "__tshost_getLayer", kAnswer, nullptr, nullptr},
    {26, "__tshost_setLayerRoutes", kVoid, nullptr, nullptr},
    {27, "__tshost_setLayerKnobs", kVoid, nullptr, nullptr},
    {28, "__tshost_setLayerParam", kVoid, nullptr, nullptr},
    {29, "__tshost_setLayerTune", kVoid, nullptr, nullptr},
    {30, "__tshost_setLayerMix", kVoid, nullptr, nullptr},
    {31, "__tshost_setDualConfig", kVoid, nullptr, nullptr},
    {32, "__tshost_getDualDests", kAnswer, nullptr, nullptr},
    {33, "__tshost_setDualRoute", kAnswer, nullptr, nullptr},
    {34, "__tshost_setChordConfig", kVoid, nullptr, nullptr},
    {35, "__tshost_getChord", kAnswer, nullptr, nullptr},
    {36, "__tshost_getDual", kAnswer, nullptr, nullptr},
    {37, "__tshost_setArpConfig", kVoid, nullptr, nullptr},
    {38, "__tshost_getArp", kAnswer, nullptr, nullptr},
    {39, "__tshost_setUnisonConfig", kVoid, nullptr, nullptr},
    {40, "__tshost_getUnison", kAnswer, nullptr, nullptr},
    {41, "__tshost_setExpressionConfig", kVoid, nullptr, nullptr},
    {42, "__tshost_getExpression", kAnswer, nullptr, nullptr},
    {43, "__tshost_spaceToHost", kVoid, spaceToHost<Proc>, nullptr},
    {44, "__tshost_openExternal", kVoid, nullptr, nullptr},
    {45, "__tshost_saveExport", kAnswer, nullptr, nullptr},
}};

}  // namespace

const std::array<PageFunction, kNumPageFunctions>& instrumentPageFunctions() { return kFunctions; }

void bindPageFunctions(kelm::webview::IWebView& view, InstrumentProcessor& proc) {
    bindPageTable(view, proc, kFunctions);
}

}  // namespace tshost
