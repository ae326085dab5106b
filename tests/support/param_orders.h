#pragma once
// The same parameter writes in the order given and the other way round: no
// op's sound may depend on which of them comes first.

#include <array>

#include "support/op_driver.h"

namespace tstest {

// Document order first, then reversed.
inline std::array<ParamList, 2> bothOrders(const ParamList& params) {
    ParamList reversed(params.rbegin(), params.rend());
    return {params, reversed};
}

}  // namespace tstest
