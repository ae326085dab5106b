#pragma once
// Reading and writing the members of a processor's host state document: page
// texts embedded only when they are JSON of the member's kind, numbers never
// written non-finite, overlay entries [node, param, ch, value] through the
// JSON writer, and the items of a list the restore walks.

#include <optional>
#include <string>
#include <vector>

#include "runtime/json.h"

namespace tshost::state {

enum class Kind { Object, ObjectOrArray, Array };

// The text itself when it parses as JSON of that kind, else "null".
std::string embedded(const std::string& text, Kind kind);
// The value's compact text when it is of that kind, else empty.
std::string compactIf(const json::Value* value, Kind kind);

// ["node","param",ch,value]; a non-finite value is written as 0.
std::string overlayEntry(const std::string& node, const std::string& param, int ch, double value);
// %.4f of a finite value, else 0.0000.
std::string fixed4(double value);

// The items of an array, or the member values of an object, in order.
std::vector<const json::Value*> itemsOf(const json::Value& value);

}  // namespace tshost::state
