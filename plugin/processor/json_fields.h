#pragma once
// What the processor writes and reads in its JSON texts beyond the tolerant
// number readers of runtime/json_read.h: strings with a fallback, and the
// fixed number formats, in which a number that is not finite never appears.

#include <string>

#include "runtime/json.h"

namespace tshost::fields {

// A string's text; the fallback for any other kind.
std::string readText(const json::Value* v, const std::string& fallback = {});

// One number in a floating-point printf format ("%.9g", "%.4f"), or "null"
// for a value that is not finite.
std::string formatNumber(const char* format, double value);

}  // namespace tshost::fields
