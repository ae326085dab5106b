#include "plugin/processor/host_state.h"

#include <algorithm>
#include <vector>

#include "plugin/processor/host_side.h"
#include "plugin/processor/host_state_json.h"
#include "plugin/processor/json_fields.h"
#include "runtime/json_read.h"

namespace tshost {

bool HostParamValues::allDefault() const {
    if (bypass) return false;
    for (float v : slots)
        if (v != kSlotDefault) return false;
    return true;
}

HostParamValues currentHostParams(const HostSide& host) {
    HostParamValues values;
    for (int slot = 0; slot < kNumAutoSlots; ++slot) values.slots[static_cast<size_t>(slot)] = host.slotValue(slot);
    values.bypass = host.bypassed();
    return values;
}

std::string hostParamsJson(const HostParamValues& values) {
    std::string slots = "[";
    for (int slot = 0; slot < kNumAutoSlots; ++slot) {
        const float v = values.slots[static_cast<size_t>(slot)];
        if (v == HostParamValues::kSlotDefault) continue;
        if (slots.size() > 1) slots += ',';
        slots += '[' + std::to_string(slot) + ',' + fields::formatNumber("%.9g", v) + ']';
    }
    return "{\"slots\":" + slots + "],\"bypass\":" + (values.bypass ? "1" : "0") + "}";
}

HostParamValues readHostParams(const json::Value* saved) {
    HostParamValues values;
    if (!saved || !saved->isObject()) return values;
    if (const json::Value* slots = saved->find("slots"))
        for (const json::Value* pair : state::itemsOf(*slots)) {
            const std::vector<const json::Value*> items = state::itemsOf(*pair);
            if (items.size() < 2) continue;
            const int slot = json::intOr(items[0], -1);
            const double v = json::numberOr(items[1], HostParamValues::kSlotDefault);
            if (slot >= 0 && slot < kNumAutoSlots)
                values.slots[static_cast<size_t>(slot)] = static_cast<float>(std::clamp(v, 0.0, 1.0));
        }
    values.bypass = json::flagOr(saved->find("bypass"), false);
    return values;
}

void applyHostParams(const HostParamValues& values, HostSide& host) {
    for (int slot = 0; slot < kNumAutoSlots; ++slot) {
        const float v = values.slots[static_cast<size_t>(slot)];
        if (host.slotValue(slot) != v) host.setSlotValueQuietly(slot, v);
    }
    if (host.bypassed() != values.bypass) host.setBypassedQuietly(values.bypass);
}

}  // namespace tshost
