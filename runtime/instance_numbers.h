#pragma once
// Ops whose instances each run a random sequence of their own seed it from
// the instance's creation number. The numbers count per thread, from 0 at the
// start of every engine build, so an engine built from the same document and
// values starts from the same seeds whatever the process built before it or
// builds beside it: a render sounds the same on every run, and within one
// engine every instance has a sequence of its own.

#include <cstdint>

namespace tshost {

class InstanceNumbers {
public:
    // The number of the instance being created on this thread.
    static uint32_t next() { return count()++; }
    // An engine build begins on this thread: its instances count from 0.
    static void restart() { count() = 0; }

private:
    static uint32_t& count() {
        thread_local uint32_t created = 0;
        return created;
    }
};

}  // namespace tshost
