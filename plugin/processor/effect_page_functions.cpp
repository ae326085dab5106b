/*
 * Connects the page's calls to the effect's processor. A constant table pairs each function name
 * with a handler taking the processor and the page's arguments, and binding passes that table and
 * the view to the shared binder. The automatic-gain handlers are written here; the others are
 * shared templates instantiated for EffectProcessor.
 */
#include "plugin/processor/effect_page_functions.h"

namespace tshost {

namespace {

using Proc = EffectProcessor;
using namespace page;

// On only for exactly "1"; off otherwise, also without an argument.
void setAutoGain(Proc& p, const PageArgs& a) { p.setAutoGain(!a.empty() && a[0] == "1"); }

// Reads atomics without buildMutex, so it answers while a build runs, whereas setAutoGain waits
// for that build to end.
std::string getAutoGain(Proc& p, const PageArgs&) { return p.autoGainJson(); }

// A row fills one handler slot and leaves the other null: the first for kVoid, the second for
// kAnswer. The array size must change with the rows: a count that is too high still compiles and
// leaves an empty row at the end.
const std::array<EffectPageFunction, kNumEffectPageFunctions> kFunctions{{
    {1, "__tshost_ping", kVoid, ping<Proc>, nullptr},
    {2, "__tshost_loadPcof", kAnswer, nullptr, loadPcof<Proc>},
    {3, "__tshost_setAutoGain", kVoid, setAutoGain, nullptr},
    {4, "__tshost_getAutoGain", kAnswer, nullptr, getAutoGain},
    {5, "__tshost_setParam", kVoid, setParam<Proc>, nullptr},
    {6, "__tshost_getMeters", kAnswer, nullptr, getMeters<Proc>},
    {7, "__tshost_getSpectrum", kAnswer, nullptr, getSpectrum<Proc>},
    {8, "__tshost_sampleBegin", kVoid, sampleBegin<Proc>, nullptr},
    {9, "__tshost_sampleChunk", kVoid, sampleChunk<Proc>, nullptr},
    {10, "__tshost_sampleEnd", kAnswer, nullptr, sampleEnd<Proc>},
    {11, "__tshost_sampleClear", kVoid, sampleClear<Proc>, nullptr},
    {12, "__tshost_getSampleInfo", kAnswer, nullptr, getSampleInfo<Proc>},
    {13, "__tshost_getGrainState", kAnswer, nullptr, getGrainState<Proc>},
    {14, "__tshost_saveUiState", kVoid, saveUiState<Proc>, nullptr},
    {15, "__tshost_getUiState", kAnswer, nullptr, getUiState<Proc>},
    {16, "__tshost_hostBpm", kAnswer, nullptr, hostBpm<Proc>},
    {17, "__tshost_libGet", kAnswer, nullptr, libGet<Proc>},
    {18, "__tshost_libPut", kVoid, libPut<Proc>, nullptr},
    {19, "__tshost_setAutoMap", kVoid, setAutoMap<Proc>, nullptr},
    {20, "__tshost_autoWrite", kVoid, autoWrite<Proc>, nullptr},
    {21, "__tshost_autoGesture", kVoid, autoGesture<Proc>, nullptr},
    {22, "__tshost_getAutoValues", kAnswer, nullptr, getAutoValues<Proc>},
    {23, "__tshost_spaceToHost", kVoid, spaceToHost<Proc>, nullptr},
    {24, "__tshost_openExternal", kVoid, openExternal<Proc>, nullptr},
    {25, "__tshost_saveExport", kAnswer, nullptr, saveExport<Proc>},
}};

}  // namespace

const std::array<EffectPageFunction, kNumEffectPageFunctions>& effectPageFunctions() { return kFunctions; }

void bindEffectPageFunctions(kelm::webview::IWebView& view, EffectProcessor& proc) {
    bindPageTable(view, proc, kFunctions);
}

}  // namespace tshost
