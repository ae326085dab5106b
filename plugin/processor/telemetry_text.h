#pragma once
// The texts the page polls, built from readings the runtimes gathered. The
// page's JSON reader cannot take inf or nan: non-finite values are written as
// a fallback.

#include <string>
#include <vector>

#include "runtime/graph_runtime.h"

namespace tshost {

// {"key":[peakL,peakR,grL,grR,rmsL,rmsR],...}; empty without readings.
std::string metersJson(const std::vector<GraphRuntime::MeterOut>& readings);
// {"sr":rate,"bins":[dB,...]}, every number truncated to an integer.
std::string spectrumText(double sampleRate, const float* bins, int count);
// [v,...] with five significant digits.
std::string telemetryText(const float* values, int count);

}  // namespace tshost
