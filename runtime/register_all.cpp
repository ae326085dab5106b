// The op library, one registration line per op, in ascending byte order of key.

#include "runtime/op_interface.h"

namespace tshost {

void ts_register_fdnCore(Registry& registry);
void ts_register_plate(Registry& registry);
void ts_register_schroederChain(Registry& registry);

void ts_register_all(Registry& registry) {
    (void)registry;
    ts_register_fdnCore(registry);
    ts_register_plate(registry);
    ts_register_schroederChain(registry);
}

}  // namespace tshost
