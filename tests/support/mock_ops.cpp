/*
 * Writes to the mock ops arrive here by parameter name and land in plain fields that the ops'
 * process loops read on their next call. Except for the constant source, the setters log a write
 * before matching its name, so a name the op does not know still shows in the log while changing
 * no field. Registration at the end makes the ops creatable by key.
 */
#include "support/mock_ops.h"

namespace tstest {

// One log serves every mock instance and is handed out by reference. Nothing here empties it, so
// lines pile up until a caller clears it.
std::vector<std::string>& callLog() {
    static std::vector<std::string> log;
    return log;
}

void MockGain::setParam(const char* name, double value) {
    // std::to_string gives six decimals, so a gain of 0.5 is logged as "set gain=0.500000".
    callLog().push_back(std::string("set ") + name + "=" + std::to_string(value));
    if (std::strcmp(name, "gain") == 0) gain = value;
    if (std::strcmp(name, "offset") == 0) offset = value;
    // The cast drops the fraction: 64.9 becomes 64.
    if (std::strcmp(name, "latency") == 0) latency_ = static_cast<int>(value);
}

void MockStereo::setParam(const char* name, double value) {
    callLog().push_back(std::string("set ") + name);
    if (std::strcmp(name, "offset") == 0) offset[0] = offset[1] = value;
    if (std::strcmp(name, "level") == 0) level = value;
}

void MockStereo::setParamCh(const char* name, double value, int channel) {
    callLog().push_back(std::string("setCh ") + name + " " + std::to_string(channel));
    // A channel other than 0 or 1 is logged but leaves both offsets alone, which keeps the index
    // inside the array.
    if (std::strcmp(name, "offset") == 0 && (channel == 0 || channel == 1)) offset[channel] = value;
    if (std::strcmp(name, "level") == 0) level = value;
}

void MockConst::setParam(const char* name, double v) {
    // Two names write the same field, so the later write wins.
    if (std::strcmp(name, "value") == 0 || std::strcmp(name, "freq") == 0) value = v;
}

void MockSized::setParam(const char* name, double value) {
    callLog().push_back(std::string("set ") + name + "=" + std::to_string(value));
    if (std::strcmp(name, "size") == 0) size = value;
    if (std::strcmp(name, "level") == 0) level = value;
}

void MockSized::process(const float* const*, float* const* out, int n) {
    callLog().push_back("process " + std::to_string(n));
    for (int i = 0; i < n; ++i) out[0][i] = static_cast<float>(size + level);
}

void MockSelector::setParam(const char* name, double value) {
    callLog().push_back(std::string("set ") + name + "=" + std::to_string(value));
    if (std::strcmp(name, "mode") == 0) mode = value;
    if (std::strcmp(name, "level") == 0) level = value;
}

void MockChannelSelector::setParam(const char* name, double value) {
    callLog().push_back(std::string("set ") + name + "=" + std::to_string(value));
    if (std::strcmp(name, "mode") == 0) mode[0] = mode[1] = value;
    if (std::strcmp(name, "type") == 0) type = value;
}

void MockChannelSelector::setParamCh(const char* name, double value, int channel) {
    // The line holds the value but not the channel, unlike the stereo op's.
    callLog().push_back(std::string("setCh ") + name + "=" + std::to_string(value));
    if (std::strcmp(name, "mode") == 0 && (channel == 0 || channel == 1)) mode[channel] = value;
    if (std::strcmp(name, "type") == 0) type = value;
}

void registerMockOps(tshost::Registry& registry) {
    tshost::registerOp<MockGain>(registry, "mockGain");
    tshost::registerOp<MockStereo>(registry, "mockStereo");
    tshost::registerOp<MockSplit>(registry, "mockSplit");
    tshost::registerOp<MockConst>(registry, "mockConst");
    tshost::registerOp<MockGr>(registry, "mockGr");
    tshost::registerOp<MockSized>(registry, "mockSized");
    tshost::registerOp<MockPairGain>(registry, "mockPairGain");
    tshost::registerOp<MockSelector>(registry, "mockSelector");
    tshost::registerOp<MockChannelSelector>(registry, "mockChannelSelector");
}

}  // namespace tstest
