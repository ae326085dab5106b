#pragma once
// Tolerant readers for members of parsed JSON: numbers, booleans (1 or 0) and
// the decimal number at the start of a string convert; null, arrays, objects,
// strings without a number and missing members give the caller's fallback.
// A result that is not finite also gives the fallback, so no reader hands on
// NaN or infinity.

#include <optional>

#include "runtime/json.h"

namespace tshost::json {

// The value as these readers take it, or nothing where they give the fallback.
std::optional<double> numberOf(const Value* v);
std::optional<int> intOf(const Value* v);

double numberOr(const Value* v, double fallback);

// Reals truncate toward zero; values beyond the int range clamp to it.
int intOr(const Value* v, int fallback);

// Non-zero numbers, true, and strings reading "true" or a non-zero integer.
bool flagOr(const Value* v, bool fallback);

}  // namespace tshost::json
