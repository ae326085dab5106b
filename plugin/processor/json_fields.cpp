/*
 * Turns JSON values into strings and doubles into JSON tokens; both helpers answer unsuitable
 * input with a substitute, a fallback or null, not an error.
 */
#include "plugin/processor/json_fields.h"

#include <cmath>
#include <cstdio>

namespace tshost::fields {

std::string readText(const json::Value* v, const std::string& fallback) {
    return v && v->isString() ? std::string(v->text()) : fallback;
}

std::string formatNumber(const char* format, double value) {
    if (!std::isfinite(value)) return "null";
    char digits[40];
    std::snprintf(digits, sizeof digits, format, value);
    return digits;
}

}  // namespace tshost::fields
