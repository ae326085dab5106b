// The automation slot map: the text the page writes, what the host reads back,
// and the value mapping the audio thread applies.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "ops/common/helpers.h"
#include "plugin/tshost_plugin.h"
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
    // With no digits to read, strtod leaves end at begin, which tells "abc" from a real "0".
    return end != begin && std::isfinite(v) ? v : fallback;
}

int64_t leadingInteger(const std::string& text, int64_t fallback) {
    const char* begin = text.c_str();
    char* end = nullptr;
    const long long v = std::strtoll(begin, &end, 10);
    // Text after the digits is ignored, so "12abc" gives 12 and "3.9" gives 3.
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
    // Text can hold more than 32 bits: without the clamp "4294967296" would be cast to 0 and pass
    // as a valid slot.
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

// A number is true when nonzero, so 0.5 is true, but a string other than "true" goes by its
// leading integer, so "2" is true while "0.5" and "yes" are false.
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

double TshostProcessor::AutoTarget::map(double v) const {
    const double low = lo, high = hi;
    // The exponential form needs both bounds above zero for the ratio, otherwise the mapping falls
    // back to linear. With bounds 20 and 20000, v = 0.5 gives about 632 here and 10010 on the
    // linear path.
    if (exp && low > 0.0 && high > 0.0) return low * std::pow(high / low, v);
    return low + (high - low) * v;
}

void TshostProcessor::setAutoMapJson(const std::string& text) {
    Value root;
    std::string error;
    // Text that does not parse to an array leaves the current map, names and values as they are.
    if (!json::parse(text, root, error) || !root.isArray()) return;

    // The new map is collected apart from the live one, so a return halfway through the loop
    // changes nothing.
    std::array<AutoSlotMap, AutoSlotParam::kNumSlots> fresh;
    std::vector<std::pair<int, std::string>> names;
    std::vector<std::pair<int, float>> initialValues;
    for (const Value& element : root.elements()) {
        // An element that is not an object rejects the whole text, whereas a bad slot number below
        // only skips its own element.
        if (!element.isObject()) return;
        const int slot = readInt(element.find("slot"), -1);
        if (slot < 0 || slot >= AutoSlotParam::kNumSlots) continue;

        std::vector<AutoTarget> kept;
        if (const Value* targets = element.find("targets"); targets && targets->isArray()) {
            for (const Value& t : targets->elements()) {
                if (!t.isObject()) return;
                AutoTarget target;
                target.node = readText(t.find("node"));
                target.param = readText(t.find("param"));
                target.mix = readText(t.find("mix"));
                target.ch = readInt(t.find("ch"), -1);
                target.lo = static_cast<float>(readNumber(t.find("lo"), 0.0));
                target.hi = static_cast<float>(readNumber(t.find("hi"), 1.0));
                target.exp = readFlag(t.find("exp"));
                target.layer = readFlag(t.find("layer"));
                // A target needs either a mix name, or a node and a param together.
                const bool usable = !target.mix.empty() || (!target.node.empty() && !target.param.empty());
                if (usable) kept.push_back(std::move(target));
            }
        }
        // A slot left without usable targets stays disabled in the new map.
        if (kept.empty()) continue;

        AutoSlotMap& entry = fresh[static_cast<size_t>(slot)];
        entry.enabled = true;
        // If a slot appears twice, the later element's targets replace the earlier ones, and its
        // name wins too because names are applied in order.
        entry.targets = std::move(kept);
        names.emplace_back(slot, readText(element.find("name")));
        if (const Value* value = element.find("value"))
            initialValues.emplace_back(slot, static_cast<float>(readNumber(value, 0.5)));
    }

    // The old targets are released here, on this thread, while the audio thread is kept out.
    std::array<bool, AutoSlotParam::kNumSlots> wasEnabled{};
    {
        const std::lock_guard<SpinLock> hold(autoLock);
        // The old flags must be read before the move overwrites them; they decide below which
        // slots are newly enabled.
        for (size_t i = 0; i < autoMaps.size(); ++i) wasEnabled[i] = autoMaps[i].enabled;
        autoMaps = std::move(fresh);
    }
    // Stored only once the map is accepted, so the text matches the map in use.
    autoMapText_ = text;

    // Every name is cleared first, so slots dropped from the map show their default again.
    for (AutoSlotParam* param : autoParams) param->setCustomName({});
    for (const auto& [slot, name] : names) autoParams[static_cast<size_t>(slot)]->setCustomName(juce::String::fromUTF8(name.c_str()));

    // A newly enabled slot starts at its given value without sending it to the targets.
    for (const auto& [slot, value] : initialValues) {
        // A slot that was already enabled keeps its current value, so sending an edited map does
        // not make it jump.
        if (wasEnabled[static_cast<size_t>(slot)]) continue;
        autoParams[static_cast<size_t>(slot)]->setQuietly(std::clamp(value, 0.0f, 1.0f));
    }

    updateHostDisplay(juce::AudioProcessorListener::ChangeDetails().withParameterInfoChanged(true));
}

// Lists the enabled slots as index and value pairs, for example [[0,0.500000],[5,0.250000]], or []
// when none is enabled.
std::string TshostProcessor::autoValuesJson() const {
    std::string text = "[";
    char entry[48];
    for (int slot = 0; slot < AutoSlotParam::kNumSlots; ++slot) {
        bool enabled = false;
        {
            // The lock is held only to copy one flag, so the text is built without keeping the
            // audio thread out.
            const std::lock_guard<SpinLock> hold(autoLock);
            enabled = autoMaps[static_cast<size_t>(slot)].enabled;
        }
        if (!enabled) continue;
        // A length above 1 means an entry already follows the opening bracket.
        if (text.size() > 1) text += ',';
        std::snprintf(entry, sizeof entry, "[%d,%.6f]", slot,
                      static_cast<double>(autoParams[static_cast<size_t>(slot)]->currentValue()));
        text += entry;
    }
    return text + "]";
}

}  // namespace tshost
