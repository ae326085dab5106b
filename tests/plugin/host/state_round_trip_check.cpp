// Loads the built instrument bundle headless through JUCE's VST3 hosting and
// reopens a state made by hand: a document that plays the loaded sample, an
// overlay move on it, an automation map and a stereo sample. An instance set
// from it saves a state; a fresh instance reopened from that state saves the
// same state, names the mapped slot and plays the same audio for the same
// MIDI and the same host move.
//
// JUCE's hosting keeps the plug-in's state in a container of its own: an XML
// element "VST3PluginState" whose "IComponent" child holds the component's
// state in JUCE's MemoryBlock base64. The component state is the plug-in's
// state document followed by JUCE's wrapper trailer, which ends in
// "JUCEPrivateData".
//
// Usage: state_round_trip_check <path to the .vst3 bundle>. Exit code 0 when
// every check passed; each failure is printed.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "plugin/host/host_container.h"
#include "processor/processor_docs.h"

namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr int kSampleFrames = 24000;  // half a second
constexpr int kMappedSlot = 2;
constexpr int kPlayedBlocks = 48;
constexpr int kMoveBlock = 12;

int failures = 0;

void expect(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

// ------------------------------------------------------------------ JUCE's container

// The plug-in's own state document out of the host's container, without the
// wrapper's trailer (int64 0, private data, its int64 size, the identifier).
std::optional<std::string> pluginStateIn(const juce::MemoryBlock& bytes) {
    const std::unique_ptr<juce::XmlElement> container =
        juce::AudioProcessor::getXmlFromBinary(bytes.getData(), static_cast<int>(bytes.getSize()));
    const juce::XmlElement* component = container ? container->getChildByName("IComponent") : nullptr;
    juce::MemoryBlock state;
    if (!component || !state.fromBase64Encoding(component->getAllSubText())) return std::nullopt;
    std::string text(static_cast<const char*>(state.getData()), state.getSize());
    static constexpr char kTrailerId[] = "JUCEPrivateData";
    const size_t idSize = sizeof kTrailerId - 1;
    if (text.size() >= idSize + 16 && text.compare(text.size() - idSize, idSize, kTrailerId) == 0) {
        uint64_t privateSize = 0;
        std::memcpy(&privateSize, text.data() + text.size() - idSize - 8, 8);
        if (privateSize > text.size() - idSize - 16) return std::nullopt;
        text.resize(text.size() - idSize - 16 - privateSize);
    }
    return text;
}

// ------------------------------------------------------------------ the state

// Half a second of stereo: 440 Hz on the left, 660 Hz on the right, as base64 16-bit PCM.
std::string stereoSampleBase64() {
    std::vector<int16_t> values;
    for (int i = 0; i < kSampleFrames; ++i)
        for (const double hz : {440.0, 660.0})
            values.push_back(static_cast<int16_t>(std::lround(16000.0 * std::sin(2.0 * M_PI * hz * i / kRate))));
    return juce::Base64::toBase64(values.data(), values.size() * sizeof(int16_t)).toStdString();
}

// The voice plays its input (the loaded sample) through gain "g", which the
// overlay moves to -6 dB and slot 3 ("Level") drives between -24 and 0 dB.
std::string handMadeState() {
    return R"({"v":1,"pcof":)" + tstest::processor::split(tstest::processor::inputVoice(false), "") +
           R"(,"ui":{"tab":"sample"},"params":[["g","gainDb",-1,-6]],)"
           R"("autoMap":[{"slot":)" + std::to_string(kMappedSlot) +
           R"(,"name":"Level","targets":[{"node":"g","param":"gainDb","lo":-24,"hi":0}]}],)"
           R"("sampleFrames":)" + std::to_string(kSampleFrames) +
           R"(,"sampleCh":2,"sampleRate":48000,"samplePcm":")" + stereoSampleBase64() +
           R"(","sampleName":"hand made","chord":{"enabled":0,"types":[2,1]}})";
}

// ------------------------------------------------------------------ hosting

std::unique_ptr<juce::AudioPluginInstance> preparedInstance(juce::VST3PluginFormat& format,
                                                            const juce::PluginDescription& d) {
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> p = format.createInstanceFromDescription(d, kRate, kBlock, error);
    if (p) {
        p->setRateAndBufferSizeDetails(kRate, kBlock);
        p->prepareToPlay(kRate, kBlock);
    }
    return p;
}

juce::MemoryBlock stateOf(juce::AudioPluginInstance& p) {
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

// A note on and, a quarter into the render, the host moving the mapped slot
// to 0.25; both channels of each block in turn.
std::vector<float> playMovingTheMappedSlot(juce::AudioPluginInstance& p) {
    juce::AudioProcessorParameter* slot = p.getParameters()[kMappedSlot];
    std::vector<float> out;
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    for (int b = 0; b < kPlayedBlocks; ++b) {
        buffer.clear();
        midi.clear();
        if (b == 0) midi.addEvent(juce::MidiMessage::noteOn(1, 60, 1.0f), 0);
        if (b == kMoveBlock) slot->setValue(0.25f);
        p.processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            out.insert(out.end(), buffer.getReadPointer(ch), buffer.getReadPointer(ch) + kBlock);
    }
    return out;
}

// The level of blocks [from, to) of a render, both channels.
double rmsDb(const std::vector<float>& x, int fromBlock, int toBlock) {
    const size_t from = size_t(fromBlock) * 2 * kBlock, to = size_t(toBlock) * 2 * kBlock;
    double sum = 0.0;
    for (size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
    return 10.0 * std::log10(sum / double(to - from) + 1e-30);
}

void checkHandMadeStateReopens(juce::VST3PluginFormat& format, const juce::PluginDescription& d) {
    std::unique_ptr<juce::AudioPluginInstance> first = preparedInstance(format, d);
    std::unique_ptr<juce::AudioPluginInstance> reopened = preparedInstance(format, d);
    if (!first || !reopened) return expect(false, "two instances of the bundle");

    const std::string handMade = handMadeState();
    const juce::MemoryBlock given = tstest::hostState(handMade);
    first->setStateInformation(given.getData(), static_cast<int>(given.getSize()));
    const juce::MemoryBlock saved = stateOf(*first);
    const std::optional<std::string> savedText = pluginStateIn(saved);
    expect(savedText.has_value(), "the saved container holds the plug-in's state");
    if (!savedText) return;
    for (const char* part : {R"("params":[["g","gainDb",-1,-6]])", R"("name":"Level")", R"("sampleFrames":24000,)",
                             R"("sampleCh":2,)", R"("sampleName":"hand made")", R"("types":[2,1])"})
        expect(savedText->find(part) != std::string::npos, std::string("the saved state keeps ") + part);
    expect(savedText->find(stereoSampleBase64()) != std::string::npos, "the saved state keeps the sample's PCM");
    expect(savedText->find(R"("pcof":{"tsSplit":1,)") != std::string::npos, "the saved state keeps the document");

    reopened->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    const std::optional<std::string> reopenedText = pluginStateIn(stateOf(*reopened));
    expect(reopenedText == savedText, "the reopened instance saves the same state");
    expect(reopened->getParameters()[kMappedSlot]->getName(64) == "Level", "the reopened instance names slot 3 \"Level\"");

    const std::vector<float> before = playMovingTheMappedSlot(*first);
    const std::vector<float> after = playMovingTheMappedSlot(*reopened);
    float worst = before.size() == after.size() ? 0.0f : 1.0f;
    for (size_t i = 0; i < std::min(before.size(), after.size()); ++i)
        worst = std::max(worst, std::abs(before[i] - after[i]));
    expect(worst <= 1e-6f, "the same audio for the same MIDI and host move (largest difference " +
                               std::to_string(worst) + ")");
    // The sample plays at the overlay's -6 dB, then at the slot's -18 dB.
    const double heard = rmsDb(before, 4, kMoveBlock), moved = rmsDb(before, kMoveBlock + 12, kPlayedBlocks);
    expect(heard > -30.0, "the sample is heard (" + std::to_string(heard) + " dB)");
    expect(moved < heard - 6.0, "the mapped slot lowers it (" + std::to_string(moved) + " dB)");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <bundle.vst3>\n", argv[0]);
        return 2;
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, juce::String::fromUTF8(argv[1]));
    expect(found.size() == 1, "one plug-in in the bundle");
    if (found.isEmpty()) return 1;
    checkHandMadeStateReopens(format, *found[0]);
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
