#pragma once
// The parameter values a graph document's node gives its op, read one way for
// every reader: the loader that builds a graph and the values-only update
// that writes a pushed document into a running one.

#include <string>
#include <utility>
#include <vector>

#include "runtime/json.h"

namespace tshost {

using NodeParams = std::vector<std::pair<std::string, double>>;

// "paramSet" when present and not null: a list (an array, or an object's
// member values) of objects, each giving its "k" text and its "v" as a number
// (0 when missing). Otherwise the members of a "params" object whose values
// are numbers, or booleans as 1 and 0. On a "paramSet" that is not a list,
// or an entry of it that is not an object, false with `error` set.
bool readNodeParams(const json::Value& node, NodeParams& out, const char*& error);

}  // namespace tshost
