#pragma once
// The polyphonic part of the instrument: 34 graph voices under a voice manager
// that admits 32 at a time (the other two let a new note start while stolen
// voices fade out). Once per block it cuts the block at every MIDI event,
// turns notes into tones with unison, routes pedal, bend and pressure through
// the voice manager, renders the voices, limits and soft-clips the sum and
// writes a MIDI output that echoes the tones it played plus every non-note
// event it received.
//
// Threads: render and everything below it run on the audio thread. setParam,
// queueUiMidi and the writes of unisonVoices and detuneCents come from the
// message thread while the audio thread renders; the values they touch are
// atomics, and the page keyboard's queue is guarded by a spin lock that the
// audio thread only tries.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "instrument/audio_block.h"
#include "instrument/chord_perform.h"
#include "instrument/graph_voice.h"
#include "instrument/midi_events.h"
#include "instrument/settings_handover.h"
#include "instrument/voice_manager.h"
#include "runtime/spin_lock.h"

namespace tshost {

struct HeldPerformance;

class GraphVoiceRack {
public:
    static constexpr int kVoices = 34;
    static constexpr int kPolyphony = 32;
    static constexpr int kMaxUnison = 8;
    // Page keyboard events not yet played that a taken-over performance keeps;
    // far more than a hand queues within one block.
    static constexpr int kCarriedPageEvents = 32;

    struct VmCfg {
        using voice_t = GraphVoice;
        static constexpr int maxVoiceCount = kVoices;
    };
    struct Responder;
    struct MonoResponder;
    using Manager = VoiceManager<VmCfg, Responder, MonoResponder>;

    struct Responder {
        GraphVoiceRack* rack;
        int initializeMultipleVoices(int count, const Manager::VoiceInitInstructionsEntry* instructions,
                                     Manager::VoiceInitBufferEntry* results, uint16_t port, uint16_t channel,
                                     uint16_t key, int32_t noteId, float velocity, float retune);
        void onRetrigger(GraphVoice* voice, float velocity);
        void onKill(GraphVoice* voice);
        void onRelease(GraphVoice* voice, float velocity);
        void onVoiceBend(GraphVoice* voice, float semitones);
        void onVoicePressure(GraphVoice* voice, float value);
        void setVoiceEndCallback(std::function<void(GraphVoice*)> callback);
        float mpeBendRange() const;
    };
    struct MonoResponder {
        GraphVoiceRack* rack;
        void onChannelBend(int value14);
        void onChannelPressure(float value);
        void onChannelController(int controller, int8_t value);
    };

    GraphVoiceRack();
    GraphVoiceRack(const GraphVoiceRack&) = delete;
    GraphVoiceRack& operator=(const GraphVoiceRack&) = delete;

    bool prepare(double sampleRate, int maxBlock, std::string& err);
    // Renders one block into buffer; midi holds the block's input events on
    // entry and the rack's MIDI output on return.
    void render(const AudioBlock& buffer, MidiEventList& midi);
    void renderSpan(const AudioBlock& buffer, int start, int count);
    // Every voice's next count samples added to the buffer from start.
    void renderVoices(const AudioBlock& buffer, int start, int count);
    void dispatch(const MidiEvent& event);
    void setParam(const char* node, const char* param, double value, int channel);
    void fireToneNow(int16_t channel, int16_t key, float velocity, float gain, bool retrigger);
    void releaseToneNow(int16_t channel, int16_t key);
    void emitNoteOn(int16_t channel, int16_t key, float velocity, bool retrigger);
    // Peak limiter to 0.9 on the first two channels, then a soft clip of every channel toward 1.0.
    void limitAndClip(const AudioBlock& buffer);
    // Page keyboard events (message thread); merged into the next block at sample 0.
    void queueUiMidi(const MidiEvent& event);

    // Audio thread, after every rendered block: what the player holds now
    // (a rack that is not prepared leaves `out` marked invalid).
    void capturePerformance(HeldPerformance& out) const;
    // Audio thread, before this rack's first render, on a rack built from the
    // same document as the one `held` was captured from: the held notes sound
    // again from sample 0 of the next render with the pedal and controllers
    // they had, chords and the arpeggio go on, and the MIDI output continues
    // the old one's (no second note-on, every open note still gets its note-off).
    void resumePerformance(const HeldPerformance& held);

    MidiEventList* midiOut = nullptr;
    int32_t samplePos = 0;
    uint8_t noteRefs[16][128] = {};
    const float* inputL = nullptr;
    const float* inputR = nullptr;
    double hostBpm = 120.0;  // host tempo, written by the processor before each render
    std::vector<std::unique_ptr<GraphVoice>> voices;
    Responder responder{this};
    MonoResponder monoResponder{this};
    std::function<void(GraphVoice*)> voiceEndCallback;
    std::unique_ptr<Manager> voiceManager;

    float bend = 0.0f;  // channel-wide bend, semitones
    // The channel-wide wheel and pressure, 0..1, as the voices last heard them;
    // every new voice starts from them.
    float modWheel = 0.0f;
    float channelPressure = 0.0f;
    std::atomic<float> bendRange{2.0f};
    std::atomic<float> mpeBendRange{48.0f};
    std::atomic<float> glideMs{0.0f};
    int32_t lastNote = -1;
    float toneGain = 1.0f;
    std::atomic<int32_t> unisonVoices{1};
    std::atomic<float> detuneCents{14.0f};
    float currentDetune = 0.0f;
    int32_t nextNoteId = 100000;
    double sampleRate = 48000.0;
    float limPeak = 0.0f;
    float limRelease = 0.99986f;
    bool ready = false;
    MidiEventList uiMidi{256};
    mutable SpinLock uiMidiLock;  // also tried by capturePerformance

    // ------------------------------------------------ chords, timed tones and the arpeggiator
    // A key becomes a strummed chord (held-chord slots remember its tones) or
    // joins the arpeggiator's held keys; timed slots carry strummed tones and
    // step releases. Settings written on the message thread reach the audio
    // thread whole at the start of its next block (SettingsHandover).
    static constexpr int kHeldSlots = 16;
    static constexpr int kTimedSlots = 48;
    static constexpr int kArpMaxTones = 64;
    static constexpr int kArpMaxSeq = 256;
    static constexpr double kArpMult[5] = {0.25, 0.5, 1.0, 2.0, 4.0};
    static constexpr int kArpSwing[8] = {50, 52, 54, 58, 62, 66, 70, 75};  // percent of a step pair
    static constexpr float kArpVelocity = 0.9f;

    struct ArpSettings {
        bool enabled = false;
        int32_t mode = 0;     // order of play 0..7
        int32_t div = 2;      // 0 quarter, 1 eighth, 2 sixteenth, 3 eighth triplet
        int32_t octaves = 1;  // 1..4
        int32_t gatePct = 60; // 10..100
        int32_t src = 0;      // 0 host tempo, 1 bpm, 2 free rate hz
        double bpm = 120.0;
        double hz = 8.0;
        int32_t multIdx = 2;
        int32_t swingIdx = 0;
        bool latch = false;

        bool operator==(const ArpSettings&) const = default;
    };
    struct HeldSlot {
        bool active = false;
        int16_t channel = 0;
        int16_t key = -1;
        int16_t tones[ChordPerform::kMaxTones] = {};
        int32_t count = 0;
    };
    struct TimedSlot {
        int32_t delay = 0;
        int16_t channel = 0;
        int16_t key = 0;
        float velocity = 0.0f;
        float gain = 1.0f;
        bool active = false;
        bool isRelease = false;
    };

    // Message thread: stored clamped and taken by the audio thread at its next block start.
    void setArpConfig(bool enabled, int mode, int div, int octaves, int gatePct, int src, double bpm, double hz,
                      int multIdx, int swingIdx, bool latch);
    void setChordSettings(const ChordSettings& settings);

    double arpIntervalAfter(int step) const;
    void arpFireStep(int position);
    int arpBuildSeq(const int* held, int count, int* out) const;
    HeldSlot* chordSlotFor(int16_t channel, int key);
    HeldSlot* chordFindHeld(int16_t channel, int key);
    bool chordToneHeldElsewhere(int16_t channel, int16_t tone) const;
    void queueTone(int delaySamples, int16_t channel, int16_t key, float velocity, float gain);
    void queueRelease(int delaySamples, int16_t channel, int16_t key);

    ArpSettings arp;
    double arpCountdown = 0.0;
    int32_t arpStep = 0;
    int16_t arpNote = -1;
    int16_t arpChannel = 0;
    int32_t heldKeys = 0;
    uint32_t rngState = 0x9E3779B9u;
    int32_t bag[kArpMaxSeq] = {};  // room for every tone of the longest sequence
    int32_t bagCount = 0;
    ChordPerform chord;
    HeldSlot held[kHeldSlots];
    TimedSlot timed[kTimedSlots];
    int32_t strumStep = 88;
    SettingsHandover<ArpSettings> arpHandover;
    SettingsHandover<ChordSettings> chordHandover;

private:
    void applyPendingSettings();
    // Audio thread, at a block start: what other threads handed the voices
    // (engine parameters, dual configuration, layer graphs, mix and tune).
    void takeVoiceChanges();
    // What a voice hears when it starts.
    struct VoiceStart {
        int key;
        float velocity, bend, toneGain, detune, modWheel, aftertouch, glideOffset;
    };
    // Starts the first idle voice; null when none is idle or it cannot play the note.
    GraphVoice* startIdleVoice(const VoiceStart& start);
    void resumeChordsAndArpeggio(const HeldPerformance& held);
    void applyArpSettings(const ArpSettings& settings);
    double arpBaseInterval() const;
    // Note events the chord performer or the arpeggiator take; false leaves them to the plain path.
    bool performNoteOn(int16_t channel, int16_t key, float velocity);
    bool performNoteOff(int16_t channel, int16_t key, float velocity);
    void arpNoteOn(int16_t channel, int16_t key, const int* tones, int count);
    void arpNoteOff(int16_t channel, int16_t key);
    void arpStop();
    void chordPlay(HeldSlot& slot, int16_t channel, int16_t key, float velocity, const int* tones, int count);
    void chordRelease(HeldSlot& slot, float velocity);
    void echoNoteOff(int16_t channel, int16_t key, float velocity);
    bool cancelTimed(int16_t channel, int16_t key);
    bool dropQueuedReleases(int16_t channel, int16_t key);
    void flushQueuedReleases();
    void fireDue(int position);
    void clearHeld();
    // All notes off or all sound off: the held keys, the arpeggio and every
    // queued tone end too, and each echoed note still sounding gets its note-off.
    void endPerformance();

public:
    // ---------------------------------------------------------------- dual engine and layer B
    // Message thread: the masters change here; the voices receive them at the
    // audio thread's next block start (takeHandOvers), never mid-block.
    bool setDualConfigJson(const std::string& json);
    bool setDualRoute(int slot, int src, int dst, double depth, double smooth, int on);
    std::string dualDestsJson() const;
    // Loads and prepares the layer for every voice here, with no lock the
    // audio thread waits for; the voices swap it in at a block start.
    bool setLayerB(const std::string& pcof, std::string* err);
    void setLayerMix(double bal, double lvlA, double lvlB, double panA, double panB);
    // Hands the voices a clamped layer tune (the rack's own values are set by the caller).
    void handOverLayerTune(int oct, int semi, double cents);
    void setLayerParam(const char* node, const char* param, double value, int channel);
    // Room in every voice's layer graph, waiting or playing, for `appends`
    // first writes from the audio thread (GraphRuntime::reserveRamps).
    void reserveLayerRamps(int appends);
    // Puts every parameter written since the build in place in the voices'
    // graphs and in a layer still waiting for its swap; only before the
    // rack's first block.
    void settleParams();
    // Message thread: binds a shared sample to every graph voice's graph A and
    // layer B, a layer still waiting for its swap included, so that a layer
    // plays whatever sample was bound before or after it was made. The
    // number of nodes bound.
    int setSampleForOp(const char* opName, const std::shared_ptr<const GraphRuntime::SampleBuf>& sample);
    // Message thread: frees the layer graphs the audio thread has swapped out,
    // and the samples the running layers replaced once no block reads them.
    void collectRetiredLayers();
    // Audio thread at a block start (or any thread while nothing renders).
    void takeHandOvers();
    // Gains A left, A right, B left, B right of a layer mix.
    static void layerMixGains(double bal, double lvlA, double lvlB, double panA, double panB, float out[4]);

    ts_dual_cfg dualCfg;  // master copy; message thread
    std::string layerPcof;
    std::atomic<double> bal{0.5};
    std::atomic<double> lvlA{1.0};
    std::atomic<double> lvlB{1.0};
    std::atomic<int32_t> octB{0};
    std::atomic<int32_t> semiB{0};
    std::atomic<double> centB{0.0};
    std::atomic<double> panA{0.0};
    std::atomic<double> panB{0.0};

private:
    struct LayerTune {
        int32_t oct = 0, semi = 0;
        double cents = 0.0;
    };
    struct LayerMix {
        float gains[4] = {1.0f, 1.0f, 0.0f, 0.0f};
    };
    // One layer graph per voice (null: unload), built on the message thread.
    struct LayerSet {
        std::unique_ptr<GraphRuntime> graphs[kVoices];
        bool takesA = false;
    };
    void handOverDualConfig();
    void applyLayerMixNow(const LayerMix& mix);

    SettingsHandover<ts_dual_cfg> pendingDual_;
    SettingsHandover<LayerMix> pendingMix_;
    SettingsHandover<LayerTune> pendingTune_;
    // layerLock_ guards pendingLayer_, retiredLayer_ and every message-thread
    // access to a voice's layer (its pointer, its graph and layerLoaded); the
    // audio thread takes it only to swap a new set in, and in real time only
    // tries it.
    SpinLock layerLock_;
    std::unique_ptr<LayerSet> pendingLayer_;
    std::unique_ptr<LayerSet> retiredLayer_;

    MidiEventList outBuffer_;  // the MIDI output under construction, reused every block

    // Arpeggiator settings given to a rack that took a performance over under
    // other settings: applied at its first block, as a change of settings.
    bool arpRestartPending_ = false;
    ArpSettings arpRestart_;
    // Page keyboard events a taken-over performance had queued: merged into
    // the first block ahead of this rack's own queue.
    MidiEvent carriedPage_[kCarriedPageEvents];
    int carriedPageCount_ = 0;

    // The span's engine voices in voice order, their engines and outputs (renderVoices).
    std::array<GraphVoice*, kVoices> engineVoices_{};
    std::array<ts_synth*, kVoices> engineSynths_{};
    // The span's graph voices in voice order, their graphs rendered (renderVoices).
    std::array<GraphVoice*, kVoices> graphVoices_{};
    std::array<float*, kVoices> engineOuts_{};
};

}  // namespace tshost
