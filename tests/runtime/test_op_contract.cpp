// The contract every registered op keeps, walked over the whole registry: at
// five rates from 22.05 to 192 kHz, creation in its declared channel mode,
// reset and latency, silence, impulse, full-scale noise and unconnected inputs
// in blocks of 1, 64 and 512, extreme and non-finite parameters, and finite
// output again after a NaN or infinite input burst; at 48 kHz, unknown
// parameters ignored, reset-then-render equal to a fresh instance, block-size
// invariance, an in-place call (output over an input's buffer) equal to
// separate buffers where the op reads that input first and heard as that
// input where it reads it after writing, and the same sound whichever order
// the parameters arrive in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ops/common/helpers.h"
#include "support/host_rates.h"
#include "support/op_catalog.h"
#include "support/op_driver.h"
#include "support/signal_measure.h"

namespace {

using tstest::allFinite;
using tstest::OpDriver;

constexpr int kMaxBlock = 512;

std::vector<std::string> registeredKeys() {
    std::vector<std::string> keys;
    for (const auto& [key, info] : tstest::opLibrary().ops) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

enum class Signal { Silence, Impulse, Noise, Unconnected };

// Renders `total` samples in blocks of `block` with every input of the op's
// layout fed the signal, each its own run (noise from a fixed-seed generator,
// kMaxBlock samples played twice); returns the outputs one after the other.
std::vector<float> render(OpDriver& op, Signal signal, uint32_t seed, int total, int block) {
    kelm::dsp::LcgRng rng{seed};
    std::vector<std::vector<float>> inputs(static_cast<std::size_t>(op.inputCount()), std::vector<float>(2 * kMaxBlock));
    std::vector<const float*> in;
    for (auto& buf : inputs) {
        for (int i = 0; i < kMaxBlock; ++i) {
            switch (signal) {
                case Signal::Silence:
                case Signal::Unconnected: buf[i] = 0.0f; break;
                case Signal::Impulse: buf[i] = (i == 0) ? 1.0f : 0.0f; break;
                case Signal::Noise: buf[i] = static_cast<float>(rng.bipolar()); break;
            }
        }
        std::copy_n(buf.begin(), kMaxBlock, buf.begin() + kMaxBlock);
        in.push_back(signal == Signal::Unconnected ? nullptr : buf.data());
    }
    std::vector<float> rendered;
    for (const auto& out : op.renderAll(total, in, block)) rendered.insert(rendered.end(), out.begin(), out.end());
    return rendered;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

class OpContract : public testing::TestWithParam<std::string> {
protected:
    const tstest::CatalogEntry& entry() const { return *tstest::findCatalogEntry(GetParam()); }
};

TEST_P(OpContract, CreatesResetsAndReportsANonNegativeLatencyAtEveryRate) {
    for (double rate : tstest::kHostRates) {
        SCOPED_TRACE(rate);
        OpDriver op(GetParam(), rate, 2);
        op.reset();
        EXPECT_GE(op.latency(), 0);
    }
}

TEST_P(OpContract, OutputsStayFiniteForEverySignalAndBlockSize) {
    for (double rate : tstest::kHostRates) {
        for (Signal signal : {Signal::Silence, Signal::Impulse, Signal::Noise, Signal::Unconnected}) {
            for (int block : {1, 64, kMaxBlock}) {
                SCOPED_TRACE(testing::Message() << "rate " << rate << " signal " << static_cast<int>(signal)
                                                << " block " << block);
                OpDriver op(GetParam(), rate, 2);
                op.reset();
                auto rendered = render(op, signal, 1, block == 1 ? 256 : 2 * kMaxBlock, block);
                ASSERT_TRUE(allFinite(rendered));
            }
        }
    }
}

TEST_P(OpContract, ExtremeAndNonFiniteParametersLeaveOutputsFinite) {
    const double values[] = {std::nan(""), INFINITY, -INFINITY, 1e30, -1e30, 0.0};
    for (double rate : tstest::kHostRates) {
        for (const auto& name : entry().params) {
            if (contains(entry().nonFinitePassThrough, name)) continue;
            for (double value : values) {
                SCOPED_TRACE(testing::Message() << name << " = " << value << " at " << rate << " Hz");
                OpDriver op(GetParam(), rate, 2);
                op.setParam(name.c_str(), value);
                op.reset();
                auto rendered = render(op, Signal::Noise, 2, kMaxBlock, 64);
                ASSERT_TRUE(allFinite(rendered));
            }
        }
    }
}

TEST_P(OpContract, UnknownParameterChangesNothing) {
    if (entry().seededPerInstance) GTEST_SKIP() << "every instance runs its own sequence";
    OpDriver plain(GetParam(), 48000.0, 2), poked(GetParam(), 48000.0, 2);
    poked.setParam("noSuchParameterAnywhere", 12345.0);
    poked.setParam("", 1.0);
    plain.reset();
    poked.reset();
    auto a = render(plain, Signal::Noise, 3, kMaxBlock, 64);
    auto b = render(poked, Signal::Noise, 3, kMaxBlock, 64);
    EXPECT_EQ(a, b);
}

TEST_P(OpContract, ResetThenRenderEqualsAFreshInstance) {
    if (!entry().resetRestoresFresh || entry().seededPerInstance) GTEST_SKIP() << "draws from process-wide state";
    OpDriver fresh(GetParam(), 48000.0, 2), used(GetParam(), 48000.0, 2);
    fresh.reset();
    used.reset();
    render(used, Signal::Noise, 4, kMaxBlock, 64);
    used.reset();
    auto a = render(fresh, Signal::Noise, 5, kMaxBlock, 64);
    auto b = render(used, Signal::Noise, 5, kMaxBlock, 64);
    EXPECT_EQ(a, b);
}

TEST_P(OpContract, OutputDoesNotDependOnBlockSize) {
    if (!entry().blockSizeInvariant || entry().seededPerInstance) GTEST_SKIP() << "works at block rate or per-instance seeds";
    std::vector<float> reference;
    for (int block : {1, 7, 64, kMaxBlock}) {
        SCOPED_TRACE(block);
        OpDriver op(GetParam(), 48000.0, 2);
        op.reset();
        auto rendered = render(op, Signal::Noise, 6, kMaxBlock, block);
        if (reference.empty())
            reference = rendered;
        else
            EXPECT_EQ(rendered, reference);
    }
}

// Feeds every input of the op's layout its own noise of `frames` samples
// (amplitude 0.5, one seed per input).
std::vector<tstest::Signal> inputNoise(const OpDriver& op, int frames) {
    std::vector<tstest::Signal> inputs;
    for (int i = 0; i < op.inputCount(); ++i) inputs.push_back(tstest::noise(frames, 0.5f, 11u + static_cast<unsigned>(i)));
    return inputs;
}

// Inputs an op reads after writing its first output in the same sample. With
// that output written over such an input the op hears what it has just written:
// the loop itself (how a graph closes a feedback echo through "delay"), not a
// call that must match separate buffers.
struct OutputFirstInputs {
    const char* op;
    std::vector<std::string> ports;
    const char* why;
};

constexpr const char* kSendsThenGathers = "spectrum stream: sends a value of the last frame, then gathers";

const OutputFirstInputs kOutputFirstInputs[] = {
    {"delay", {"in", "fb"}, "writes \"out\" from its line, then takes in + feedback x fb into it"},
    {"phaseDistortion", {"freqMod"}, "writes \"out\", then steps its phase by freqMod"},
    {"jdcOscillator", {"pwmMod"}, "writes \"saw\", then reads the pulse width"},
    {"deNoise", {"in"}, "writes \"out\", then stores the input in its ring and dry line"},
    {"spectralSuppressor", {"in"}, "writes \"out\" and \"gr\", then stores the input in its ring"},
    {"bpm", {"in"}, "writes \"energy\" and \"beat\", then stores the input in its window"},
    {"onset", {"real", "imag"}, "writes \"strength\" and \"onset\", then stores the bin"},
    {"fft", {"in"}, kSendsThenGathers},
    {"stft", {"in"}, kSendsThenGathers},
    {"ifft", {"real", "imag"}, kSendsThenGathers},
    {"istft", {"real", "imag"}, kSendsThenGathers},
    {"phaseVocoder", {"real", "imag"}, kSendsThenGathers},
    {"chromagram", {"real", "imag"}, kSendsThenGathers},
    {"mfcc", {"real", "imag"}, kSendsThenGathers},
};

const OutputFirstInputs* outputFirstInputs(const std::string& key) {
    for (const auto& entry : kOutputFirstInputs)
        if (key == entry.op) return &entry;
    return nullptr;
}

int portIndex(const OpDriver& op, const std::string& port) {
    const auto& ports = op.info().inPorts;
    return static_cast<int>(std::find(ports.begin(), ports.end(), port) - ports.begin());
}

// The (input, output) slots that share one buffer when the op's first output
// port is written over its input port `port`, channel by channel.
std::vector<std::pair<int, int>> inPlaceSlots(const OpDriver& op, int port) {
    const auto mode = static_cast<tshost::ChannelMode>(op.info().channelMode);
    const int ins = static_cast<int>(op.info().inPorts.size()), outs = static_cast<int>(op.info().outPorts.size());
    switch (mode) {
        case tshost::ChannelMode::PerChannel: return {{port, 0}, {ins + port, outs}};
        case tshost::ChannelMode::Stereo: return {{2 * port, 0}, {2 * port + 1, 1}};
        case tshost::ChannelMode::SplitPorts: return {{port, 0}};
    }
    return {};
}

// Renders `frames` samples of `inputs` through the op in blocks of `block`;
// each output of `shared` is written over a copy of its input, the one buffer
// passed as both. Returns every output.
std::vector<tstest::Signal> renderSlots(OpDriver& op, const std::vector<tstest::Signal>& inputs, int frames, int block,
                                        const std::vector<std::pair<int, int>>& shared = {}) {
    const int outputs = static_cast<int>(op.info().outPorts.size()) *
                        (op.info().channelMode == static_cast<int>(tshost::ChannelMode::SplitPorts) ? 1 : 2);
    std::vector<tstest::Signal> outs(static_cast<std::size_t>(outputs), tstest::Signal(static_cast<std::size_t>(frames)));
    std::vector<int> sharedInput(static_cast<std::size_t>(outputs), -1);
    for (auto [in, out] : shared) {
        sharedInput[static_cast<std::size_t>(out)] = in;
        outs[static_cast<std::size_t>(out)] = inputs[static_cast<std::size_t>(in)];
    }
    std::vector<const float*> inAt(inputs.size());
    std::vector<float*> outAt(outs.size());
    for (int at = 0; at < frames; at += block) {
        const int n = std::min(block, frames - at);
        for (std::size_t i = 0; i < inputs.size(); ++i) inAt[i] = inputs[i].data() + at;
        for (std::size_t o = 0; o < outs.size(); ++o) {
            outAt[o] = outs[o].data() + at;
            if (sharedInput[o] >= 0) inAt[static_cast<std::size_t>(sharedInput[o])] = outAt[o];
        }
        op.call(inAt, outAt, n);
    }
    return outs;
}

// The first sample at which two renders part, as "output o, sample i"; empty when they agree.
std::string firstDifference(const std::vector<tstest::Signal>& a, const std::vector<tstest::Signal>& b) {
    for (std::size_t o = 0; o < a.size(); ++o)
        for (std::size_t i = 0; i < a[o].size(); ++i)
            if (tstest::bitsOf(a[o][i]) != tstest::bitsOf(b[o][i]))
                return "output " + std::to_string(o) + ", sample " + std::to_string(i) + ": " + std::to_string(a[o][i]) +
                       " against " + std::to_string(b[o][i]);
    return {};
}

// The first output written over the first input the op reads before writing.
TEST_P(OpContract, InPlaceCallEqualsSeparateBuffers) {
    if (!entry().resetRestoresFresh || entry().seededPerInstance) GTEST_SKIP() << "no two runs repeat";
    OpDriver separate(GetParam(), 48000.0, 2), shared(GetParam(), 48000.0, 2);
    const auto& ports = separate.info().inPorts;
    if (ports.empty() || separate.info().outPorts.empty()) GTEST_SKIP() << "no input to share";
    const OutputFirstInputs* readLate = outputFirstInputs(GetParam());
    const auto readFirst = std::find_if(ports.begin(), ports.end(), [&](const std::string& port) {
        return !readLate || !contains(readLate->ports, port);
    });
    if (readFirst == ports.end()) GTEST_SKIP() << "every input is read after the output: " << readLate->why;
    separate.reset();
    shared.reset();
    constexpr int kFrames = 4096;
    const auto inputs = inputNoise(separate, kFrames);
    const auto slots = inPlaceSlots(shared, portIndex(shared, *readFirst));
    EXPECT_EQ(firstDifference(renderSlots(shared, inputs, kFrames, 64, slots),
                              renderSlots(separate, inputs, kFrames, 64)),
              "");
}

// The first output written over an input read after it is what the op hears
// there: the same as separate buffers with that input fed the output. Both
// first hear the same noise on separate buffers, so the loop carries sound.
class OutputFirst : public testing::TestWithParam<OutputFirstInputs> {};

TEST_P(OutputFirst, AnOutputOverAnInputReadAfterItIsHeardOnThatInput) {
    const char* key = GetParam().op;
    constexpr int kFrames = 4096;
    for (const std::string& port : GetParam().ports) {
        SCOPED_TRACE(port);
        OpDriver looped(key, 48000.0, 2), fed(key, 48000.0, 2);
        auto inputs = inputNoise(looped, kFrames);
        for (OpDriver* op : {&looped, &fed}) {
            op->reset();
            renderSlots(*op, inputs, kFrames, 64);
        }
        const int index = portIndex(looped, port);
        ASSERT_LT(index, static_cast<int>(looped.info().inPorts.size())) << "no such port";
        const auto slots = inPlaceSlots(looped, index);
        const auto outs = renderSlots(looped, inputs, kFrames, 64, slots);
        for (auto [in, out] : slots) {
            EXPECT_GT(tstest::peakAbs(outs[static_cast<std::size_t>(out)]), 0.0) << "output " << out;
            inputs[static_cast<std::size_t>(in)] = outs[static_cast<std::size_t>(out)];
        }
        EXPECT_EQ(firstDifference(renderSlots(fed, inputs, kFrames, 64), outs), "");
    }
}

// One NaN sample, and 64 infinite ones across a block edge, on every input;
// then a second of noise: by its last quarter every output is finite again. (A
// delay line passes the bad samples on once, after its delay: up to 0.75 s
// for "delay" with noise on its time.)
TEST_P(OpContract, PlaysOnAfterANonFiniteBurst) {
    constexpr int kBurstAt = 4096 + 37;
    for (double rate : tstest::kHostRates) {
        const int after = static_cast<int>(rate);
        for (auto [value, length] : {std::pair{std::numeric_limits<float>::quiet_NaN(), 1},
                                     std::pair{std::numeric_limits<float>::infinity(), 64}}) {
            SCOPED_TRACE(testing::Message() << length << " x " << value << " at " << rate << " Hz");
            OpDriver op(GetParam(), rate, 2);
            if (op.inputCount() == 0) GTEST_SKIP() << "no input";
            op.reset();
            const int frames = kBurstAt + length + after;
            auto inputs = inputNoise(op, frames);
            for (auto& input : inputs) std::fill_n(input.begin() + kBurstAt, length, value);
            const auto outs = renderSlots(op, inputs, frames, 64);
            for (std::size_t o = 0; o < outs.size(); ++o) {
                const auto tail = outs[o].end() - after / 4;
                EXPECT_TRUE(std::all_of(tail, outs[o].end(), [](float v) { return std::isfinite(v); }))
                    << "output " << o;
            }
        }
    }
}

// Rows of values the catalog's parameters take in turn (a row is cycled over
// a longer list): small counts, indices and switches; fractions on both sides
// of a switch's 0.5; large times, sizes and levels. Neighbours in a list meet
// above and below one another, and so a limit one sets on the other.
constexpr double kValueRows[][10] = {
    {4, 5, 0.25, 0.75, 0.6, 2, 1, 3, 0, 8},
    {0.75, 0.6, 0.9, 0.1, 0.5, 0.3, 0.8, 0.2, 1, 0.4},
    {1500, 20000, 8000, 300, -12, 120, 50000, 12, 2, 1e5},
};
constexpr int kValueRowCount = static_cast<int>(std::size(kValueRows));
// A low rate keeps 0.3 s of sound short.
constexpr double kOrderRate = 8000.0;
constexpr int kOrderFrames = 2400;

void writeRow(OpDriver& op, const tstest::CatalogEntry& entry, int row, bool reversed) {
    const std::size_t count = entry.params.size();
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = reversed ? count - 1 - k : k;
        op.setParam(entry.params[i].c_str(), kValueRows[row][i % std::size(kValueRows[row])]);
    }
}

// Every input positive for its first two thirds, then negative, each sample
// 0.5 .. 1 in size: a held gate for envelopes and triggers, broadband noise
// for audio. Returned as the first and the second half of the run.
std::pair<std::vector<tstest::Signal>, std::vector<tstest::Signal>> heldGateNoise(const OpDriver& op) {
    std::vector<tstest::Signal> first, second;
    for (int i = 0; i < op.inputCount(); ++i) {
        tstest::Signal x = tstest::noise(kOrderFrames, 1.0f, 21u + static_cast<unsigned>(i));
        for (std::size_t t = 0; t < x.size(); ++t)
            x[t] = (3 * t < 2 * x.size() ? 1.0f : -1.0f) * (0.5f + 0.5f * std::fabs(x[t]));
        const auto half = x.begin() + kOrderFrames / 2;
        first.emplace_back(x.begin(), half);
        second.emplace_back(half, x.end());
    }
    return {first, second};
}

bool writesInAnyOrder(const tstest::CatalogEntry& entry) {
    return entry.resetRestoresFresh && !entry.seededPerInstance && entry.params.size() >= 2;
}

// A document's parameters in its order and in reverse, then the reset of a
// build: the two renders agree bit for bit.
TEST_P(OpContract, ParametersInEitherOrderSoundTheSame) {
    if (!writesInAnyOrder(entry())) GTEST_SKIP() << "no two runs repeat, or fewer than two parameters";
    for (int row = 0; row < kValueRowCount; ++row) {
        SCOPED_TRACE(testing::Message() << "row " << row);
        OpDriver forward(GetParam(), kOrderRate, 2), backward(GetParam(), kOrderRate, 2);
        writeRow(forward, entry(), row, false);
        writeRow(backward, entry(), row, true);
        forward.reset();
        backward.reset();
        const auto [first, second] = heldGateNoise(forward);
        for (const auto* half : {&first, &second})
            EXPECT_EQ(firstDifference(renderSlots(forward, *half, kOrderFrames / 2, 64),
                                      renderSlots(backward, *half, kOrderFrames / 2, 64)),
                      "");
    }
}

// Playing with one row, another arrives between two blocks in document
// order or in reverse: what follows agrees bit for bit.
TEST_P(OpContract, ParametersArrivingWhilePlayingInEitherOrderSoundTheSame) {
    if (!writesInAnyOrder(entry())) GTEST_SKIP() << "no two runs repeat, or fewer than two parameters";
    for (int row = 0; row < kValueRowCount; ++row) {
        SCOPED_TRACE(testing::Message() << "row " << row);
        OpDriver forward(GetParam(), kOrderRate, 2), backward(GetParam(), kOrderRate, 2);
        const auto [first, second] = heldGateNoise(forward);
        for (OpDriver* op : {&forward, &backward}) {
            writeRow(*op, entry(), (row + 1) % kValueRowCount, false);
            op->reset();
            renderSlots(*op, first, kOrderFrames / 2, 64);
        }
        writeRow(forward, entry(), row, false);
        writeRow(backward, entry(), row, true);
        EXPECT_EQ(firstDifference(renderSlots(forward, second, kOrderFrames / 2, 64),
                                  renderSlots(backward, second, kOrderFrames / 2, 64)),
                  "");
    }
}

INSTANTIATE_TEST_SUITE_P(Library, OpContract, testing::ValuesIn(registeredKeys()),
                         [](const auto& info) { return info.param; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OpContract);
INSTANTIATE_TEST_SUITE_P(Library, OutputFirst, testing::ValuesIn(kOutputFirstInputs),
                         [](const testing::TestParamInfo<OutputFirstInputs>& info) { return std::string(info.param.op); });

}  // namespace
