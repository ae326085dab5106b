/*
 * Turns a JSON value that may be missing or of an unsuitable type into a double, int or bool.
 * numberOf and intOf choose by the value's type and return an empty optional where nothing can be
 * read; numberOr and intOr put the caller's fallback in its place. flagOr switches on the type
 * itself and shares only the string parsing with intOf.
 */
#include "runtime/json_read.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ops/common/helpers.h"

namespace tshost::json {

namespace {

bool leadingNumber(std::string_view text, double& out) {
    // strtod needs a terminated string, which a view does not promise, hence the copy. If nothing
    // converts, end stays at begin.
    const std::string held(text);
    const char* begin = held.c_str();
    char* end = nullptr;
    out = std::strtod(begin, &end);
    return end != begin;
}

bool leadingInteger(std::string_view text, long long& out) {
    const std::string held(text);
    const char* begin = held.c_str();
    char* end = nullptr;
    out = std::strtoll(begin, &end, 10);
    return end != begin;
}

}  // namespace

std::optional<double> numberOf(const Value* v) {
    if (!v) return std::nullopt;
    double read = 0.0;
    switch (v->type()) {
        case Value::Type::Number: read = v->asNumber(); break;
        case Value::Type::Bool: read = v->asBool() ? 1.0 : 0.0; break;
        case Value::Type::String:
            if (!leadingNumber(v->text(), read)) return std::nullopt;
            break;
        case Value::Type::Null:
        case Value::Type::Array:
        case Value::Type::Object: return std::nullopt;
    }
    // Text can overflow to infinity, so "1e999" ends here as nothing.
    if (!std::isfinite(read)) return std::nullopt;
    return read;
}

std::optional<int> intOf(const Value* v) {
    if (!v) return std::nullopt;
    using kelm::dsp::kIntMax;
    using kelm::dsp::kIntMin;
    switch (v->type()) {
        case Value::Type::Number:
            if (!std::isfinite(v->asNumber())) return std::nullopt;
            return static_cast<int>(kelm::dsp::truncToInt(v->asNumber(), kIntMin, kIntMax, 0));
        case Value::Type::Bool: return v->asBool() ? 1 : 0;
        case Value::Type::String: {
            long long read = 0;
            if (!leadingInteger(v->text(), read)) return std::nullopt;
            // Parsing stops at the first non-digit: "1e3" gives 1 here but 1000 in numberOf.
            // strtoll saturates on overflow, so longer digit runs still clamp correctly.
            return static_cast<int>(read < kIntMin ? kIntMin : read > kIntMax ? kIntMax : read);
        }
        case Value::Type::Null:
        case Value::Type::Array:
        case Value::Type::Object: break;
    }
    return std::nullopt;
}

double numberOr(const Value* v, double fallback) { return numberOf(v).value_or(fallback); }

int intOr(const Value* v, int fallback) { return intOf(v).value_or(fallback); }

bool flagOr(const Value* v, bool fallback) {
    if (!v) return fallback;
    switch (v->type()) {
        case Value::Type::Number: return v->asNumber() != 0.0;
        case Value::Type::Bool: return v->asBool();
        case Value::Type::String: {
            if (v->text() == "true") return true;
            long long read = 0;
            // Only the leading integer counts: "0.5" gives false, though the number 0.5 gives
            // true. "false" has no digits and gives the fallback.
            return leadingInteger(v->text(), read) ? read != 0 : fallback;
        }
        case Value::Type::Null:
        case Value::Type::Array:
        case Value::Type::Object: break;
    }
    return fallback;
}

}  // namespace tshost::json
