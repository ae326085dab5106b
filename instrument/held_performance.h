#pragma once
// What the player holds in a running rack, as plain data of a fixed size: the
// voices of held notes (keys down, or released under the sustain pedal) with
// what each hears, the channel state (bend, wheel, pressure, pedals), the
// chords and the arpeggio in progress, the tones and releases still queued,
// the MIDI output's open notes and the page keyboard's events not yet played.
//
// A rack built anew from the same document takes the performance over
// (GraphVoiceRack::capturePerformance on the old rack after every block,
// resumePerformance on the new one before its first): the held notes sound
// again from its first sample, and its MIDI output goes on where the old
// one's stopped. Copying or filling one never allocates.

#include <cstdint>
#include <type_traits>

#include "instrument/chord_perform.h"
#include "instrument/graph_voice_rack.h"
#include "instrument/midi_events.h"

namespace tshost {

struct HeldPerformance {
    static constexpr int kVoices = GraphVoiceRack::kVoices;
    static constexpr int kPageEvents = GraphVoiceRack::kCarriedPageEvents;

    // One voice of a held note: its voice-manager entry and what it hears.
    struct Voice {
        int16_t channel = 0;
        int16_t key = 0;
        int32_t noteId = -1;
        int64_t startOrder = 0;  // age, for stealing
        int64_t startBatch = 0;  // voices of one note-on are stolen together
        bool keyHeld = false;
        bool pedalHeld = false;
        float velocity = 0.0f;
        float toneGain = 1.0f;
        float detune = 0.0f;  // unison offset, semitones
        float bend = 0.0f;    // the voice's own: an MPE member's differs from the channel's
        float glideOffset = 0.0f;
        float modWheel = 0.0f;
        float aftertouch = 0.0f;
        float envelopeLevel = 0.0f;  // the built-in envelope, for graphs without their own
    };

    bool valid = false;  // a prepared rack filled it

    int32_t voiceCount = 0;
    Voice voices[kVoices];  // in voice-manager table order
    int64_t orderCounter = 1;
    int64_t batchCounter = 1;

    // Channel-wide and per-channel state the voices hear.
    float bend = 0.0f;
    float modWheel = 0.0f;
    float channelPressure = 0.0f;
    int16_t wheelValue[16] = {};    // controller 1, replayed to voices at note-on
    int16_t channelBend[16] = {};   // plain-dialect wheel, value - 8192
    bool pedalDown[16] = {};
    int32_t lastNote = -1;          // where the next glide starts
    int32_t nextNoteId = 100000;
    float limiterPeak = 0.0f;

    // MIDI output: note-ons sent and not yet ended, per channel and key.
    uint8_t noteRefs[16][128] = {};

    // Chords, queued tones and releases, and the arpeggiator.
    ChordPerform chord;  // settings and voice-leading memory
    GraphVoiceRack::ArpSettings arp;
    double arpCountdown = 0.0;
    int32_t arpStep = 0;
    int16_t arpNote = -1;
    int16_t arpChannel = 0;
    int32_t heldKeys = 0;
    uint32_t rngState = 0;
    int32_t bagCount = 0;
    int16_t bag[GraphVoiceRack::kArpMaxSeq] = {};  // only the first bagCount are read
    GraphVoiceRack::HeldSlot held[GraphVoiceRack::kHeldSlots];
    GraphVoiceRack::TimedSlot timed[GraphVoiceRack::kTimedSlots];

    // Page keyboard events queued for the old rack's next block.
    int32_t pageEventCount = 0;
    MidiEvent pageEvents[kPageEvents];
};

static_assert(std::is_trivially_copyable_v<HeldPerformance>);

}  // namespace tshost
