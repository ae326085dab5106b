#pragma once
// The instrument processor without a plug-in around it: a host side that
// records what the processor reports, and block rendering through plain buffers.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "instrument/audio_block.h"
#include "instrument/midi_events.h"
#include "plugin/processor/effect_processor.h"
#include "plugin/processor/instrument_processor.h"
#include "support/base64_text.h"

namespace tstest::processor {

// The folders as the framework finds them on Linux, under $HOME (tests point
// HOME at a temporary folder); browser launches are recorded.
class HomeUserPlaces : public tshost::UserPlaces {
public:
    std::vector<std::string> opened;
    std::filesystem::path appDataFolder() const override { return home() / ".config"; }
    std::filesystem::path documentsFolder() const override { return home() / "Documents"; }
    void openInBrowser(const std::string& address) override { opened.push_back(address); }

private:
    static std::filesystem::path home() {
        const char* home = std::getenv("HOME");
        return home ? home : "/nonexistent";
    }
};

// Stands in for the plug-in's host parameters: values start at the slots'
// default 0.5, and a value store behaves like the framework's, which also
// posts the value to the pending slots. Counts the calls the processor makes
// on one watched thread.
class RecordingHostSide : public tshost::HostSide {
public:
    tshost::PendingSlotValues* pending = nullptr;
    std::array<float, tshost::kNumAutoSlots> values;
    std::array<std::string, tshost::kNumAutoSlots> names;
    bool bypass = false;
    int latency = 0;
    int nameUpdates = 0;
    int notifiedMoves = 0;
    std::vector<std::pair<int, bool>> gestures;
    HomeUserPlaces places;
    std::atomic<std::thread::id> watchedThread{};
    mutable std::atomic<int> callsOnWatchedThread{0};

    RecordingHostSide() { values.fill(0.5f); }
    void reportLatency(int samples) override {
        called();
        latency = samples;
    }
    void setSlotValueQuietly(int slot, float value) override {
        called();
        values[static_cast<size_t>(slot)] = value;
        if (pending) pending->post(slot, value);
    }
    void setSlotValueNotifyingHost(int slot, float value) override {
        setSlotValueQuietly(slot, value);
        ++notifiedMoves;
    }
    void slotGesture(int slot, bool begin) override {
        called();
        gestures.push_back({slot, begin});
    }
    tshost::UserPlaces& userPlaces() override {
        called();
        return places;
    }
    void setSlotNames(const std::array<std::string, tshost::kNumAutoSlots>& slotNames) override {
        called();
        names = slotNames;
        ++nameUpdates;
    }
    bool bypassed() const override {
        called();
        return bypass;
    }
    void setBypassedQuietly(bool on) override {
        called();
        bypass = on;
    }
    // A host move of a slot, as the plug-in's parameter hands it over.
    void move(int slot, float value) {
        values[static_cast<size_t>(slot)] = value;
        pending->post(slot, value);
    }

private:
    void called() const {
        if (std::this_thread::get_id() == watchedThread.load()) ++callsOnWatchedThread;
    }
};

// One effect block: `in` on both sides of the main bus, the left output into
// `out` and the right one into `outR` when given (n samples, at most the
// buffer's capacity).
inline void playEffectBlock(tshost::EffectProcessor& p, tshost::AudioBuffer& buffer, const float* in, float* out,
                            int n, bool offline, float* outR = nullptr) {
    for (int ch = 0; ch < 2; ++ch) std::copy_n(in, n, buffer.channel(ch));
    float* channels[2] = {buffer.channel(0), buffer.channel(1)};
    tshost::EffectBlock b{channels, 2, 2, nullptr, nullptr, n};
    b.offline = offline;
    p.processBlock(b, 0.0);
    std::copy_n(buffer.channel(0), n, out);
    if (outR) std::copy_n(buffer.channel(1), n, outR);
}

// A processor with its host side; renders stereo blocks.
struct ProcessorRig {
    RecordingHostSide host;
    tshost::InstrumentProcessor p{host};
    tshost::MidiEventList midi;

    ProcessorRig() { host.pending = &p.pendingSlots(); }

    // As the plug-in prepares: the settings, then a build of the stored document.
    void prepare(double rate, int maxBlock) { p.prepare(rate, maxBlock, 2); }

    // Uploads a mono sample of the given 16-bit values, as the page does.
    bool upload(const std::vector<int16_t>& values, double rate = 48000.0, const std::string& name = "s") {
        p.sampleBegin();
        p.sampleChunk(tstest::base64Encode(tstest::pcm16(values)));
        return p.sampleEnd(name, static_cast<int>(values.size()), 1, rate);
    }

    // Renders `total` samples in blocks of `block` with no input (and a
    // note-on of `key` at the start, when one is given); returns both channels.
    std::vector<std::vector<float>> render(int total, int block = 512, int key = -1) {
        std::vector<std::vector<float>> out(2);
        tshost::AudioBuffer buffer(2, block);
        for (int done = 0; done < total; done += block) {
            const int n = std::min(block, total - done);
            const tshost::AudioBlock b = buffer.block(n);
            b.clear();
            midi.clear();
            if (done == 0 && key >= 0) midi.add(tshost::MidiEvent::noteOn(0, 0, key, 0.8f));
            p.processBlock(b, nullptr, nullptr, midi, 0.0);
            for (int ch = 0; ch < 2; ++ch) out[ch].insert(out[ch].end(), b.channel(ch), b.channel(ch) + n);
        }
        return out;
    }
    std::vector<float> left(int total, int block = 512) { return render(total, block)[0]; }
};

}  // namespace tstest::processor
