/*
 * Turns the host parameters' values into compact JSON text and back. Writing leaves out what
 * reading restores by itself, so the two must agree on the defaults. Reading starts from those
 * defaults and skips entries it cannot use, keeping the rest.
 */
#include "plugin/processor/host_state.h"

#include <algorithm>
#include <vector>

#include "plugin/processor/host_state_json.h"
#include "plugin/processor/json_fields.h"
#include "runtime/json_read.h"

namespace tshost {

namespace {

// A slot at its default value that drives its targets still counts: left out, it would be read
// back as not driving.
bool listed(const HostParamValues& values, size_t slot) {
    return values.slots[slot] != kSlotDefaultValue || values.drives[slot];
}

}  // namespace

bool HostParamValues::allDefault() const {
    if (bypass) return false;
    for (size_t slot = 0; slot < slots.size(); ++slot)
        if (listed(*this, slot)) return false;
    return true;
}

std::string hostParamsJson(const HostParamValues& values) {
    std::string slots = "[";
    for (size_t slot = 0; slot < values.slots.size(); ++slot) {
        if (!listed(values, slot)) continue;
        // Skipped slots make the index useless for placing commas; a length above 1 means an entry
        // already follows the opening bracket.
        if (slots.size() > 1) slots += ',';
        // Nine significant digits bring a float back exactly.
        slots += '[' + std::to_string(slot) + ',' + fields::formatNumber("%.9g", values.slots[slot]) +
                 (values.drives[slot] ? "]" : ",0]");
    }
    std::string text = "{\"slots\":" + slots + ']';
    // Ascending order is what reading rebuilds from the slots alone: 2,5 is left out, 5,2 is
    // written.
    if (!std::is_sorted(values.moveOrder.begin(), values.moveOrder.end())) {
        text += ",\"moveOrder\":[";
        for (size_t i = 0; i < values.moveOrder.size(); ++i) {
            if (i > 0) text += ',';
            text += std::to_string(values.moveOrder[i]);
        }
        text += ']';
    }
    text += values.bypass ? ",\"bypass\":1}" : ",\"bypass\":0}";
    return text;
}

HostParamValues readHostParams(const json::Value* saved) {
    HostParamValues values;
    if (!saved || !saved->isObject()) return values;
    if (const json::Value* slots = saved->find("slots"))
        for (const json::Value* pair : state::itemsOf(*slots)) {
            const std::vector<const json::Value*> items = state::itemsOf(*pair);
            if (items.size() < 2) continue;
            const int slot = json::intOr(items[0], -1);
            const double v = json::numberOr(items[1], kSlotDefaultValue);
            if (slot < 0 || slot >= kNumAutoSlots) continue;
            values.slots[static_cast<size_t>(slot)] = static_cast<float>(std::clamp(v, 0.0, 1.0));
            // [3,0.7] drives slot 3, [3,0.7,0] only sets its value; a later pair for the same slot
            // replaces both.
            values.drives[static_cast<size_t>(slot)] = items.size() < 3 || json::flagOr(items[2], true);
        }
    std::vector<int> listed;
    if (const json::Value* order = saved->find("moveOrder"))
        for (const json::Value* item : state::itemsOf(*order)) {
            const int slot = json::intOr(item, -1);
            // Needs the drive flags, so the slots must be read before the order.
            if (slot >= 0 && slot < kNumAutoSlots && values.drives[static_cast<size_t>(slot)] &&
                std::find(listed.begin(), listed.end(), slot) == listed.end())
                listed.push_back(slot);
        }
    // With slots 1, 4 and 7 driving and a saved order of 7,1,7, `listed` is 7,1; slot 4 goes in
    // front, giving 4,7,1.
    for (int slot = 0; slot < kNumAutoSlots; ++slot)
        if (values.drives[static_cast<size_t>(slot)] && std::find(listed.begin(), listed.end(), slot) == listed.end())
            values.moveOrder.push_back(slot);
    values.moveOrder.insert(values.moveOrder.end(), listed.begin(), listed.end());
    values.bypass = json::flagOr(saved->find("bypass"), false);
    return values;
}

}  // namespace tshost
