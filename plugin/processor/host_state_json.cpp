#include "plugin/processor/host_state_json.h"

#include <cmath>
#include <cstdio>

#include "ops/common/helpers.h"
#include "plugin/processor/page_arguments.h"

namespace tshost::state {

namespace {

bool isKind(const json::Value& v, Kind kind) {
    switch (kind) {
        case Kind::Object: return v.isObject();
        case Kind::Array: return v.isArray();
        case Kind::ObjectOrArray: return v.isObject() || v.isArray();
    }
    return false;
}

}  // namespace

std::string embedded(const std::string& text, Kind kind) {
    if (text.empty()) return "null";
    json::Value v;
    std::string error;
    return json::parse(text, v, error) && isKind(v, kind) ? text : "null";
}

std::string compactIf(const json::Value* value, Kind kind) {
    return value && isKind(*value, kind) ? json::write(*value) : std::string();
}

std::string overlayEntry(const std::string& node, const std::string& param, int ch, double value) {
    json::Value entry = json::Value::array();
    entry.push(json::Value::string(node));
    entry.push(json::Value::string(param));
    entry.push(json::Value::number(ch));
    entry.push(json::Value::number(std::isfinite(value) ? value : 0.0));
    return json::write(entry);
}

std::string fixed4(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", std::isfinite(value) ? value : 0.0);
    return text;
}

int readInt(const json::Value* value, int fallback) {
    if (!value) return fallback;
    if (value->isNumber())
        return static_cast<int>(kelm::dsp::truncToInt(value->asNumber(), kelm::dsp::kIntMin, kelm::dsp::kIntMax, fallback));
    if (value->isBool()) return value->asBool() ? 1 : 0;
    if (value->isString() && !value->asString().empty()) return tshost::readInt(value->asString());
    return fallback;
}

double readNumber(const json::Value* value, double fallback) {
    if (!value) return fallback;
    if (value->isNumber()) return std::isfinite(value->asNumber()) ? value->asNumber() : fallback;
    if (value->isBool()) return value->asBool() ? 1.0 : 0.0;
    if (value->isString() && !value->asString().empty()) return tshost::readNumber(value->asString());
    return fallback;
}

std::string readText(const json::Value* value) {
    return value && value->isString() ? value->asString() : std::string();
}

}  // namespace tshost::state
