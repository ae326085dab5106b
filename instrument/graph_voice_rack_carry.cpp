// A performance carried from one rack into a rack built anew from the same
// document: the old rack's state is captured after every block, and the new
// one takes it over before its first block (held_performance.h).

#include <algorithm>
#include <cstring>

#include "instrument/graph_voice_rack.h"
#include "instrument/held_performance.h"
#include "runtime/audio_thread.h"

namespace tshost {

void GraphVoiceRack::capturePerformance(HeldPerformance& out) const {
    out.valid = ready;
    if (!ready) return;

    // The voices of held notes. A released voice (in its tail) or one fading
    // out after a steal is not held: the crossfade lets it go with the old rack.
    const Manager::Details& vm = voiceManager->details;
    int count = 0;
    for (const auto& e : vm.voiceTable) {
        if (!e.inUse() || !e.held()) continue;
        const GraphVoice& v = *e.voice;
        if (!v.active || v.killing || v.gate <= 0.0f) continue;
        HeldPerformance::Voice& h = out.voices[count++];
        h.channel = e.channel;
        h.key = e.key;
        h.noteId = e.noteId;
        h.startOrder = e.startOrder;
        h.startBatch = e.startBatch;
        h.keyHeld = e.keyHeld;
        h.pedalHeld = e.pedalHeld;
        h.velocity = v.velocity;
        h.toneGain = v.toneGain;
        h.detune = v.detune;
        h.bend = v.bend;
        h.glideOffset = v.glideOffset;
        h.modWheel = v.modWheel;
        h.aftertouch = v.aftertouch;
        h.envelopeLevel = v.env.level;
    }
    out.voiceCount = count;
    out.orderCounter = vm.orderCounter;
    out.batchCounter = vm.batchCounter;

    out.bend = bend;
    out.modWheel = modWheel;
    out.channelPressure = channelPressure;
    for (int c = 0; c < 16; ++c) {
        out.wheelValue[c] = vm.ccCache[c][1];
        out.channelBend[c] = vm.channelBend[c];
        out.pedalDown[c] = vm.pedalDown[c];
    }
    out.lastNote = lastNote;
    out.nextNoteId = nextNoteId;
    out.limiterPeak = limPeak;
    std::memcpy(out.noteRefs, noteRefs, sizeof noteRefs);

    out.chord = chord;
    out.arp = arp;
    out.arpCountdown = arpCountdown;
    out.arpStep = arpStep;
    out.arpNote = arpNote;
    out.arpChannel = arpChannel;
    out.heldKeys = heldKeys;
    out.rngState = rngState;
    out.bagCount = std::clamp(bagCount, 0, kArpMaxSeq);
    std::copy(bag, bag + out.bagCount, out.bag);
    std::copy(std::begin(held), std::end(held), out.held);
    std::copy(std::begin(timed), std::end(timed), out.timed);

    // Page events queued since this rack's last merge; while the page holds
    // the lock, the ones of this block stay out of the capture.
    out.pageEventCount = 0;
    if (lockForAudio(uiMidiLock)) {
        for (const MidiEvent& e : uiMidi) {
            if (out.pageEventCount == HeldPerformance::kPageEvents) break;
            out.pageEvents[out.pageEventCount++] = e;
        }
        uiMidiLock.unlock();
    }
}

void GraphVoiceRack::resumePerformance(const HeldPerformance& held) {
    if (!ready || !held.valid) return;
    const AudioThreadScope audioThread;
    // Layers, dual configuration and engine parameters the builder gave this
    // rack are in place before its voices start.
    takeVoiceChanges();
    resumeChordsAndArpeggio(held);

    Manager::Details& vm = voiceManager->details;
    for (int c = 0; c < 16; ++c) {
        vm.ccCache[c][1] = held.wheelValue[c];
        vm.channelBend[c] = held.channelBend[c];
        vm.pedalDown[c] = held.pedalDown[c];
    }
    bend = held.bend;
    modWheel = held.modWheel;
    channelPressure = held.channelPressure;

    // Each voice starts at the pitch and level it had (its glide included),
    // with no new glide between the notes taken over, and keeps its place in
    // the voice manager (age, batch, holds).
    const int count = std::clamp(held.voiceCount, 0, HeldPerformance::kVoices);
    for (int i = 0; i < count; ++i) {
        const HeldPerformance::Voice& h = held.voices[i];
        GraphVoice* voice = startIdleVoice(
            {h.key, h.velocity, h.bend, h.toneGain, h.detune, h.modWheel, h.aftertouch, h.glideOffset});
        if (!voice) continue;
        voice->env.level = std::clamp(h.envelopeLevel, 0.0f, 1.0f);
        Manager::VoiceEntry note;
        note.port = 0;
        note.channel = h.channel;
        note.key = h.key;
        note.noteId = h.noteId;
        note.startOrder = h.startOrder;
        note.startBatch = h.startBatch;
        note.keyHeld = h.keyHeld;
        note.pedalHeld = h.pedalHeld;
        voiceManager->adoptVoice(voice, note);
    }
    vm.orderCounter = std::max(vm.orderCounter, held.orderCounter);
    vm.batchCounter = std::max(vm.batchCounter, held.batchCounter);
    lastNote = held.lastNote;
    nextNoteId = held.nextNoteId;
    limPeak = held.limiterPeak;

    // The old rack's open notes end here: their note-ons are not sent again.
    std::memcpy(noteRefs, held.noteRefs, sizeof noteRefs);
    carriedPageCount_ = std::clamp(held.pageEventCount, 0, kCarriedPageEvents);
    std::copy(held.pageEvents, held.pageEvents + carriedPageCount_, carriedPage_);
}

// The chords and the arpeggio go on under the settings they were played with.
// Settings this rack was given that differ from those (changed during the
// swap) apply at its first block, as any change of settings does.
void GraphVoiceRack::resumeChordsAndArpeggio(const HeldPerformance& held) {
    ChordSettings givenChord = chord;
    chordHandover.take(givenChord);
    chord = held.chord;
    if (!(givenChord == static_cast<const ChordSettings&>(held.chord))) {
        static_cast<ChordSettings&>(chord) = givenChord;
        chord.lastCount = 0;
    }

    ArpSettings givenArp = arp;
    arpHandover.take(givenArp);
    arp = held.arp;
    arpRestartPending_ = !(givenArp == held.arp);
    arpRestart_ = givenArp;
    arpCountdown = held.arpCountdown;
    arpStep = held.arpStep;
    arpNote = held.arpNote;
    arpChannel = held.arpChannel;
    heldKeys = held.heldKeys;
    rngState = held.rngState;
    bagCount = std::clamp(held.bagCount, 0, kArpMaxSeq);
    std::copy(held.bag, held.bag + bagCount, bag);
    std::copy(std::begin(held.held), std::end(held.held), this->held);
    std::copy(std::begin(held.timed), std::end(held.timed), timed);
}

}  // namespace tshost
