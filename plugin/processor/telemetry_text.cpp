/*
 * Formats meter, spectrum and telemetry readings as compact JSON text for the page. Each function
 * builds its string from its arguments alone and keeps no state, so the caller decides when
 * readings are gathered. appendNumber() guards the meter and telemetry values, while
 * spectrumText() replaces bad bins itself because it writes integers.
 */
#include "plugin/processor/telemetry_text.h"

#include <cmath>
#include <cstdio>
#include <iterator>

#include "ops/common/helpers.h"
#include "runtime/json.h"

namespace tshost {

namespace {

// Appends one number in the given print format; the page's JSON reader cannot
// take inf or nan, so those are written as the fallback.
void appendNumber(std::string& text, const char* format, double value, double fallback) {
    // The longest text from the formats used here, such as -1.23457e-308, fits with room to spare.
    char digits[40];
    std::snprintf(digits, sizeof digits, format, std::isfinite(value) ? value : fallback);
    text += digits;
}

}  // namespace

std::string metersJson(const std::vector<GraphRuntime::MeterOut>& readings) {
    if (readings.empty()) return {};
    std::string text = "{";
    for (const GraphRuntime::MeterOut& m : readings) {
        // More than the opening brace means an earlier entry was written, so a comma is due.
        if (text.size() > 1) text += ',';
        text += json::quote(m.key ? *m.key : std::string());
        text += ":[";
        const float values[] = {m.peakL, m.peakR, m.grL, m.grR, m.rmsL, m.rmsR};
        for (size_t i = 0; i < std::size(values); ++i) {
            if (i > 0) text += ',';
            appendNumber(text, "%.6g", values[i], 0.0);
        }
        text += ']';
    }
    return text + "}";
}

// At 44100 Hz, bins of -59.7 and nan give {"sr":44100,"bins":[-59,-140]}.
std::string spectrumText(double sampleRate, const float* bins, int count) {
    using kelm::dsp::kIntMax;
    using kelm::dsp::kIntMin;
    std::string text = "{\"sr\":" + std::to_string(kelm::dsp::truncToInt(sampleRate, kIntMin, kIntMax, 0)) + ",\"bins\":[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        // A non-finite bin reads as the spectrum's floor.
        const double db = std::isfinite(bins[i]) ? bins[i] : -140.0;
        text += std::to_string(kelm::dsp::truncToInt(db, kIntMin, kIntMax, -140));
    }
    return text + "]}";
}

// Unlike metersJson(), an empty reading still gives JSON text, "[]".
std::string telemetryText(const float* values, int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        appendNumber(text, "%.5g", values[i], 0.0);
    }
    return text + "]";
}

}  // namespace tshost
