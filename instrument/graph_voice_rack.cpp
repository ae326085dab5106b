#include "instrument/graph_voice_rack.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>

#include "ops/common/helpers.h"
#include "runtime/audio_thread.h"

namespace tshost {

namespace {

constexpr float kLimitCeiling = 0.9f;
constexpr double kLimitReleaseSec = 0.15;
// +100 dBFS: no sum of playing voices comes near it. The limiter lets go of a
// peak there within 1.8 s; one near the float range would hold it for 13 s.
constexpr float kAbsurdLevel = 1e5f;

// A sample past kAbsurdLevel or not finite reads as 0: it compares the
// magnitude bits as integers (NaN and infinity lie above), which vectorises.
void zeroAbsurd(float* x, int n) {
    constexpr uint32_t kAbsurdBits = std::bit_cast<uint32_t>(kAbsurdLevel);
    for (int i = 0; i < n; ++i) x[i] = (std::bit_cast<uint32_t>(x[i]) & 0x7fffffffu) > kAbsurdBits ? 0.0f : x[i];
}

// Above 0.9 the level bends toward 1.0 with a tanh knee and never exceeds it.
float softClip(float s) {
    const float v = std::fabs(s);
    if (v <= kLimitCeiling) return s;
    return std::copysign(kLimitCeiling + 0.1f * std::tanh((v - kLimitCeiling) * 10.0f), s);
}

}  // namespace

GraphVoiceRack::GraphVoiceRack() {
    voices.reserve(kVoices);
    for (int i = 0; i < kVoices; ++i) voices.push_back(std::make_unique<GraphVoice>());
    voiceManager = std::make_unique<Manager>(responder, monoResponder);
    voiceManager->setPolyphonyGroupVoiceLimit(0, kPolyphony);
    voiceManager->repeatKeyRetrigger = 1;
    voiceManager->setStealingPriorityMode(0, Manager::StealingPriorityMode::oldest);
    ts_dual_cfg_defaults(&dualCfg);
}

bool GraphVoiceRack::prepare(double rate, int maxBlock, std::string& err) {
    ready = false;
    for (auto& v : voices) {
        if (v->active && voiceEndCallback) voiceEndCallback(v.get());
        v->resetToIdle();
    }
    for (auto& v : voices)
        if (!v->prepare(rate, maxBlock, err)) return false;
    {
        std::lock_guard<SpinLock> lock(uiMidiLock);
        uiMidi.clear();
    }
    sampleRate = rate;
    limRelease = static_cast<float>(std::exp(-1.0 / (kLimitReleaseSec * rate)));
    limPeak = 0.0f;
    takeHandOvers();
    strumStep = std::max(1, static_cast<int>(std::lround(0.002 * rate)));
    arpCountdown = arpBaseInterval();
    for (TimedSlot& t : timed) t.active = false;
    ready = true;
    return true;
}

void GraphVoiceRack::takeVoiceChanges() {
    for (auto& v : voices) v->applyPendingParams();
    takeHandOvers();
}

void GraphVoiceRack::queueUiMidi(const MidiEvent& event) {
    std::lock_guard<SpinLock> lock(uiMidiLock);
    uiMidi.add(event);
}

void GraphVoiceRack::render(const AudioBlock& buffer, MidiEventList& midi) {
    AudioThreadScope audioThread;
    const int n = buffer.numSamples;
    buffer.clear();
    for (auto& v : voices) {
        v->inputL = inputL;
        v->inputR = inputR;
    }
    if (!ready) {
        midi.clear();
        return;
    }
    outBuffer_.clear();
    midiOut = &outBuffer_;
    samplePos = 0;
    // What fell due at the previous block's end: first, as it would have come
    // there, before anything this block brings.
    fireDue(0);
    const int lastTime = std::max(0, n - 1);
    // Page events a taken-over performance had queued came before this rack's own.
    for (int i = 0; i < carriedPageCount_; ++i) {
        MidiEvent at = carriedPage_[i];
        at.time = 0;
        midi.add(at);
    }
    carriedPageCount_ = 0;
    if (lockForAudio(uiMidiLock)) {
        for (const MidiEvent& e : uiMidi) {
            MidiEvent at = e;
            at.time = std::clamp(at.time, 0, lastTime);
            midi.add(at);
        }
        uiMidi.clear();
        uiMidiLock.unlock();
    }
    takeVoiceChanges();
    applyPendingSettings();

    int cursor = 0;
    for (const MidiEvent& e : midi) {
        const int t = std::clamp(e.time, 0, n);
        if (cursor < t) {
            renderSpan(buffer, cursor, t - cursor);
            cursor = t;
        }
        // An event stamped past the block comes after what falls due at its end.
        if (t == n) fireDue(n);
        samplePos = t;
        if (!e.isNoteOn() && !e.isNoteOff()) {
            MidiEvent copy = e;
            copy.time = t;
            outBuffer_.add(copy);
        }
        dispatch(e);
    }
    if (cursor < n) renderSpan(buffer, cursor, n - cursor);
    limitAndClip(buffer);
    // A block of n samples carries events at 0 .. n-1; only an event stamped
    // past the block is handled at n, and its output goes out on the last sample.
    midi.clear();
    for (MidiEvent e : outBuffer_) {
        e.time = std::min(e.time, lastTime);
        midi.add(e);
    }
    midiOut = nullptr;
}

// Cut at every due timed slot and arpeggiator step; what falls due at a cut
// fires there, and what falls due at the block's end fires at the start of
// the next block (render), where its MIDI output can be stamped.
void GraphVoiceRack::renderSpan(const AudioBlock& buffer, int start, int count) {
    if (count < 1) return;
    int a = 0;
    while (a < count) {
        int b = count - a;
        for (const TimedSlot& t : timed)
            if (t.active && t.delay < b) b = std::max(0, t.delay);
        if (arp.enabled && arpCountdown < b) b = static_cast<int>(kelm::dsp::truncToInt(arpCountdown, 0, b, 0));
        if (b >= 1) {
            renderVoices(buffer, start + a, b);
            for (TimedSlot& t : timed)
                if (t.active) t.delay -= b;
            if (arp.enabled) arpCountdown -= b;
            a += b;
        }
        if (start + a < buffer.numSamples) fireDue(start + a);
    }
}

// Voices that play one engine render their engines first, together (voices
// of one engine side by side where the engine can), each into its own scratch,
// and graph voices their graphs, two at a time (so that a node that steps two
// voices together, a tanh ladder's chains, does); then every voice in order
// adds its span to the buffer, so each sample sums the voices in the same
// order as when each renders alone.
void GraphVoiceRack::renderVoices(const AudioBlock& buffer, int start, int count) {
    int engines = 0;
    for (auto& v : voices) {
        if (!v->beginEngineSpan(count)) continue;
        engineVoices_[engines] = v.get();
        engineSynths_[engines] = &v->synth;
        engineOuts_[engines] = v->engineOut();
        ++engines;
    }
    ts_synth_render_voices(engineSynths_.data(), engineOuts_.data(), engines, count);
    int graphs = 0;
    for (auto& v : voices)
        if (v->beginGraphSpan(count)) graphVoices_[graphs++] = v.get();
    for (int i = 0; i < graphs; i += 2) {
        if (i + 1 < graphs)
            GraphVoice::renderGraphs(*graphVoices_[i], *graphVoices_[i + 1], start, count);
        else
            graphVoices_[i]->renderGraph(start, count);
    }
    int next = 0, nextGraph = 0;
    for (auto& v : voices) {
        if (next < engines && engineVoices_[next] == v.get()) {
            v->mixEngineSpan(buffer, start, count);
            ++next;
        } else if (nextGraph < graphs && graphVoices_[nextGraph] == v.get()) {
            v->finishGraphSpan(buffer, start, count);
            ++nextGraph;
        } else {
            v->renderInto(buffer, start, count);
        }
        if (v->ended) {
            v->ended = false;
            if (voiceEndCallback) voiceEndCallback(v.get());
        }
    }
}

void GraphVoiceRack::limitAndClip(const AudioBlock& buffer) {
    if (buffer.numChannels < 1) return;
    float* left = buffer.channels[0];
    float* right = buffer.numChannels >= 2 ? buffer.channels[1] : nullptr;
    float peak = limPeak;
    const float release = limRelease;
    // A sample that is not finite or absurdly loud (a voice running away) is
    // silenced first: it would hold the peak, and with it the gain of every
    // later sample, at infinity and 0 or near them for seconds.
    for (int c = 0; c < buffer.numChannels; ++c) zeroAbsurd(buffer.channels[c], buffer.numSamples);
    for (int i = 0; i < buffer.numSamples; ++i) {
        const float x = right ? std::max(std::fabs(left[i]), std::fabs(right[i])) : std::fabs(left[i]);
        float m = peak * release;
        if (m < 0.000001f) m = 0.0f;
        peak = std::max(x, m);
        const float g = peak > kLimitCeiling ? kLimitCeiling / peak : 1.0f;
        left[i] *= g;
        if (right) right[i] *= g;
    }
    limPeak = peak;
    for (int c = 0; c < buffer.numChannels; ++c) {
        float* s = buffer.channels[c];
        for (int i = 0; i < buffer.numSamples; ++i) s[i] = softClip(s[i]);
    }
}

void GraphVoiceRack::dispatch(const MidiEvent& e) {
    const int16_t c = static_cast<int16_t>(e.channel());
    Manager& vm = *voiceManager;
    if (e.isNoteOn()) {
        const int16_t key = static_cast<int16_t>(e.key());
        if (!performNoteOn(c, key, e.value7() / 127.0f)) fireToneNow(c, key, e.value7() / 127.0f, 1.0f, true);
    } else if (e.isNoteOff()) {
        const int16_t key = static_cast<int16_t>(e.key());
        if (performNoteOff(c, key, e.value7() / 127.0f)) return;
        vm.processNoteOffEvent(0, c, key, -1, e.value7() / 127.0f);
        if (midiOut && noteRefs[c][key] > 0 && --noteRefs[c][key] == 0)
            midiOut->add(MidiEvent::noteOff(samplePos, c, key, e.value7() / 127.0f));
    } else if (e.isController()) {
        const int number = e.data[1];
        const auto value = static_cast<int8_t>(e.data[2]);
        switch (number) {
            case 1:
                vm.details.ccCache[c][1] = value;
                monoResponder.onChannelController(1, value);
                break;
            case 64: vm.updateSustainPedal(0, c, value); break;
            case 120:
                endPerformance();
                vm.killAllVoices();
                break;
            case 123:
                endPerformance();
                vm.releaseAllVoices();
                break;
            default: break;
        }
    } else if (e.isPitchWheel()) {
        vm.routeMIDIPitchBend(0, c, static_cast<int16_t>(e.pitchWheel()));
    } else if (e.isChannelPressure()) {
        vm.routeChannelPressure(0, c, static_cast<int8_t>(e.data[1]));
    } else if (e.isPolyPressure()) {
        vm.routePolyphonicAftertouch(0, c, static_cast<int16_t>(e.key()), static_cast<int8_t>(e.data[2]));
    }
}

void GraphVoiceRack::fireToneNow(int16_t channel, int16_t key, float velocity, float gain, bool retrigger) {
    const int u = unisonVoices.load(std::memory_order_relaxed);
    const int n = std::min(u, kMaxUnison);
    if (u > 1) {
        const float spread = detuneCents.load(std::memory_order_relaxed) * 0.01f;
        for (int i = 0; i < n; ++i) {
            currentDetune = spread * (2.0f * i / static_cast<float>(n - 1) - 1.0f);
            toneGain = gain / std::sqrt(static_cast<float>(n));
            voiceManager->processNoteOnEvent(0, channel, key, nextNoteId++, velocity, 0.0f);
        }
        currentDetune = 0.0f;
    } else {
        toneGain = gain;
        voiceManager->processNoteOnEvent(0, channel, key, -1, velocity, 0.0f);
    }
    toneGain = 1.0f;
    emitNoteOn(channel, key, velocity, retrigger);
}

void GraphVoiceRack::releaseToneNow(int16_t channel, int16_t key) {
    voiceManager->processNoteOffEvent(0, channel, key, -1, 0.0f);
    if (key < 0 || key >= 128 || channel < 0 || channel > 15 || !midiOut) return;
    if (noteRefs[channel][key] > 0 && --noteRefs[channel][key] == 0)
        midiOut->add(MidiEvent::noteOff(samplePos, channel, key, 0.0f));
}

void GraphVoiceRack::emitNoteOn(int16_t channel, int16_t key, float velocity, bool retrigger) {
    if (key < 0 || key >= 128 || channel < 0 || channel > 15 || !midiOut) return;
    const uint8_t refs = noteRefs[channel][key]++;
    if (refs == 0) {
        midiOut->add(MidiEvent::noteOn(samplePos, channel, key, velocity));
    } else if (retrigger) {
        midiOut->add(MidiEvent::noteOff(samplePos, channel, key, 0.0f));
        midiOut->add(MidiEvent::noteOn(samplePos, channel, key, velocity));
    }
}

void GraphVoiceRack::setParam(const char* node, const char* param, double value, int channel) {
    if (!node || !param) return;
    if (std::string_view(node) != "perform") {
        for (auto& v : voices) v->setNodeParam(node, param, value, channel);
        return;
    }
    const std::string_view name(param);
    if (name == "mpe") {
        voiceManager->dialect.store(kelm::dsp::switchOn(value) ? Manager::kMpe : Manager::kPlainMidi);
        return;
    }
    // A value that is not a number leaves the setting as it was.
    if (!std::isfinite(value)) return;
    if (name == "glideMs") {
        const float ms = static_cast<float>(std::clamp(value, 0.0, 5000.0));
        glideMs.store(ms);
        for (auto& v : voices) v->glideMs.store(ms);
    } else if (name == "bendRange") {
        bendRange.store(static_cast<float>(std::clamp(value, 1.0, 48.0)));
    } else if (name == "mpeBendRange") {
        mpeBendRange.store(static_cast<float>(std::clamp(value, 1.0, 96.0)));
    }
}

void GraphVoiceRack::settleParams() {
    for (auto& voice : voices)
        if (!voice->isEngine) voice->graphA.settleParams();
    std::lock_guard<SpinLock> hold(layerLock_);
    if (!pendingLayer_) return;
    for (auto& graph : pendingLayer_->graphs)
        if (graph) graph->settleParams();
}

// ---------------------------------------------------------------- callbacks

GraphVoice* GraphVoiceRack::startIdleVoice(const VoiceStart& start) {
    GraphVoice* voice = nullptr;
    for (auto& v : voices) {
        if (!v->active) {
            voice = v.get();
            break;
        }
    }
    if (!voice) return nullptr;
    voice->modWheel = start.modWheel;
    voice->aftertouch = start.aftertouch;
    voice->glideOffset = start.glideOffset;
    voice->startNote(start.key, start.velocity, start.bend);
    // A note the source cannot play (no finite pitch) did not start.
    if (!voice->active) return nullptr;
    voice->toneGain = start.toneGain;
    voice->detune = start.detune;
    voice->retune();
    voice->glideMs.store(std::max(0.0f, glideMs.load(std::memory_order_relaxed)), std::memory_order_relaxed);
    return voice;
}

int GraphVoiceRack::Responder::initializeMultipleVoices(int count,
                                                        const Manager::VoiceInitInstructionsEntry* instructions,
                                                        Manager::VoiceInitBufferEntry* results, uint16_t,
                                                        uint16_t, uint16_t key, int32_t, float velocity, float) {
    if (count <= 0) return 0;
    GraphVoiceRack& r = *rack;
    int started = 0;
    for (int j = 0; j < count; ++j) {
        results[j].voice = nullptr;
        if (instructions[j].instruction == Manager::VoiceInitInstructionsEntry::skip) continue;
        // A new note starts from what the voices hear now; nothing of the
        // voice's previous note (its wheel, pressure or unfinished glide) carries over.
        GraphVoice* voice = r.startIdleVoice(
            {key, velocity, r.bend, r.toneGain, r.currentDetune, r.modWheel, r.channelPressure, 0.0f});
        if (!voice) continue;
        if (voice->glideMs.load(std::memory_order_relaxed) >= 1.0f && r.lastNote >= 0 && voice->note >= 0) {
            voice->glideOffset = static_cast<float>(r.lastNote - voice->note);
            voice->setPitchBend(voice->bend);
        }
        results[j].voice = voice;
        ++started;
    }
    if (started > 0) r.lastNote = key;
    return started;
}

void GraphVoiceRack::Responder::onRetrigger(GraphVoice* voice, float velocity) {
    if (voice->active) voice->startNote(voice->note, velocity, voice->bend);
}

void GraphVoiceRack::Responder::onKill(GraphVoice* voice) {
    if (voice->active) {
        if (!voice->killing) voice->startKillFade();
    } else if (rack->voiceEndCallback) {
        rack->voiceEndCallback(voice);
    }
}

void GraphVoiceRack::Responder::onRelease(GraphVoice* voice, float velocity) { voice->releaseTail(velocity); }

void GraphVoiceRack::Responder::onVoiceBend(GraphVoice* voice, float semitones) { voice->setPitchBend(semitones); }

void GraphVoiceRack::Responder::onVoicePressure(GraphVoice* voice, float value) {
    voice->aftertouch = value;
    voice->pushMidiSources();
}

void GraphVoiceRack::Responder::setVoiceEndCallback(std::function<void(GraphVoice*)> callback) {
    rack->voiceEndCallback = std::move(callback);
}

float GraphVoiceRack::Responder::mpeBendRange() const { return rack->mpeBendRange.load(std::memory_order_relaxed); }

void GraphVoiceRack::MonoResponder::onChannelBend(int value14) {
    GraphVoiceRack& r = *rack;
    r.bend = Manager::bendFraction(value14) * r.bendRange.load(std::memory_order_relaxed);
    for (auto& v : r.voices) v->setPitchBend(r.bend);
}

void GraphVoiceRack::MonoResponder::onChannelPressure(float value) {
    rack->channelPressure = value;
    for (auto& v : rack->voices) {
        if (!v->active) continue;
        v->aftertouch = value;
        v->pushMidiSources();
    }
}

void GraphVoiceRack::MonoResponder::onChannelController(int controller, int8_t value) {
    if (controller != 1) return;
    const float wheel = std::clamp(value / 127.0f, 0.0f, 1.0f);
    rack->modWheel = wheel;
    for (auto& v : rack->voices) {
        if (!v->active) continue;
        v->modWheel = wheel;
        v->pushMidiSources();
    }
}

}  // namespace tshost
