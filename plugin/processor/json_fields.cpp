#include "plugin/processor/json_fields.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ops/common/helpers.h"

namespace tshost::fields {

using json::Value;

double leadingNumber(const std::string& text, double fallback) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    return end != begin && std::isfinite(v) ? v : fallback;
}

namespace {

// strtoll saturates at its own range on overflow; narrowed here by clamping.
bool leadingInteger(const std::string& text, int& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin) return false;
    out = static_cast<int>(std::clamp<long long>(v, kelm::dsp::kIntMin, kelm::dsp::kIntMax));
    return true;
}

}  // namespace

int leadingInt(const std::string& text, int fallback) {
    int v = fallback;
    return leadingInteger(text, v) ? v : fallback;
}

int readInt(const Value* v, int fallback) {
    if (!v) return fallback;
    switch (v->type()) {
        case Value::Type::Number: return kelm::dsp::truncToInt(v->asNumber(), kelm::dsp::kIntMin, kelm::dsp::kIntMax, fallback);
        case Value::Type::Bool: return v->asBool() ? 1 : 0;
        case Value::Type::String: return leadingInt(v->asString(), fallback);
        case Value::Type::Null:
        case Value::Type::Array:
        case Value::Type::Object: break;
    }
    return fallback;
}

double readNumber(const Value* v, double fallback) {
    if (!v) return fallback;
    switch (v->type()) {
        case Value::Type::Number: return std::isfinite(v->asNumber()) ? v->asNumber() : fallback;
        case Value::Type::Bool: return v->asBool() ? 1.0 : 0.0;
        case Value::Type::String: return leadingNumber(v->asString(), fallback);
        case Value::Type::Null:
        case Value::Type::Array:
        case Value::Type::Object: break;
    }
    return fallback;
}

bool readFlag(const Value* v, bool fallback) {
    if (!v) return fallback;
    switch (v->type()) {
        case Value::Type::Number: return v->asNumber() != 0.0;
        case Value::Type::Bool: return v->asBool();
        case Value::Type::String: {
            if (v->asString() == "true") return true;
            int leading = 0;
            return leadingInteger(v->asString(), leading) ? leading != 0 : fallback;
        }
        case Value::Type::Null:
        case Value::Type::Array:
        case Value::Type::Object: break;
    }
    return fallback;
}

std::string readText(const Value* v, const std::string& fallback) {
    return v && v->isString() ? v->asString() : fallback;
}

std::string formatNumber(const char* format, double value) {
    if (!std::isfinite(value)) return "null";
    char digits[40];
    std::snprintf(digits, sizeof digits, format, value);
    return digits;
}

}  // namespace tshost::fields
