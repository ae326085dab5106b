#pragma once
// Tolerant typed reads of JSON members that the page or a saved state wrote,
// and the fixed number formats the processor writes. A member read with a
// fallback takes it when it is missing, null, an array, an object or a string
// without a number; numbers that are not finite never come out of a read and
// are never printed (the JSON kit's null stands in for them).

#include <cstdint>
#include <string>

#include "runtime/json.h"

namespace tshost::fields {

// A number (truncated toward zero), true/false (1/0) or the decimal integer
// at a string's start; saturates at the int32 range instead of wrapping.
int readInt(const json::Value* v, int fallback);
// A number, true/false, or the decimal number at a string's start.
double readNumber(const json::Value* v, double fallback);
// A number (not 0), true/false, or a string that is "true" or starts with a
// non-zero integer.
bool readFlag(const json::Value* v, bool fallback = false);
// A string's text; the fallback for any other kind.
std::string readText(const json::Value* v, const std::string& fallback = {});

// The decimal integer at the start of a text (white space and a sign
// allowed), saturated at the int32 range; the fallback without one.
int leadingInt(const std::string& text, int fallback);
// The decimal number at the start of a text; the fallback without one or
// when it is not finite.
double leadingNumber(const std::string& text, double fallback);

// One number in a floating-point printf format ("%.9g", "%.4f"), or "null"
// for a value that is not finite.
std::string formatNumber(const char* format, double value);

}  // namespace tshost::fields
