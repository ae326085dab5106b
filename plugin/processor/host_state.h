#pragma once
// A piece of both processors' saved host state: the host parameters' values.

#include <array>
#include <string>
#include <vector>

#include "plugin/processor/automation_map.h"
#include "runtime/json.h"

namespace tshost {

// The values of the 128 slot parameters and "bypass" as the host sees them.
// The framework saves neither (the plug-in names its own bypass), so the
// state keeps the slots that are off their default or drive their targets
// (see AutomationSlots), and "bypass" when it is on.
struct HostParamValues {
    std::array<float, kNumAutoSlots> slots;
    std::array<bool, kNumAutoSlots> drives;
    // The driving slots in the order their values reached the targets, the
    // host's last move last: where two reach one target, the later wins.
    std::vector<int> moveOrder;
    bool bypass = false;

    HostParamValues() {
        slots.fill(kSlotDefaultValue);
        drives.fill(false);
    }
    bool allDefault() const;
};

// {"slots":[[slot,value],...],"moveOrder":[slot,...],"bypass":0|1}: a slot
// whose value only sits on the slot, without driving its targets, carries a
// third item 0; "moveOrder" is written when the driving slots moved in
// another order than slot order.
std::string hostParamsJson(const HostParamValues& values);
// Every slot its saved value (0.5 when not listed, clamped to 0..1); a listed
// slot drives unless its third item says 0 (states written before the third
// item listed only the values that differed from the default, all of them
// sent to the targets); the driving slots that "moveOrder" leaves out moved
// first, in slot order (states written before it have none), then those it
// lists, in its order (a slot listed twice counts where it comes first);
// "bypass" its flag.
HostParamValues readHostParams(const json::Value* saved);

}  // namespace tshost
