// The op library, one registration line per op, in ascending byte order of key.

#include "runtime/op_interface.h"

namespace tshost {

void ts_register_grainEngine(Registry&);

void ts_register_all(Registry& registry) {
    ts_register_grainEngine(registry);
}

}  // namespace tshost
