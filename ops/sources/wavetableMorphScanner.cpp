/*
 * Binds the header-defined op class to the name "wavetableMorphScanner" in the caller's registry.
 */
#include "ops/sources/wavetableMorphScanner.h"

namespace tshost {
void ts_register_wavetableMorphScanner(Registry& r);
}
void tshost::ts_register_wavetableMorphScanner(Registry& r) {
    registerOp<kelm::ops::WavetableMorphScannerOp_Rt>(r, "wavetableMorphScanner");
}
