#pragma once
// The per-channel parameter kernel of the stereo dynamics ops ("envelope",
// "tessaro"): a value for one channel reaches the left detector or curve for
// channel 0 and the right one for any other channel number; names that are not
// per-channel settings apply to the whole op.

#include <cmath>

namespace kelm::dsp {

// Op provides setParam(name, value) and applyToChannel(Channel&, name, value),
// which returns false for a name that is not a per-channel setting.
template <class Op, class Channel>
void setParamForChannel(Op& op, Channel& left, Channel& right, const char* name, double value, int channel) {
    if (!std::isfinite(value)) return;
    if (!op.applyToChannel(channel == 0 ? left : right, name, value)) op.setParam(name, value);
}

}  // namespace kelm::dsp
