#pragma once
// The 45 functions the page calls, in their binding order. Each entry is a
// void function (its page promise resolves with null) or a result function
// (its promise resolves with the answer text). Each row holds its handler
// once; a build that binds a subset of the functions takes the same rows.

#include <array>
#include <string>

#include "plugin/processor/instrument_processor.h"
#include "plugin/processor/page_arguments.h"
#include "plugin/processor/page_binding.h"
#include "webview/web_view.h"

namespace tshost {

using PageFunction = PageFunctionOf<InstrumentProcessor>;

constexpr int kNumPageFunctions = 45;
const std::array<PageFunction, kNumPageFunctions>& instrumentPageFunctions();

// Binds every function, in number order, onto the view for this processor.
void bindPageFunctions(kelm::webview::IWebView& view, InstrumentProcessor& proc);

// The MIDI the page keyboard sends, on channel 1.
MidiEvent pageNoteOn(int note, double velocity);
MidiEvent pageNoteOff(int note);
MidiEvent pageAllNotesOff();

}  // namespace tshost
