#pragma once
// While the user turns a control the page pushes the whole document again and
// again. When the new document differs from the running one only in parameter
// values, the values can be written into the running engine instead of
// building and crossfading a new one.

#include <string>
#include <vector>

#include "runtime/json.h"

namespace tshost {

// One parameter value to write into the running engine; a node id names that
// node in the voice graphs and the post-effect graph alike.
struct ParamWrite {
    std::string node;
    std::string param;
    double value = 0.0;
};

// True when two graph documents are equal except for the values inside each
// node's "params" or "paramSet".
bool samePcofShape(const json::Value& a, const json::Value& b);

// The writes that turn the running document into the pushed one: one per
// parameter the graph loader reads from every node ("paramSet" when a node
// has one, else the numbers and booleans of "params"), in document order.
// False (and no writes) when the two differ in anything else, or a node
// would stop giving a parameter, so a full build is needed.
bool planParamOnlyUpdate(const std::string& pushed, const std::string& running, std::vector<ParamWrite>& writes);

}  // namespace tshost
