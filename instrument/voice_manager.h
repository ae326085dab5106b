#pragma once
// Voice allocation for the instrument: which voice plays a note, when a note
// retriggers a voice already on its key, which voice is stolen at the
// polyphony limit (oldest released first, then oldest held), and the routes by
// which note-offs, the sustain pedal, pitch bend (plain and MPE) and pressure
// reach the voices. Polyphonic only, one polyphony group (0).
//
// Generic over the voice type and two callback objects so that it can be
// driven on its own in tests. The Responder provides:
//   int initializeMultipleVoices(int count, const VoiceInitInstructionsEntry*, VoiceInitBufferEntry*,
//                                uint16_t port, uint16_t channel, uint16_t key, int32_t noteId,
//                                float velocity, float retune);
//   void onRetrigger(Voice*, float velocity); void onKill(Voice*); void onRelease(Voice*, float velocity);
//   void onVoiceBend(Voice*, float semitones); void onVoicePressure(Voice*, float value);
//   void setVoiceEndCallback(std::function<void(Voice*)>);
//   float mpeBendRange() const;   // semitones at full deflection on an MPE member channel
// and the MonoResponder: onChannelBend(int value14), onChannelPressure(float),
// onChannelController(int controller, int8_t value).
//
// Everything but construction runs on the audio thread; nothing allocates
// after construction. Only `dialect` is written from another thread.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>

namespace tshost {

template <class Cfg, class Responder, class MonoResponder>
class VoiceManager {
public:
    using Voice = typename Cfg::voice_t;
    static constexpr int kMaxVoices = Cfg::maxVoiceCount;

    enum class StealingPriorityMode : int32_t { oldest = 0 };
    enum Dialect : int32_t { kPlainMidi = 0, kMpe = 1 };

    struct VoiceEntry {
        int16_t port = -1, channel = -1, key = -1;
        int32_t noteId = -1;
        int64_t startOrder = 0;
        int64_t startBatch = 0;
        bool keyHeld = false;
        bool pedalHeld = false;
        uint64_t polyphonyGroup = 0;
        bool stealMark = false;
        Voice* voice = nullptr;  // not owned; null = free entry

        bool inUse() const { return voice != nullptr; }
        bool held() const { return keyHeld || pedalHeld; }
        bool matches(int16_t p, int16_t c, int16_t k) const {
            auto eq = [](int16_t a, int16_t b) { return a == -1 || b == -1 || a == b; };
            return inUse() && eq(p, port) && eq(c, channel) && eq(k, key);
        }
    };
    struct VoiceInitBufferEntry {
        Voice* voice = nullptr;
    };
    struct VoiceInitInstructionsEntry {
        enum Instruction : int32_t { start = 0, skip = 1 };
        int32_t instruction = start;
    };

    struct Details {
        struct GroupState {
            int32_t voiceLimit = kMaxVoices;
            int32_t usedVoices = 0;
            StealingPriorityMode stealingMode = StealingPriorityMode::oldest;
        };

        explicit Details(VoiceManager& owner) : manager(owner) {}

        // The one polyphony group; any other id has no state.
        GroupState* group(uint64_t id) { return id == 0 ? &group0 : nullptr; }

        void adjustSubtreeUsedVoices(uint64_t id, int delta) {
            if (GroupState* g = group(id)) g->usedVoices += delta;
        }
        bool isDescendantOrSelf(uint64_t id, uint64_t other) const { return id == other && id != uint64_t(-1); }

        // Next victim: the oldest released entry, else the oldest held one; marked
        // entries are skipped, ties go to the lower index. Marks the victim.
        int findNextStealableVoiceInfo(uint64_t id, StealingPriorityMode, bool ignoreGroups) {
            int best = -1;
            bool bestReleased = false;
            for (int i = 0; i < kMaxVoices; ++i) {
                const VoiceEntry& e = voiceTable[i];
                if (!e.inUse() || e.stealMark) continue;
                if (!ignoreGroups && !isDescendantOrSelf(id, e.polyphonyGroup)) continue;
                const bool released = !e.held();
                if (best < 0 || (released && !bestReleased) ||
                    (released == bestReleased && e.startOrder < voiceTable[best].startOrder)) {
                    best = i;
                    bestReleased = released;
                }
            }
            if (best >= 0) voiceTable[best].stealMark = true;
            return best;
        }

        void stealVoicesFromGroup(uint64_t id, int count) {
            GroupState* g = group(id);
            if (!g) return;
            while (count > 0) {
                const int i = findNextStealableVoiceInfo(id, g->stealingMode, false);
                if (i < 0) break;
                const int64_t batch = voiceTable[i].startBatch;
                Voice* victim = voiceTable[i].voice;
                manager.responder.onKill(victim);
                --count;
                for (int j = 0; j < kMaxVoices; ++j) {
                    VoiceEntry& e = voiceTable[j];
                    if (j == i || !e.inUse() || e.startBatch != batch) continue;
                    e.stealMark = true;
                    manager.responder.onKill(e.voice);
                    --count;
                }
            }
            for (VoiceEntry& e : voiceTable) e.stealMark = false;
        }

        // Frees the entry of a voice that has ended; a voice in no entry changes nothing.
        void voiceEnded(Voice* voice) {
            for (VoiceEntry& e : voiceTable) {
                if (e.voice != voice || !voice) continue;
                adjustSubtreeUsedVoices(e.polyphonyGroup, -1);
                --totalUsedVoices;
                e.voice = nullptr;
            }
        }

        void doMPEPitchBend(int16_t port, int16_t channel, int16_t value) {
            const float semitones = bendFraction(value) * manager.responder.mpeBendRange();
            for (VoiceEntry& e : voiceTable)
                if (e.matches(port, channel, -1) && e.keyHeld) manager.responder.onVoiceBend(e.voice, semitones);
        }

        VoiceManager& manager;
        int64_t orderCounter = 1;
        int64_t batchCounter = 1;
        VoiceEntry voiceTable[kMaxVoices];
        GroupState group0;
        int32_t totalUsedVoices = 0;
        VoiceInitBufferEntry startedVoices[kMaxVoices];
        VoiceInitInstructionsEntry startInstructions[kMaxVoices];
        int16_t ccCache[16][128] = {};
        bool pedalDown[16] = {};
        int16_t channelBend[16] = {};
    };

    VoiceManager(Responder& r, MonoResponder& m) : responder(r), monoResponder(m), details(*this) {
        registerVoiceEndCallback();
    }
    VoiceManager(const VoiceManager&) = delete;
    VoiceManager& operator=(const VoiceManager&) = delete;

    void setPolyphonyGroupVoiceLimit(uint64_t id, int limit) {
        auto* g = details.group(id);
        if (!g) return;
        g->voiceLimit = std::clamp(limit, 1, kMaxVoices);
        if (g->usedVoices > g->voiceLimit) details.stealVoicesFromGroup(id, g->usedVoices - g->voiceLimit);
    }
    void setStealingPriorityMode(uint64_t id, StealingPriorityMode mode) {
        if (auto* g = details.group(id)) g->stealingMode = mode;
    }

    // Returns true when the note retriggered voices already on its key.
    bool processNoteOnEvent(int16_t port, int16_t channel, int16_t key, int32_t noteId, float velocity,
                            float retune) {
        Details& d = details;
        if (repeatKeyRetrigger && retriggerKey(port, channel, key, noteId, velocity)) return true;

        auto& g = d.group0;
        d.startInstructions[0].instruction = VoiceInitInstructionsEntry::start;
        int available = std::min(kMaxVoices - d.totalUsedVoices, std::max(0, g.voiceLimit - g.usedVoices));
        int toSteal = 1 - available;
        while (toSteal > 0) {
            const int i = d.findNextStealableVoiceInfo(0, g.stealingMode, false);
            if (i < 0) break;
            const int64_t batch = d.voiceTable[i].startBatch;
            responder.onKill(d.voiceTable[i].voice);
            --toSteal;
            for (int j = 0; j < kMaxVoices; ++j) {
                VoiceEntry& e = d.voiceTable[j];
                if (j == i || !e.inUse() || e.startBatch != batch) continue;
                responder.onKill(e.voice);
                --toSteal;
            }
        }

        if (channel >= 0 && channel < 16) {
            if (d.channelBend[channel] != 0) monoResponder.onChannelBend(d.channelBend[channel] + 8192);
            if (d.ccCache[channel][1] != 0)
                monoResponder.onChannelController(1, static_cast<int8_t>(d.ccCache[channel][1]));
        }

        d.startedVoices[0].voice = nullptr;
        const int started = responder.initializeMultipleVoices(1, d.startInstructions, d.startedVoices,
                                                               static_cast<uint16_t>(port), static_cast<uint16_t>(channel),
                                                               static_cast<uint16_t>(key), noteId, velocity, retune);
        const int64_t batch = ++d.batchCounter;
        Voice* voice = d.startedVoices[0].voice;
        if (started <= 0 || !voice) return false;
        VoiceEntry note;
        note.port = port;
        note.channel = channel;
        note.key = key;
        note.noteId = noteId;
        note.startOrder = d.orderCounter;
        note.startBatch = batch;
        note.keyHeld = true;
        if (adoptVoice(voice, note)) ++d.orderCounter;
        return false;
    }

    // Records a voice the responder has started as the note `note` describes
    // (its port, channel, key, note id, age, batch and holds), in the first
    // free entry. False when no entry is free: no note-off would ever reach
    // the voice, so it fades out now instead of sounding forever.
    bool adoptVoice(Voice* voice, const VoiceEntry& note) {
        Details& d = details;
        for (VoiceEntry& e : d.voiceTable) {
            if (e.inUse()) continue;
            e = note;
            e.polyphonyGroup = 0;
            e.stealMark = false;
            e.voice = voice;
            d.adjustSubtreeUsedVoices(0, +1);
            ++d.totalUsedVoices;
            return true;
        }
        responder.onKill(voice);
        return false;
    }

    void killAllVoices() {
        for (VoiceEntry& e : details.voiceTable)
            if (e.inUse()) responder.onKill(e.voice);
    }

    void processNoteOffEvent(int16_t port, int16_t channel, int16_t key, int32_t, float velocity) {
        const int pedalChannel = dialect.load(std::memory_order_relaxed) == kMpe ? mpeMasterChannel : channel;
        const bool pedal = pedalChannel >= 0 && pedalChannel < 16 && details.pedalDown[pedalChannel];
        for (VoiceEntry& e : details.voiceTable) {
            if (!e.matches(port, channel, key)) continue;
            if (pedal) {
                e.pedalHeld = true;
            } else if (e.keyHeld) {
                responder.onRelease(e.voice, velocity);
                e.keyHeld = false;
            }
        }
    }

    void updateSustainPedal(int16_t port, int16_t channel, int8_t value) {
        if (channel < 0 || channel >= 16) return;
        const bool down = value >= 65;
        const bool changed = details.pedalDown[channel] != down;
        details.pedalDown[channel] = down;
        if (down || !changed) return;
        const bool mpe = dialect.load(std::memory_order_relaxed) == kMpe;
        for (VoiceEntry& e : details.voiceTable) {
            if (!e.inUse() || !e.pedalHeld || !e.matches(port, -1, -1)) continue;
            if (!mpe && !e.matches(-1, channel, -1)) continue;
            responder.onRelease(e.voice, 0.0f);
            e.keyHeld = false;
            e.pedalHeld = false;
        }
    }

    void releaseAllVoices() {
        for (VoiceEntry& e : details.voiceTable) {
            if (!e.inUse()) continue;
            responder.onRelease(e.voice, 0.0f);
            e.keyHeld = false;
        }
    }

    void routeMIDIPitchBend(int16_t port, int16_t channel, int16_t value) {
        if (dialect.load(std::memory_order_relaxed) != kMpe) {
            if (channel >= 0 && channel <= 15) details.channelBend[channel] = static_cast<int16_t>(value - 8192);
            monoResponder.onChannelBend(value);
        } else if (channel == mpeMasterChannel) {
            monoResponder.onChannelBend(value);
        } else {
            details.doMPEPitchBend(port, channel, value);
        }
    }

    void routeChannelPressure(int16_t port, int16_t channel, int8_t value) {
        const float a = pressure(value);
        if (dialect.load(std::memory_order_relaxed) != kMpe || channel == mpeMasterChannel) {
            monoResponder.onChannelPressure(a);
            return;
        }
        for (VoiceEntry& e : details.voiceTable)
            if (e.inUse() && e.port == port && e.channel == channel && e.keyHeld) responder.onVoicePressure(e.voice, a);
    }

    void routePolyphonicAftertouch(int16_t port, int16_t channel, int16_t key, int8_t value) {
        const float a = pressure(value);
        for (VoiceEntry& e : details.voiceTable)
            if (e.matches(port, channel, key)) responder.onVoicePressure(e.voice, a);
    }

    // 14-bit wheel value as -1 .. <1.
    static float bendFraction(int value) { return static_cast<float>(value - 8192) / 8192.0f; }
    static float pressure(int8_t value) { return std::clamp(static_cast<float>(value) / 127.0f, 0.0f, 1.0f); }

    std::atomic<int32_t> dialect{kPlainMidi};
    int32_t repeatKeyRetrigger = 0;
    int8_t mpeMasterChannel = 0;
    Responder& responder;
    MonoResponder& monoResponder;
    Details details;

private:
    void registerVoiceEndCallback() {
        responder.setVoiceEndCallback([this](Voice* v) { details.voiceEnded(v); });
    }

    // A key played again restarts its released or pedal-held voices in place.
    bool retriggerKey(int16_t port, int16_t channel, int16_t key, int32_t noteId, float velocity) {
        Details& d = details;
        const int64_t batch = ++d.batchCounter;
        bool haveRef = false;
        int32_t ref = -1;
        bool any = false;
        for (VoiceEntry& e : d.voiceTable) {
            if (!e.matches(port, channel, key)) continue;
            if (e.keyHeld && !e.pedalHeld) continue;
            if (e.noteId != -1 && noteId != -1) {
                if (!haveRef) {
                    haveRef = true;
                    ref = e.noteId;
                } else if (e.noteId != ref) {
                    continue;
                }
            }
            Voice* voice = e.voice;
            responder.onRetrigger(voice, velocity);
            e.keyHeld = true;
            e.pedalHeld = false;
            e.startOrder = ++d.orderCounter;
            e.startBatch = batch;
            e.noteId = noteId;
            e.stealMark = false;
            any = true;
        }
        return any;
    }
};

}  // namespace tshost
