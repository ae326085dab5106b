#pragma once
// A piece of both processors' saved host state: the host parameters' values.

#include <array>
#include <string>

#include "plugin/processor/automation_map.h"
#include "runtime/json.h"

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

class HostSide;

// The values the host sees now.
HostParamValues currentHostParams(const HostSide& host);
// {"slots":[[slot,value],...],"bypass":0|1}, listing the slots off their default.
std::string hostParamsJson(const HostParamValues& values);
// Every slot its saved value (0.5 when not listed, clamped to 0..1); "bypass" its flag.
HostParamValues readHostParams(const json::Value* saved);
// Stores every value that differs from the host's, without telling the host.
void applyHostParams(const HostParamValues& values, HostSide& host);

}  // namespace tshost
