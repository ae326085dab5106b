// The rack's chord performance, timed tones and arpeggiator.

#include <algorithm>
#include <cmath>

#include "instrument/graph_voice_rack.h"
#include "ops/common/helpers.h"

namespace tshost {

namespace {

// std::clamp passes a NaN through unchanged, because both of its comparisons are false, so bpm and
// hz are made finite here before they are clamped.
double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

}  // namespace

// ---------------------------------------------------------------- settings

void GraphVoiceRack::setArpConfig(bool enabled, int mode, int div, int octaves, int gatePct, int src, double bpm,
                                  double hz, int multIdx, int swingIdx, bool latch) {
    ArpSettings s;
    s.enabled = enabled;
    s.mode = std::clamp(mode, 0, 7);
    s.div = std::clamp(div, 0, 3);
    s.octaves = std::clamp(octaves, 1, 4);
    s.gatePct = std::clamp(gatePct, 10, 100);
    s.src = std::clamp(src, 0, 2);
    s.bpm = std::clamp(finiteOr(bpm, 120.0), 20.0, 400.0);
    s.hz = std::clamp(finiteOr(hz, 8.0), 0.05, 100.0);
    s.multIdx = std::clamp(multIdx, 0, 4);
    s.swingIdx = std::clamp(swingIdx, 0, 7);
    s.latch = latch;
    arpHandover.publish(s);
}

void GraphVoiceRack::setChordSettings(const ChordSettings& settings) { chordHandover.publish(settings); }

// Takes over what the two setters published. A pending restart is applied before the handover, so
// settings that arrive in the same call come last and win.
void GraphVoiceRack::applyPendingSettings() {
    ChordSettings chordSettings;
    if (chordHandover.take(chordSettings)) {
        // The cast assigns only the ChordSettings part of chord, so its other members outlive a
        // settings change, apart from lastCount, which is zeroed next.
        static_cast<ChordSettings&>(chord) = chordSettings;
        chord.lastCount = 0;
    }
    if (arpRestartPending_) {
        arpRestartPending_ = false;
        applyArpSettings(arpRestart_);
    }
    ArpSettings arpSettings;
    if (arpHandover.take(arpSettings)) applyArpSettings(arpSettings);
}

// Restarts the pattern with the new settings; turning the arpeggiator off or
// its latch off forgets the held keys.
void GraphVoiceRack::applyArpSettings(const ArpSettings& settings) {
    const bool wasLatched = arp.latch;
    arp = settings;
    // The queued release goes first, otherwise the flush below would release the same note a
    // second time.
    if (arpNote >= 0) {
        dropQueuedReleases(arpChannel, arpNote);
        releaseToneNow(arpChannel, arpNote);
        arpNote = -1;
    }
    bagCount = 0;
    flushQueuedReleases();
    // In other cases the held slots stay, so changing the tempo or the mode keeps the pattern
    // running on the same keys. Its next step comes one full interval later.
    if ((wasLatched && !arp.latch) || !arp.enabled) {
        clearHeld();
        heldKeys = 0;
    }
    arpStep = 0;
    arpCountdown = arpBaseInterval();
}

// ---------------------------------------------------------------- note events

bool GraphVoiceRack::performNoteOn(int16_t channel, int16_t key, float velocity) {
    // Returns true when the event was handled here. With the arpeggiator on that holds even for an
    // empty expansion, since arpNoteOn then plays the key itself; otherwise an empty expansion or
    // a full slot table returns false.
    int tones[ChordPerform::kMaxTones];
    const int count = chord.expand(key, tones);
    if (arp.enabled) {
        arpNoteOn(channel, key, tones, count);
        return true;
    }
    if (count < 1) return false;
    HeldSlot* slot = chordSlotFor(channel, key);
    if (!slot) return false;
    // The same key again: its previous chord ends as its note-off would end it.
    if (slot->active) chordRelease(*slot, 0.0f);
    chordPlay(*slot, channel, key, velocity, tones, count);
    return true;
}

bool GraphVoiceRack::performNoteOff(int16_t channel, int16_t key, float velocity) {
    if (arp.enabled) {
        arpNoteOff(channel, key);
        return true;
    }
    HeldSlot* slot = chordFindHeld(channel, key);
    if (!slot) return false;
    chordRelease(*slot, velocity);
    return true;
}

// ---------------------------------------------------------------- chords

// The first tone sounds at once, the rest follow one strumStep apart.
void GraphVoiceRack::chordPlay(HeldSlot& slot, int16_t channel, int16_t key, float velocity, const int* tones,
                               int count) {
    slot.active = true;
    slot.channel = channel;
    slot.key = key;
    slot.count = count;
    // Scales by the square root of the tone count so that bigger chords don't grow much louder:
    // four tones get 0.5 each. The count is at least 1, as performNoteOn has checked.
    const float gain = 1.0f / std::sqrt(static_cast<float>(count));
    for (int i = 0; i < count; ++i) slot.tones[i] = static_cast<int16_t>(tones[i]);
    fireToneNow(channel, slot.tones[0], velocity, gain, true);
    for (int i = 1; i < count; ++i) queueTone(i * strumStep, channel, slot.tones[i], velocity, gain);
}

// A tone another held key still holds keeps sounding; a tone not yet strummed never starts.
void GraphVoiceRack::chordRelease(HeldSlot& slot, float velocity) {
    // Must come before the loop: chordToneHeldElsewhere searches the active slots and would
    // otherwise find this chord's own tones, so nothing would be released.
    slot.active = false;
    const int16_t c = slot.channel;
    for (int i = 0; i < slot.count; ++i) {
        const int16_t tone = slot.tones[i];
        if (chordToneHeldElsewhere(c, tone)) {
            echoNoteOff(c, tone, velocity);
            continue;
        }
        // A tone found in the queue is cancelled and needs no note-off.
        if (cancelTimed(c, tone)) continue;
        echoNoteOff(c, tone, velocity);
        voiceManager->processNoteOffEvent(0, c, tone, -1, velocity);
    }
}

// Counts down the open note-ons of a key and sends the note-off only at zero. If two chords share
// key 64, the first release takes the count from 2 to 1 silently and the second sends the message.
// A count of 0 is left alone, so an unmatched release sends nothing.
void GraphVoiceRack::echoNoteOff(int16_t channel, int16_t key, float velocity) {
    if (!midiOut || key < 0 || key > 127 || channel < 0 || channel > 15) return;
    if (noteRefs[channel][key] > 0 && --noteRefs[channel][key] == 0)
        midiOut->add(MidiEvent::noteOff(samplePos, channel, key, velocity));
}

// Prefers the slot that already holds this key, so a key never occupies two slots. The result may
// therefore still be active, which performNoteOn checks; it is null when the table is full.
GraphVoiceRack::HeldSlot* GraphVoiceRack::chordSlotFor(int16_t channel, int key) {
    if (HeldSlot* same = chordFindHeld(channel, key)) return same;
    for (HeldSlot& s : held)
        if (!s.active) return &s;
    return nullptr;
}

GraphVoiceRack::HeldSlot* GraphVoiceRack::chordFindHeld(int16_t channel, int key) {
    for (HeldSlot& s : held)
        if (s.active && s.channel == channel && s.key == key) return &s;
    return nullptr;
}

bool GraphVoiceRack::chordToneHeldElsewhere(int16_t channel, int16_t tone) const {
    for (const HeldSlot& s : held) {
        if (!s.active || s.channel != channel) continue;
        if (std::find(s.tones, s.tones + s.count, tone) != s.tones + s.count) return true;
    }
    return false;
}

// Only forgets the keys. Tones that are sounding go on until the caller releases them.
void GraphVoiceRack::clearHeld() {
    for (HeldSlot& s : held) s.active = false;
}

void GraphVoiceRack::endPerformance() {
    // Must run before the timed slots are wiped: it plays out the queued releases, and a release
    // discarded unplayed would leave its tone sounding.
    arpStop();
    for (TimedSlot& t : timed) t.active = false;  // strummed tones still queued never start
    clearHeld();
    heldKeys = 0;
    for (int16_t c = 0; c < 16; ++c)
        for (int16_t key = 0; key < 128; ++key) {
            // A key gets a single note-off here, whatever its count, and the count is cleared even
            // without a MIDI output.
            if (noteRefs[c][key] == 0) continue;
            noteRefs[c][key] = 0;
            if (midiOut) midiOut->add(MidiEvent::noteOff(samplePos, c, key, 0.0f));
        }
}

// ---------------------------------------------------------------- timed slots

void GraphVoiceRack::queueTone(int delaySamples, int16_t channel, int16_t key, float velocity, float gain) {
    for (TimedSlot& t : timed) {
        if (t.active) continue;
        t = {delaySamples, channel, key, velocity, gain, true, false};
        return;
    }
    fireToneNow(channel, key, velocity, gain, true);
}

// With no free slot the release happens now: the note is cut short but can't hang.
void GraphVoiceRack::queueRelease(int delaySamples, int16_t channel, int16_t key) {
    for (TimedSlot& t : timed) {
        if (t.active) continue;
        t = {delaySamples, channel, key, 0.0f, 1.0f, true, true};
        return;
    }
    releaseToneNow(channel, key);
}

// Cancels every queued tone and release of this channel and key.
bool GraphVoiceRack::cancelTimed(int16_t channel, int16_t key) {
    bool cancelled = false;
    for (TimedSlot& t : timed) {
        if (!t.active || t.channel != channel || t.key != key) continue;
        t.active = false;
        cancelled = true;
    }
    return cancelled;
}

// Leaves queued tones alone, unlike cancelTimed. The result tells arpFireStep whether an earlier
// tone on this key was still waiting for its end.
bool GraphVoiceRack::dropQueuedReleases(int16_t channel, int16_t key) {
    bool dropped = false;
    for (TimedSlot& t : timed) {
        if (!t.active || !t.isRelease || t.channel != channel || t.key != key) continue;
        t.active = false;
        dropped = true;
    }
    return dropped;
}

// Queued releases end their tones now, so no arpeggiated tone outlives a restart.
void GraphVoiceRack::flushQueuedReleases() {
    for (TimedSlot& t : timed) {
        if (!t.active || !t.isRelease) continue;
        t.active = false;
        releaseToneNow(t.channel, t.key);
    }
}

// A due arpeggiator step first, then due timed slots in index order.
void GraphVoiceRack::fireDue(int position) {
    if (arp.enabled && arpCountdown < 1.0) {
        // The remainder of the old countdown is added to the new one, so fractional intervals
        // don't drift: 0.25 left over and an interval of 6000.5 give 6000.75. This reads arpStep
        // before arpFireStep advances it, because swing depends on the step about to sound.
        arpCountdown = std::max(1.0, arpIntervalAfter(arpStep) + arpCountdown);
        arpFireStep(position);
    }
    for (TimedSlot& t : timed) {
        if (!t.active || t.delay >= 1) continue;
        t.active = false;
        // echoNoteOff stamps its MIDI events with samplePos, so it has to be set before the slot
        // is played.
        samplePos = position;
        if (t.isRelease) releaseToneNow(t.channel, t.key);
        else fireToneNow(t.channel, t.key, t.velocity, t.gain, true);
    }
}

// ---------------------------------------------------------------- arpeggiator

double GraphVoiceRack::arpBaseInterval() const {
    const double mult = kArpMult[std::clamp(arp.multIdx, 0, 4)];
    double interval;
    if (arp.src == 2) {
        const double rate = arp.hz > 0.01 ? arp.hz : 8.0;
        interval = sampleRate / (mult * rate);
    } else {
        double tempo = arp.src == 1 ? arp.bpm : hostBpm;
        // Written as a negated comparison so that a NaN tempo falls back to 120 too.
        if (!(tempo > 1.0)) tempo = 120.0;
        const double beat = 60.0 / tempo;
        double stepSeconds = beat / 4.0;
        if (arp.div == 0) stepSeconds = beat;
        else if (arp.div == 1) stepSeconds = beat / 2.0;
        else if (arp.div == 3) stepSeconds = beat * 0.5 * 2.0 / 3.0;
        interval = stepSeconds * sampleRate / mult;
    }
    return std::max(1.0, interval);
}

// Swing lengthens the even step and shortens the odd one; a pair stays 2 I.
double GraphVoiceRack::arpIntervalAfter(int step) const {
    const double interval = arpBaseInterval();
    if (arp.swingIdx < 1) return interval;
    // A table value of 60 shifts by 0.2 of the interval: with 6000 samples the even step lasts
    // 7200 and the odd one 4800, so the first takes 60 percent of the pair.
    const double shift = (kArpSwing[std::min(arp.swingIdx, 7)] - 50) / 100.0 * 2.0 * interval;
    return step % 2 != 0 ? std::max(1.0, interval - shift) : interval + shift;
}

int GraphVoiceRack::arpBuildSeq(const int* heldTones, int count, int* out) const {
    if (count <= 0) return 0;
    count = std::min(count, kArpMaxTones);
    std::copy(heldTones, heldTones + count, out);
    // Mode 4 keeps the caller's order, which is the order of the held slots.
    if (arp.mode != 4) std::sort(out, out + count);
    int length = count;
    for (int octave = 1; octave < arp.octaves; ++octave)
        for (int i = 0; i < count && length < kArpMaxSeq; ++i) out[length++] = out[i] + 12 * octave;
    // Keeps the length before the mirrored part is appended. From 60 64 67 in one octave, mode 2
    // makes 60 64 67 64, mode 3 makes 60 64 67 67 64 60 and mode 7 makes 60 64 67 72 67 64. Mode 2
    // skips sequences under three notes, which have no inner notes to repeat.
    const int L = length;
    switch (arp.mode) {
        case 1: std::reverse(out, out + L); break;
        case 2:
            if (L >= 3 && L <= kArpMaxSeq - 1)
                for (int i = L - 2; i >= 1 && length < kArpMaxSeq; --i) out[length++] = out[i];
            break;
        case 3:
            for (int i = L - 1; i >= 0 && length < kArpMaxSeq; --i) out[length++] = out[i];
            break;
        case 7:
            if (L <= kArpMaxSeq - 1) {
                out[length++] = out[0] + 12 * std::clamp(arp.octaves, 1, 4);
                if (L > 1)
                    for (int i = L - 1; i >= 1 && length < kArpMaxSeq; --i) out[length++] = out[i];
            }
            break;
        default: break;
    }
    return length;
}

// Collects the distinct tones of the active slots, so a tone shared by two chords plays once per
// pass. They all go out on the channel of the last active slot.
void GraphVoiceRack::arpFireStep(int position) {
    int tones[kArpMaxTones];
    int count = 0;
    int16_t channel = 0;
    for (const HeldSlot& s : held) {
        if (!s.active) continue;
        channel = s.channel;
        for (int i = 0; i < s.count && count < kArpMaxTones; ++i)
            if (std::find(tones, tones + count, s.tones[i]) == tones + count) tones[count++] = s.tones[i];
    }
    if (count == 0) return;
    int seq[kArpMaxSeq];
    const int length = arpBuildSeq(tones, count, seq);
    if (length == 0) return;
    samplePos = position;
    // Uses the unswung interval, so long and short steps get the same gate: 50 percent of 6000 is
    // 3000 samples. The minimum of 1 keeps fireDue, which scans the timed slots right after the
    // step, from ending the new tone in the same pass.
    const int gate = static_cast<int>(
        std::max<int64_t>(1, kelm::dsp::truncToInt(arp.gatePct / 100.0 * arpBaseInterval(), 1, 1 << 30, 1)));

    // Mode 6 plays all tones together and leaves arpNote alone, so these tones end only through
    // their queued releases. That is why stopping or restarting has to flush the queue.
    if (arp.mode == 6) {
        const float gain = 1.0f / std::sqrt(static_cast<float>(count));
        for (int i = 0; i < count; ++i) {
            const auto tone = static_cast<int16_t>(tones[i]);
            // A release still queued for this tone ends the old tone, never the new one.
            if (dropQueuedReleases(channel, tone)) releaseToneNow(channel, tone);
            fireToneNow(channel, tone, kArpVelocity, gain, false);
            queueRelease(gate, channel, tone);
        }
        ++arpStep;
        return;
    }

    int note;
    if (arp.mode == 5) {
        // Mode 5 shuffles the sequence and draws from its end, so each entry plays once before a
        // refill. Notes are copied into the bag, so a change of keys shows at the next refill. The
        // generator needs a nonzero rngState, since zero would stay zero.
        if (bagCount <= 0) {
            std::copy(seq, seq + length, bag);
            bagCount = length;
            for (int k = length - 1; k >= 1; --k) {
                rngState ^= rngState << 13;
                rngState ^= rngState >> 17;
                rngState ^= rngState << 5;
                std::swap(bag[k], bag[rngState % static_cast<uint32_t>(k + 1)]);
            }
        }
        note = bag[--bagCount];
    } else {
        // The step count runs on when the held keys change the length: step 5 in a sequence of
        // four plays entry 1.
        note = seq[arpStep % length];
    }
    // Advances before the range check below, so a silent step still takes its place in the
    // pattern.
    ++arpStep;
    if (arpNote >= 0) {
        dropQueuedReleases(arpChannel, arpNote);
        releaseToneNow(arpChannel, arpNote);
    }
    if (note < 0 || note > 127) return;  // an octave copy above MIDI's range stays silent
    const auto tone = static_cast<int16_t>(note);
    if (dropQueuedReleases(channel, tone)) releaseToneNow(channel, tone);
    fireToneNow(channel, tone, kArpVelocity, 1.0f, false);
    arpNote = tone;
    arpChannel = channel;
    queueRelease(gate, channel, tone);
}

// Ends the sounding tones but keeps the settings and the held slots. With arpNote at -1, the next
// arpNoteOn starts the pattern at once.
void GraphVoiceRack::arpStop() {
    if (arpNote >= 0) {
        dropQueuedReleases(arpChannel, arpNote);
        releaseToneNow(arpChannel, arpNote);
    }
    arpNote = -1;
    bagCount = 0;
    flushQueuedReleases();
}

void GraphVoiceRack::arpNoteOn(int16_t channel, int16_t key, const int* tones, int count) {
    int own[1] = {key};
    if (count < 1) {
        tones = own;
        count = 1;
    }
    // Latched: the first key after all keys went up starts a new hold.
    if (arp.latch && heldKeys == 0) {
        arpStop();
        clearHeld();
    }
    // Counted before the slot search, because arpNoteOff counts down even for a key that found no
    // slot.
    ++heldKeys;
    HeldSlot* slot = chordSlotFor(channel, key);
    if (!slot) return;
    slot->active = true;
    slot->channel = channel;
    slot->key = key;
    slot->count = std::min(count, ChordPerform::kMaxTones);
    for (int i = 0; i < slot->count; ++i) slot->tones[i] = static_cast<int16_t>(tones[i]);
    // With no note running, the first step sounds immediately; otherwise the key just joins the
    // pattern from its next step.
    if (arpNote < 0) {
        arpStep = 0;
        arpFireStep(samplePos);
        // The wait follows step 0, although arpFireStep has already moved arpStep on to 1.
        arpCountdown = arpIntervalAfter(0);
    }
}

void GraphVoiceRack::arpNoteOff(int16_t channel, int16_t key) {
    // Latched keys are counted down as well: arpNoteOn recognises a new hold by the count being 0.
    if (heldKeys > 0) --heldKeys;
    if (arp.latch) return;
    if (HeldSlot* slot = chordFindHeld(channel, key)) slot->active = false;
    for (const HeldSlot& s : held)
        if (s.active) return;
    arpStop();
}

}  // namespace tshost
