#pragma once
// The sample rates the ops and engines are tested at: from 22.05 kHz, the
// lowest a host runs them at, to 192 kHz.

namespace tstest {

inline constexpr double kHostRates[] = {22050.0, 44100.0, 48000.0, 96000.0, 192000.0};

}  // namespace tstest
