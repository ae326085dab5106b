#pragma once
// The same parameter writes in the order given and the other way round: no
// op's sound may depend on which of them comes first.

#include <array>

#include "support/op_driver.h"

namespace tstest {

// The same writes, last first.
inline ParamList reversed(const ParamList& params) { return ParamList(params.rbegin(), params.rend()); }

// Document order first, then reversed.
inline std::array<ParamList, 2> bothOrders(const ParamList& params) { return {params, reversed(params)}; }

// Every write, in the order given.
inline void writeAll(OpDriver& op, const ParamList& params) {
    for (const auto& [name, value] : params) op.setParam(name, value);
}

}  // namespace tstest
