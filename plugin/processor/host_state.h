#pragma once
// A piece of the instrument's saved host state: the host parameters' values.

#include <array>

#include "plugin/processor/automation_map.h"

namespace tshost {

// The values of the 128 slot parameters and "bypass" as the host sees them.
// The framework saves neither (the plug-in names its own bypass), so the
// state keeps the ones that differ from their defaults.
struct HostParamValues {
    static constexpr float kSlotDefault = 0.5f;
    std::array<float, kNumAutoSlots> slots;
    bool bypass = false;

    HostParamValues() { slots.fill(kSlotDefault); }
    bool allDefault() const;
};

}  // namespace tshost
