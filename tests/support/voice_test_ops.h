#pragma once
// Small sound sources for voice tests, registered into the registries of the
// runtimes a test owns: a sine that takes its pitch from "freq" and its level
// from "value" (so a MIDI source can drive it), and an envelope that opens at
// a trigger and decays exponentially after a release.

#include <cmath>
#include <cstring>
#include <string>

#include "runtime/graph_runtime.h"
#include "runtime/op_adapter.h"

namespace tstest {

class TestSine {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<0> kInputs{};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    explicit TestSine(double sampleRate) : sampleRate_(sampleRate) {}
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "freq") == 0) freqHz_ = value;
        if (std::strcmp(name, "value") == 0) level_ = value;
    }
    void reset() { phase_ = 0.0; }
    void process(const float* const*, float* const* out, int n) {
        const double dt = freqHz_ / sampleRate_;
        for (int i = 0; i < n; ++i) {
            out[0][i] = static_cast<float>(level_ * std::sin(2.0 * M_PI * phase_));
            phase_ += dt;
            phase_ -= std::floor(phase_);
        }
    }

private:
    double sampleRate_;
    double freqHz_ = 440.0;
    double level_ = 1.0;
    double phase_ = 0.0;
};

class TestEnv {
public:
    static constexpr tshost::ChannelMode kChannelMode = tshost::ChannelMode::PerChannel;
    static constexpr tshost::PortNames<1> kInputs{"in"};
    static constexpr tshost::PortNames<1> kOutputs{"out"};
    explicit TestEnv(double sampleRate) : sampleRate_(sampleRate) {}
    void setParam(const char* name, double value) {
        if (std::strcmp(name, "releaseMs") == 0) releaseMs_ = value;
    }
    void reset() { level_ = 0.0; }
    void trigger() { level_ = 1.0; decay_ = 1.0; }
    void release() { decay_ = std::exp(-1.0 / (releaseMs_ * 0.001 * sampleRate_)); }
    void process(const float* in, float* out, int n) {
        for (int i = 0; i < n; ++i) {
            out[i] = static_cast<float>((in ? in[i] : 0.0f) * level_);
            level_ *= decay_;
        }
    }

private:
    double sampleRate_;
    double releaseMs_ = 10.0;
    double level_ = 0.0;
    double decay_ = 1.0;
};

// Registers "testSine" and "testEnv" (and the mock ops).
void registerVoiceTestOps(tshost::Registry& registry);

// An instrument graph: a sine pitched by the voice, optionally through a
// triggered envelope ("graphHasOwnEnvelope"), with the MIDI source
// `levelSource` (if any) driving the sine's level.
std::string voiceGraphDoc(bool ownEnvelope, const std::string& levelSource = "", bool instrument = true);

// An engine document for engine id `engineId` with the given "params" members.
std::string engineDoc(int engineId, const std::string& paramsJson = "{}");

}  // namespace tstest
