// The automation slot map text the page writes, and the value mapping the
// audio thread applies.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "ops/common/helpers.h"
#include "plugin/processor/automation_map.h"
#include "runtime/json.h"
#include "runtime/json_read.h"

namespace tshost {

namespace {

using json::Value;

// A missing member and one that is not text both read as empty, which the usable test in
// parseAutoMap takes as not given.
std::string readText(const Value* v) { return v && v->isString() ? v->asString() : std::string(); }

}  // namespace

double AutoTarget::map(double v) const {
    const double low = lo, high = hi;
    // Equal steps of v multiply the value by equal factors: from 20 to 2000, v = 0.5 gives 20 *
    // 100^0.5 = 200, where the linear form gives 1010.
    if (exp && low > 0.0 && high > 0.0) return low * std::pow(high / low, v);
    return low + (high - low) * v;
}

bool parseAutoMap(const std::string& text, AutoMapUpdate& out) {
    Value root;
    std::string error;
    if (!json::parse(text, root, error) || !root.isArray()) return false;

    // Filled apart from out, so a text refused halfway leaves the caller's update untouched.
    AutoMapUpdate fresh;
    for (const Value& element : root.elements()) {
        if (!element.isObject()) return false;
        const int slot = json::intOr(element.find("slot"), -1);
        // A slot number out of range skips just this element; it does not refuse the text.
        if (slot < 0 || slot >= kNumAutoSlots) continue;

        std::vector<AutoTarget> kept;
        if (const Value* targets = element.find("targets"); targets && targets->isArray()) {
            for (const Value& t : targets->elements()) {
                if (!t.isObject()) return false;
                AutoTarget target;
                target.node = readText(t.find("node"));
                target.param = readText(t.find("param"));
                target.mix = readText(t.find("mix"));
                target.ch = json::intOr(t.find("ch"), -1);
                target.lo = static_cast<float>(json::numberOr(t.find("lo"), 0.0));
                target.hi = static_cast<float>(json::numberOr(t.find("hi"), 1.0));
                target.exp = json::flagOr(t.find("exp"), false);
                target.layer = json::flagOr(t.find("layer"), false);
                const bool usable = !target.mix.empty() || (!target.node.empty() && !target.param.empty());
                if (usable) kept.push_back(std::move(target));
            }
        }
        // Skipping here leaves an earlier element for the same slot in force, since nothing of it
        // has been overwritten yet.
        if (kept.empty()) continue;

        // A later element for the same slot replaces the earlier one, name included.
        const auto index = static_cast<size_t>(slot);
        fresh.slots[index].enabled = true;
        fresh.slots[index].targets = std::move(kept);
        fresh.names[index] = readText(element.find("name"));
        // Values are appended, not replaced: if two elements give slot 5 a value, both stay in the
        // list, and a caller applying them in order ends on the later one.
        if (const Value* value = element.find("value"))
            fresh.initialValues.emplace_back(slot, static_cast<float>(json::numberOr(value, 0.5)));
    }
    out = std::move(fresh);
    return true;
}

}  // namespace tshost
