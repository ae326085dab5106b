#pragma once
// One voice of the instrument. It plays either its own copy of a compiled
// graph (graph A) or a built-in synthesis engine named by an engine document,
// turns note starts, bends and releases into the source's hooks, renders span
// by span into the rack's output with its per-voice gain, a 5 ms fade-in at
// every start and a 4 ms fade-out when the voice manager takes it away, gives
// graphs without an envelope of their own a built-in one, and detects the end
// of its sound.

#include <atomic>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "engines/ts_dual.h"
#include "engines/ts_synth.h"
#include "instrument/audio_block.h"
#include "runtime/graph_runtime.h"
#include "runtime/json.h"

namespace tshost {

class GraphVoice {
public:
    // Attack-sustain-release envelope for graphs that have none: a linear
    // 4410-sample attack, sustain at 1 and a linear 0.1 s release.
    struct Envelope {
        int32_t stage = 0;  // 0 idle, 1 attack, 2 decay, 3 sustain, 4 release
        float sustainLevel = 1.0f;
        float releaseSec = 0.1f;
        double sampleRate = 44100.0;
        float level = 0.0f;
        float attackStep = 1.0f / 4410.0f;
        float decayStep = 0.0f;
        float releaseStep = 1.0f / 44100.0f;

        // One sample; returns the level.
        float step();
    };

    GraphVoice();
    GraphVoice(const GraphVoice&) = delete;
    GraphVoice& operator=(const GraphVoice&) = delete;

    bool load(const std::string& text, std::string& err);
    bool prepare(double sampleRate, int maxBlock, std::string& err);
    void applyEngineParams();
    void setNodeParam(const char* node, const char* param, double value, int channel);
    // Audio thread, at the start of a block: engine parameters written by other
    // threads since the last block reach the engine.
    void applyPendingParams();

    void startNote(int note, float velocity, float bend);
    void releaseTail(float velocity);
    void moveTo(int note);
    void setPitchBend(float semitones);
    void startKillFade();
    void pushMidiSources();
    void renderInto(const AudioBlock& buffer, int start, int count);
    // renderInto of a voice that plays one engine (not the dual engine), in two
    // steps, so that the rack can render the engines of many voices together:
    // beginEngineSpan before the engine renders count samples (the glide, and
    // the end of a voice whose engine fell silent); when it returns true the
    // caller renders `synth` into engineOut() and then calls mixEngineSpan.
    // False leaves the span to renderInto (or the voice has ended).
    bool beginEngineSpan(int count);
    float* engineOut() { return scratchA.data(); }
    void mixEngineSpan(const AudioBlock& buffer, int start, int count);
    // renderInto of a graph voice in three steps, so that the rack can render
    // two voices' graphs in one pass: beginGraphSpan (the glide, and the end
    // of a voice whose envelope has finished) before the graph renders count
    // samples; when it returns true, renderGraph (or renderGraphs) and then
    // finishGraphSpan, which mixes the voice into the buffer. False leaves
    // the span to renderInto (or the voice has ended).
    bool beginGraphSpan(int count);
    void renderGraph(int start, int count);
    // renderGraph of two voices, through GraphRuntime::processTogether.
    static void renderGraphs(GraphVoice& a, GraphVoice& b, int start, int count);
    void finishGraphSpan(const AudioBlock& buffer, int start, int count);
    // Binds a shared sample to graph A and the loaded layer; the number of
    // nodes bound (0 for engine voices). The caller holds the rack's layer lock.
    int setSampleForOp(const char* opName, std::shared_ptr<const GraphRuntime::SampleBuf> sample);
    // Back to idle without a render (the rack's prepare).
    void resetToIdle();

    static const char* engineParamName(int index);
    static int engineParamIndex(const char* name);

    // The note frequency: 440 x 2^((note - 69 + bend + glide [+ detune]) / 12).
    double pitchHz(bool withDetune) const;

    const float* inputL = nullptr;
    const float* inputR = nullptr;
    GraphRuntime graphA;
    Envelope env;
    std::vector<float> scratchA;  // left then right, 2 x maxBlock

    bool isEngine = false;
    int32_t engineId = -1;
    std::string label;
    ts_synth synth{};
    // Engine parameter values in slot order; NaN = not given (the preset stays).
    std::atomic<double> params[TS_P_COUNT];
    std::atomic<uint32_t> pendingParams{0};  // slots written by another thread

    double sampleRate = 44100.0;
    int maxBlock = 0;
    bool prepared = false;
    std::atomic<bool> active{false};  // also read by the message thread's telemetry poll
    bool ended = false;
    int32_t note = -1;
    float velocity = 1.0f;
    float bend = 0.0f;
    float glideOffset = 0.0f;
    std::atomic<float> glideMs{0.0f};  // also written by the rack's setter on another thread
    float toneGain = 1.0f;
    float detune = 0.0f;
    int32_t attackLen = 1;
    int32_t attackLeft = 0;
    bool released = false;
    int32_t quietBlocks = 0;
    bool killing = false;
    int32_t killLen = 192;
    int32_t killLeft = 0;
    float killGain = 1.0f;
    float killStep = 0.0f;
    float modWheel = 0.0f;
    float aftertouch = 0.0f;
    float gate = 0.0f;

    // Sends the current pitch to the source (graph: with detune; engine: without).
    void retune();

    // ---------------------------------------------------------------- dual engine
    // Fills cfg from a dual block; false (cfg = the defaults) when the block
    // names no engine B.
    static bool parseDualBlock(const json::Value* block, ts_dual_cfg& cfg);
    // Audio thread: a new configuration copy from the rack; sounding dual
    // voices regain, idle voices switch their dual engine on or off.
    void takeDualConfig(const ts_dual_cfg& cfg);
    bool dualOn = false;
    bool dualWanted = false;
    ts_dual_cfg dualCfg{};
    ts_dual dual{};

    // ---------------------------------------------------------------- layer B
    // A second graph beside graph A, at its own tuning, mixed by four gains.
    // loadLayerB runs where nothing renders the voice (an unpublished engine);
    // the rack hands a running voice a layer through swapLayerB on the audio
    // thread instead.
    bool loadLayerB(const std::string& pcof, std::string* err);
    // Audio thread: exchanges the voice's layer with `layer` (null unloads),
    // retunes it to the current pitch; the new layer sounds from the next note.
    void swapLayerB(std::unique_ptr<GraphRuntime>& layer, bool takesA);
    void setLayerTune(int oct, int semi, double cents);
    void setLayerParam(const char* node, const char* param, double value, int channel);
    // setLayerParam into a given layer graph (also one not yet swapped in).
    void sendLayerParam(GraphRuntime& layer, const char* node, const char* param, double value, int channel);
    void applyXmodPitchTracking();
    // Layer tune factor 2^((12 oct + semi + cents / 100) / 12).
    double layerTuneFactor() const;
    // Graph A and layer B at the current pitch (graph voices).
    void retuneGraphs(double hz);
    static bool layerTakesInput(const std::string& pcof);
    // A layer graph built from graph A's op registry, loaded and prepared for
    // this voice, with the samples graph A has bound; null with a message in
    // err on failure. Message thread.
    std::unique_ptr<GraphRuntime> buildLayer(const std::string& pcof, std::string& err) const;
    // Sizes scratchB and prepares a loaded layer (a failure unloads it silently).
    void prepareLayerB();
    // Runs layer B for the span and mixes it with graph A's output in scratchA.
    void mixLayerB(int count);
    GraphRuntime::Span graphSpan(int start);

    static constexpr int kXmodScales = 8;
    int32_t octB = 0;
    int32_t semiB = 0;
    double centB = 0.0;
    std::unique_ptr<GraphRuntime> layerB;
    std::vector<float> scratchB;  // left then right, 2 x maxBlock
    bool layerLoaded = false;
    bool layerSounding = false;
    bool layerTakesA = false;
    std::atomic<double> baseFreq{0.0};  // read by setLayerParam on the message thread
    std::atomic<double> xmodScale[kXmodScales];
    float layerGainTarget[4] = {1.0f, 1.0f, 0.0f, 0.0f};
    float layerGain[4] = {1.0f, 1.0f, 0.0f, 0.0f};
    float layerGlideCoef = 0.0f;  // 8 ms one-pole step of the layer gains

private:
    void endVoice();
    void endKillFade();
    float nextGain(bool& lastSample);
    bool mixWithFades(const AudioBlock& buffer, int start, const float* left, const float* right, int count);
    // Moves the glide on by one span of count samples and retunes.
    void advanceGlide(int count);
    // True while the engine sounds or the fade-out runs; otherwise ends the voice.
    bool engineSounds();
    int engineOutCapacity() const { return static_cast<int>(scratchA.size()); }
};

}  // namespace tshost
