#include "runtime/json_read.h"

#include <cmath>
#include <cstdlib>

#include "ops/common/helpers.h"

namespace tshost::json {

namespace {

bool leadingNumber(const std::string& text, double& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    out = std::strtod(begin, &end);
    return end != begin;
}

bool leadingInteger(const std::string& text, long long& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    out = std::strtoll(begin, &end, 10);
    return end != begin;
}

}  // namespace

double numberOr(const Value* v, double fallback) {
    if (!v) return fallback;
    double read = fallback;
    switch (v->type()) {
        case Value::Type::Number: read = v->asNumber(); break;
        case Value::Type::Bool: read = v->asBool() ? 1.0 : 0.0; break;
        case Value::Type::String:
            if (!leadingNumber(v->asString(), read)) read = fallback;
            break;
        case Value::Type::Null:
        case Value::Type::Array:
        case Value::Type::Object: break;
    }
    return std::isfinite(read) ? read : fallback;
}

int intOr(const Value* v, int fallback) {
    if (!v) return fallback;
    using kelm::dsp::kIntMax;
    using kelm::dsp::kIntMin;
    switch (v->type()) {
        case Value::Type::Number:
            if (!std::isfinite(v->asNumber())) return fallback;
            return static_cast<int>(kelm::dsp::truncToInt(v->asNumber(), kIntMin, kIntMax, fallback));
        case Value::Type::Bool: return v->asBool() ? 1 : 0;
        case Value::Type::String: {
            long long read = 0;
            if (!leadingInteger(v->asString(), read)) return fallback;
            return static_cast<int>(read < kIntMin ? kIntMin : read > kIntMax ? kIntMax : read);
        }
        case Value::Type::Null:
        case Value::Type::Array:
        case Value::Type::Object: break;
    }
    return fallback;
}

bool flagOr(const Value* v, bool fallback) {
    if (!v) return fallback;
    switch (v->type()) {
        case Value::Type::Number: return v->asNumber() != 0.0;
        case Value::Type::Bool: return v->asBool();
        case Value::Type::String: {
            if (v->asString() == "true") return true;
            long long read = 0;
            return leadingInteger(v->asString(), read) ? read != 0 : fallback;
        }
        case Value::Type::Null:
        case Value::Type::Array:
        case Value::Type::Object: break;
    }
    return fallback;
}

}  // namespace tshost::json
