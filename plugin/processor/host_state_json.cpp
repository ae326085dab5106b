/*
 * Checks and formats the pieces of a JSON state text so that a bad page text or number cannot
 * break the document around it.
 */
#include "plugin/processor/host_state_json.h"

#include <cmath>
#include <cstdio>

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
    // Covers the empty text compactIf gives for a null pointer or a value of another kind.
    if (text.empty()) return "null";
    json::Value v;
    std::string error;
    // The parse is only a test: the text goes out as it came, spacing and number spelling
    // included.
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
    // JSON has no spelling for NaN or infinity.
    entry.push(json::Value::number(std::isfinite(value) ? value : 0.0));
    return json::write(entry);
}

std::string fixed4(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", std::isfinite(value) ? value : 0.0);
    return text;
}

std::vector<const json::Value*> itemsOf(const json::Value& value) {
    std::vector<const json::Value*> items;
    // The pointers refer into `value`, which must outlive the list and stay unchanged meanwhile.
    for (const json::Value& e : value.elements()) items.push_back(&e);
    for (const auto& m : value.members()) items.push_back(&m.second);
    return items;
}

}  // namespace tshost::state
