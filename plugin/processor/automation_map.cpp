// The automation slot map text the page writes, and the value mapping the
// audio thread applies.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "ops/common/helpers.h"
#include "plugin/processor/automation_map.h"
#include "runtime/json.h"

namespace tshost {

namespace {

using json::Value;

// Strings carry numbers as their leading decimal text; anything unreadable,
// or a text that reads as infinite or NaN, gives the fallback.
double leadingNumber(const std::string& text, double fallback) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    return end != begin && std::isfinite(v) ? v : fallback;
}

int64_t leadingInteger(const std::string& text, int64_t fallback) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const long long v = std::strtoll(begin, &end, 10);
    return end != begin ? v : fallback;
}

// Out-of-range numbers land outside every slot and channel instead of wrapping.
int readInt(const Value* v, int fallback) {
    if (!v) return fallback;
    int64_t wide = fallback;
    switch (v->type()) {
        case Value::Type::Number: wide = kelm::dsp::truncToInt(v->asNumber(), kelm::dsp::kIntMin, kelm::dsp::kIntMax, fallback); break;
        case Value::Type::Bool: wide = v->asBool() ? 1 : 0; break;
        case Value::Type::String: wide = leadingInteger(v->asString(), fallback); break;
        case Value::Type::Null:
        case Value::Type::Array:
        case Value::Type::Object: break;
    }
    return static_cast<int>(std::clamp<int64_t>(wide, kelm::dsp::kIntMin, kelm::dsp::kIntMax));
}

double readNumber(const Value* v, double fallback) {
    if (!v) return fallback;
    switch (v->type()) {
        case Value::Type::Number: return v->asNumber();
        case Value::Type::Bool: return v->asBool() ? 1.0 : 0.0;
        case Value::Type::String: return leadingNumber(v->asString(), fallback);
        case Value::Type::Null:
        case Value::Type::Array:
        case Value::Type::Object: break;
    }
    return fallback;
}

bool readFlag(const Value* v) {
    if (!v) return false;
    switch (v->type()) {
        case Value::Type::Number: return v->asNumber() != 0.0;
        case Value::Type::Bool: return v->asBool();
        case Value::Type::String: return v->asString() == "true" || leadingInteger(v->asString(), 0) != 0;
        case Value::Type::Null:
        case Value::Type::Array:
        case Value::Type::Object: break;
    }
    return false;
}

std::string readText(const Value* v) { return v && v->isString() ? v->asString() : std::string(); }

}  // namespace

double AutoTarget::map(double v) const {
    const double low = lo, high = hi;
    if (exp && low > 0.0 && high > 0.0) return low * std::pow(high / low, v);
    return low + (high - low) * v;
}

bool parseAutoMap(const std::string& text, AutoMapUpdate& out) {
    Value root;
    std::string error;
    if (!json::parse(text, root, error) || !root.isArray()) return false;

    AutoMapUpdate fresh;
    for (const Value& element : root.elements()) {
        if (!element.isObject()) return false;
        const int slot = readInt(element.find("slot"), -1);
        if (slot < 0 || slot >= kNumAutoSlots) continue;

        std::vector<AutoTarget> kept;
        if (const Value* targets = element.find("targets"); targets && targets->isArray()) {
            for (const Value& t : targets->elements()) {
                if (!t.isObject()) return false;
                AutoTarget target;
                target.node = readText(t.find("node"));
                target.param = readText(t.find("param"));
                target.mix = readText(t.find("mix"));
                target.ch = readInt(t.find("ch"), -1);
                target.lo = static_cast<float>(readNumber(t.find("lo"), 0.0));
                target.hi = static_cast<float>(readNumber(t.find("hi"), 1.0));
                target.exp = readFlag(t.find("exp"));
                target.layer = readFlag(t.find("layer"));
                const bool usable = !target.mix.empty() || (!target.node.empty() && !target.param.empty());
                if (usable) kept.push_back(std::move(target));
            }
        }
        if (kept.empty()) continue;

        // A later element for the same slot replaces the earlier one, name included.
        const auto index = static_cast<size_t>(slot);
        fresh.slots[index].enabled = true;
        fresh.slots[index].targets = std::move(kept);
        fresh.names[index] = readText(element.find("name"));
        if (const Value* value = element.find("value"))
            fresh.initialValues.emplace_back(slot, static_cast<float>(readNumber(value, 0.5)));
    }
    out = std::move(fresh);
    return true;
}

}  // namespace tshost
