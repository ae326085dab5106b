/*
 * Plays one note at a time from a synth engine, a pair of engines or a graph with an optional
 * second layer, and adds the sound to the caller's buffer. load picks the kind from the text and
 * prepare must succeed before startNote has any effect. Rendering moves the glide on, produces raw
 * samples and applies the fades, plus the voice envelope for graphs that lack their own. When the
 * sound or the kill fade runs out, the voice marks itself ended. Parameter changes from other
 * threads wait in atomics and a bit mask until applyPendingParams takes them.
 */
#include "instrument/graph_voice.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ops/common/helpers.h"
#include "runtime/audio_thread.h"
#include "runtime/json.h"
#include "runtime/json_read.h"

namespace tshost {

namespace {

// The position in this list is the parameter index passed to ts_synth_set_param and the bit used
// in pendingParams, so the order has to follow the TS_P_ values. The same strings are the keys
// looked up in the documents.
constexpr const char* kEngineParamNames[TS_P_COUNT] = {
    "TS_P_TUNE",   "TS_P_WAVE",   "TS_P_DETUNE", "TS_P_SUB",     "TS_P_CUTOFF", "TS_P_RES",
    "TS_P_ENVAMT", "TS_P_ENVMOD", "TS_P_ACCENT", "TS_P_ATTACK",  "TS_P_DECAY",  "TS_P_SUSTAIN",
    "TS_P_RELEASE", "TS_P_GATE",  "TS_P_DRIVE",  "TS_P_LEVEL",   "TS_P_DAMP",   "TS_P_EXCITE",
    "TS_P_BODY",   "TS_P_RATIO",  "TS_P_INDEX",  "TS_P_IDECAY"};

constexpr float kQuietPeak = 0.0001f;
// Counted in consecutive rendered spans, not in time: with spans of 512 samples at 48000 Hz, 16 of
// them last about 0.17 s.
constexpr int kQuietSpansToEnd = 16;

// A frequency a source can play: anything else skips the note or the retune.
bool playable(double hz) { return std::isfinite(hz) && hz > 0.0; }

// A one-channel block takes left alone; a single engine passes the same samples for both sides, so
// nothing is lost there.
void addFrame(const AudioBlock& buffer, int at, float left, float right) {
    if (buffer.numChannels > 0) buffer.channels[0][at] += left;
    if (buffer.numChannels > 1) buffer.channels[1][at] += right;
}

// A stereo source into the block: a one-channel block takes the sum.
void addStereoFrame(const AudioBlock& buffer, int at, float left, float right) {
    if (buffer.numChannels == 1)
        buffer.channels[0][at] += left + right;
    else
        addFrame(buffer, at, left, right);
}

// Adds src * gain into the block's channels; restrict lets the loops vectorise.
void addScaled(float* __restrict dst, const float* __restrict src, float gain, int n) {
    for (int i = 0; i < n; ++i) dst[i] += src[i] * gain;
}

void mixWithGain(const AudioBlock& buffer, int at, const float* left, const float* right, int n, float gain) {
    if (buffer.numChannels > 0) addScaled(buffer.channels[0] + at, left, gain, n);
    if (buffer.numChannels > 1) addScaled(buffer.channels[1] + at, right, gain, n);
}

// True when no sample reaches the quiet threshold (a NaN does not count as
// sound); written as an or-reduction so that it vectorises.
bool quietSpan(const float* x, int n) {
    int loud = 0;
    for (int i = 0; i < n; ++i) loud |= std::fabs(x[i]) >= kQuietPeak;
    return loud == 0;
}

// 4 ms at 48000 Hz gives 192 samples. The floor of 1 matters because attackLen and killLen are
// used as divisors.
int samplesFor(double seconds, double sampleRate) {
    return static_cast<int>(std::max<int64_t>(1, kelm::dsp::roundToInt(seconds * sampleRate, 1, kelm::dsp::kIntMax, 1)));
}

}  // namespace

// Advances by one sample and returns the new level. The stages are 1 attack, 2 decay, 3 sustain, 4
// release and 0 finished; ramps are linear, and each is cut off at its target so that it can't
// overshoot. finishGraphSpan takes stage 0 as the end of the note.
float GraphVoice::Envelope::step() {
    switch (stage) {
        case 1:
            level += attackStep;
            if (level >= 1.0f) {
                level = 1.0f;
                // With no decay the peak of 1 lasts one sample, then stage 3 jumps to the sustain
                // level.
                stage = decayStep > 0.0f ? 2 : 3;
            }
            break;
        case 2:
            level -= decayStep;
            if (level <= sustainLevel) {
                level = sustainLevel;
                stage = 3;
            }
            break;
        case 3: level = sustainLevel; break;
        case 4:
            level -= releaseStep;
            if (level <= 0.0f) {
                level = 0.0f;
                stage = 0;
            }
            break;
        default: return 0.0f;
    }
    return level;
}

GraphVoice::GraphVoice() {
    // NaN means "not set": applyEngineParams skips such a slot, so the engine keeps its own value
    // there.
    for (auto& p : params) p.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
    for (auto& x : xmodScale) x.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
    ts_dual_cfg_defaults(&dualCfg);
}

const char* GraphVoice::engineParamName(int index) {
    return (index >= 0 && index < TS_P_COUNT) ? kEngineParamNames[index] : nullptr;
}

int GraphVoice::engineParamIndex(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < TS_P_COUNT; ++i)
        if (std::strcmp(name, kEngineParamNames[i]) == 0) return i;
    return -1;
}

// ---------------------------------------------------------------- loading

bool GraphVoice::load(const std::string& text, std::string& err) {
    // Cleared before anything can fail, so startNote refuses to play until prepare has run for the
    // new document.
    prepared = false;
    // The kind is decided by a plain text search before any parsing; text without the quoted key
    // goes to the graph loader.
    if (text.find("\"tsEngine\"") == std::string::npos) {
        isEngine = false;
        return graphA.loadPcofText(text, err);
    }
    isEngine = true;
    json::Value root;
    std::string parseError;
    if (!json::parse(text, root, parseError)) {
        err = "engine doc parse: " + parseError;
        return false;
    }
    if (!root.isObject()) {
        err = "engine doc parse: top level is not a JSON object";
        return false;
    }
    // Low 32 bits of the integer, as the id; a missing id reads as -1.
    const int64_t id = kelm::dsp::truncToInt(json::numberOr(root.find("engineId"), -1.0),
                                             std::numeric_limits<int64_t>::min(),
                                             std::numeric_limits<int64_t>::max(), -1);
    engineId = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(id)));
    const json::Value* labelValue = root.find("label");
    label = (labelValue && labelValue->isString()) ? labelValue->asString() : std::string("ENGINE");
    // The unsigned comparison covers both ends at once: -1 turns into a huge number and fails like
    // an id that is too large.
    if (static_cast<uint32_t>(engineId) >= static_cast<uint32_t>(TS_ENG_COUNT)) {
        err = "engine doc: engineId out of range";
        return false;
    }
    // Clears values left from an earlier document; a parameter that is absent or null below then
    // stays unset.
    for (auto& p : params) p.store(std::numeric_limits<double>::quiet_NaN(), std::memory_order_relaxed);
    if (const json::Value* given = root.find("params"); given && given->isObject()) {
        for (int i = 0; i < TS_P_COUNT; ++i) {
            const json::Value* v = given->find(kEngineParamNames[i]);
            if (v && !v->isNull()) params[i].store(json::numberOr(v, 0.0), std::memory_order_relaxed);
        }
    }
    // Changes still waiting were meant for the former document. The stored values reach the engine
    // through prepare.
    pendingParams.store(0, std::memory_order_relaxed);
    // Both flags change together here because no note can start before prepare; later changes go
    // through dualWanted and wait for a moment when the voice may switch.
    dualWanted = dualOn = parseDualBlock(root.find("dual"), dualCfg);
    return true;
}

bool GraphVoice::prepare(double rate, int maxBlockSize, std::string& err) {
    sampleRate = rate;
    maxBlock = maxBlockSize;
    killLen = samplesFor(0.004, rate);
    attackLen = samplesFor(0.005, rate);
    if (isEngine) {
        // Init comes first and the stored parameters are put back after it, the same order as in
        // resetToIdle and endKillFade. The pair gets its values later, when startNote arms it.
        ts_synth_init(&synth, engineId, rate);
        applyEngineParams();
        if (dualOn) ts_dual_init(&dual, engineId, rate);
    } else {
        if (!graphA.prepare(rate, maxBlockSize, err)) {
            prepared = false;
            return false;
        }
        env.sampleRate = rate;
    }
    // The left channel fills the first maxBlock samples and the right one the second half, so a
    // maximum block of 256 needs 512 floats. An unchanged size keeps the existing storage.
    const std::size_t scratchLen = 2 * static_cast<std::size_t>(std::max(0, maxBlockSize));
    if (scratchA.size() != scratchLen) scratchA.assign(scratchLen, 0.0f);
    prepareLayerB();
    prepared = true;
    return true;
}

void GraphVoice::applyEngineParams() {
    for (int i = 0; i < TS_P_COUNT; ++i) {
        const double v = params[i].load(std::memory_order_relaxed);
        if (!std::isnan(v)) ts_synth_set_param(&synth, i, v);
    }
}

void GraphVoice::setNodeParam(const char* node, const char* param, double value, int channel) {
    if (!isEngine) {
        graphA.setParam(node, param, value, channel);
        return;
    }
    const int index = engineParamIndex(param);
    if (index < 0) return;
    // The value is stored before its bit is set with release order, so the thread that takes the
    // bit in applyPendingParams also reads this value or a newer one. On the audio thread it goes
    // to the engine at once instead. One bit per index means that indices must stay below 32.
    params[index].store(value, std::memory_order_relaxed);
    if (AudioThreadScope::active()) {
        ts_synth_set_param(&synth, index, value);
        if (dualOn) ts_synth_set_param(&dual.engA, index, value);
    } else
        pendingParams.fetch_or(1u << index, std::memory_order_release);
}

void GraphVoice::applyPendingParams() {
    // Taking and clearing the mask in one step loses nothing: a bit set after this point is picked
    // up by the next call.
    uint32_t slots = pendingParams.exchange(0, std::memory_order_acquire);
    while (slots) {
        const int i = std::countr_zero(slots);
        // Drops the lowest set bit, so a mask of binary 1010 handles index 1, then 3, then stops.
        slots &= slots - 1;
        ts_synth_set_param(&synth, i, params[i].load(std::memory_order_relaxed));
        // Engine A of the pair shares these values; engine B takes its own from the paramsB part
        // of the dual configuration.
        if (dualOn) ts_synth_set_param(&dual.engA, i, params[i].load(std::memory_order_relaxed));
    }
}

// ---------------------------------------------------------------- notes

double GraphVoice::pitchHz(bool withDetune) const {
    // Everything here is in semitones relative to note 69 at 440 Hz: note 81 with no bend gives
    // 880 Hz. glideOffset is the distance still to travel, so it is part of the pitch until it has
    // shrunk to 0.
    float semis = static_cast<float>(note - 69) + bend + glideOffset;
    if (withDetune) semis += detune;
    return 440.0 * std::exp2(static_cast<double>(semis) / 12.0);
}

void GraphVoice::startNote(int newNote, float newVelocity, float newBend) {
    if (!prepared) return;
    // Kept so that an unplayable pitch can be undone: pitchHz reads the members, so they have to
    // be set before the check, and a voice that is already sounding then carries on as it was.
    const int oldNote = note;
    const float oldBend = bend, oldDetune = detune;
    note = newNote;
    bend = newBend;
    detune = 0.0f;
    const double hz = pitchHz(!isEngine);
    if (!playable(hz)) {
        note = oldNote;
        bend = oldBend;
        detune = oldDetune;
        return;
    }
    active = true;
    ended = false;
    killing = false;
    killGain = 1.0f;
    velocity = newVelocity;
    released = false;
    quietBlocks = 0;
    gate = 1.0f;
    // Starts the short fade-in that nextGain applies whatever the source, separate from the
    // envelope.
    attackLeft = attackLen;

    if (isEngine) {
        // A change between single engine and pair that arrived during the last note takes effect
        // here, before anything of the new note is set up.
        if (dualWanted != dualOn) {
            dualOn = dualWanted;
            if (dualOn) ts_dual_init(&dual, engineId, sampleRate);
        }
        if (dualOn) {
            // A plain copy of the atomics for the arm call, with NaN still marking unset slots.
            // The key is passed relative to 60, so note 72 becomes 12.
            double given[TS_P_COUNT];
            for (int i = 0; i < TS_P_COUNT; ++i) given[i] = params[i].load(std::memory_order_relaxed);
            ts_dual_arm(&dual, &dualCfg, note - 60, given, 1, velocity, hz);
            return;
        }
        ts_synth_note_on(&synth, hz, velocity);
        // Only releaseTail ends the note; the engine's own gate timer never does.
        synth.gateLen = std::numeric_limits<int64_t>::max();
        return;
    }
    graphA.reset();
    // Decided once at the start: rendering and release follow layerSounding, so a layer that was
    // not reset and triggered with this note does not join in halfway.
    layerSounding = layerLoaded;
    if (layerSounding) {
        layerB->reset();
        // Begins at the target gains rather than at whatever the previous note left.
        std::copy(std::begin(layerGainTarget), std::end(layerGainTarget), layerGain);
    }
    // The sources go in before the triggers, so note, velocity and gate already belong to the new
    // note when the graphs start.
    pushMidiSources();
    graphA.triggerNote();
    if (layerSounding) layerB->triggerNote();
    retuneGraphs(hz);
    // A step of 0 means the stage is skipped. The attack leaves env.level alone, so restarting a
    // sounding voice climbs from its present level instead of dropping to silence first.
    if (env.attackStep > 0.0f) {
        env.stage = 1;
    } else if (env.decayStep > 0.0f) {
        env.level = 1.0f;
        env.stage = 2;
    } else {
        env.level = env.sustainLevel;
        env.stage = 3;
    }
}

void GraphVoice::releaseTail(float) {
    // During a kill fade the release is ignored, since the fade ends the voice by itself.
    if (!active || killing) return;
    gate = 0.0f;
    pushMidiSources();
    if (isEngine) {
        if (dualOn)
            ts_dual_note_off(&dual);
        else
            ts_synth_note_off(&synth);
        released = true;
    } else if (graphA.graphHasOwnEnvelope) {
        graphA.releaseNote();
        if (layerSounding) layerB->releaseNote();
        // From now on finishGraphSpan watches for silence; a graph with its own envelope has no
        // stage here that could tell when it is over.
        released = true;
    } else if (env.stage != 0) {
        if (env.releaseSec > 0.0f) {
            // The step is taken from the present level, so the release lasts releaseSec from
            // wherever it starts: level 0.5 over 0.1 s at 48000 Hz falls by 0.5 / 4800 per sample.
            env.releaseStep = static_cast<float>(env.level / (double(env.releaseSec) * env.sampleRate));
            env.stage = 4;
        } else {
            // With no release time the voice is not ended here; beginGraphSpan finds stage 0 at
            // the next span and ends it.
            env.level = 0.0f;
            env.stage = 0;
        }
    }
}

void GraphVoice::retune() {
    if (isEngine) {
        if (const double hz = pitchHz(false); playable(hz)) {
            if (dualOn)
                ts_dual_move(&dual, &dualCfg, hz);
            else
                synth.freq = hz;
        }
    } else if (const double hz = pitchHz(true); playable(hz)) {
        retuneGraphs(hz);
    }
}

void GraphVoice::moveTo(int newNote) {
    if (!active) return;
    // The offset cancels the jump in note: from 60 to 64 it gets -4, so the pitch starts at 60 and
    // advanceGlide lets it rise. Adding to the old offset makes a move in mid-glide continue from
    // the pitch heard at that moment.
    if (glideMs.load(std::memory_order_relaxed) >= 1.0f && note >= 0)
        glideOffset += static_cast<float>(note - newNote);
    note = newNote;
    retune();
    pushMidiSources();
}

void GraphVoice::setPitchBend(float semitones) {
    bend = semitones;
    if (active && note >= 0) retune();
    pushMidiSources();
}

void GraphVoice::startKillFade() {
    killing = true;
    killLeft = killLen;
    killGain = 1.0f;
    // With 192 samples the gain runs from 1 down to 1/192 on the last sample, so ending the voice
    // after it leaves no audible step.
    killStep = 1.0f / static_cast<float>(killLen);
}

void GraphVoice::pushMidiSources() {
    if (isEngine) return;
    // An idle voice has note -1, which the graph is given as 0.
    graphA.setMidiSource("note", note < 0 ? 0.0 : note);
    graphA.setMidiSource("velocity", velocity);
    graphA.setMidiSource("gate", gate);
    graphA.setMidiSource("modWheel", modWheel);
    graphA.setMidiSource("pitchBend", bend);
    graphA.setMidiSource("aftertouch", aftertouch);
    if (!layerLoaded) return;
    layerB->setMidiSource("note", note < 0 ? 0.0 : note);
    layerB->setMidiSource("velocity", velocity);
    layerB->setMidiSource("gate", gate);
    layerB->setMidiSource("modWheel", modWheel);
    layerB->setMidiSource("pitchBend", bend);
    layerB->setMidiSource("aftertouch", aftertouch);
}

// Silences the voice at once without a fade. Unlike endVoice it leaves ended false, and it sets
// the engines up afresh so that nothing of the old note remains in them.
void GraphVoice::resetToIdle() {
    if (isEngine && prepared) {
        ts_synth_init(&synth, engineId, sampleRate);
        applyEngineParams();
        if (dualOn) ts_dual_init(&dual, engineId, sampleRate);
    }
    env.level = 0.0f;
    env.stage = 0;
    active = false;
    ended = killing = released = false;
    quietBlocks = 0;
    note = -1;
    gate = 0.0f;
}

// ---------------------------------------------------------------- rendering

void GraphVoice::endVoice() {
    active = false;
    // Tells the owner that the note finished by itself; startNote and resetToIdle clear it again.
    ended = true;
    killing = false;
    released = false;
    quietBlocks = 0;
    note = -1;
    gate = 0.0f;
}

void GraphVoice::endKillFade() {
    // The fade cuts the source off while it may still be sounding, so its state is reset before
    // the voice ends. The pair needs no parameters here because startNote passes them when arming
    // it.
    if (isEngine && dualOn) {
        ts_dual_init(&dual, engineId, sampleRate);
    } else if (isEngine) {
        ts_synth_init(&synth, engineId, sampleRate);
        applyEngineParams();
    } else {
        env.level = 0.0f;
        env.stage = 0;
    }
    endVoice();
}

// Gain of the next sample: tone gain, times the fade-out while killing, times
// the fade-in (0 on the first sample of a start). Sets lastSample on the final
// sample of the fade-out.
float GraphVoice::nextGain(bool& lastSample) {
    // The fades multiply, so a kill that begins during the fade-in goes on from the gain reached
    // so far.
    float g = toneGain;
    if (killing) {
        g *= killGain;
        killGain = std::max(0.0f, killGain - killStep);
        lastSample = killLeft <= 1;
        --killLeft;
    }
    if (attackLeft > 0) {
        // With attackLen 240 the factors run 0, 1/240 and so on up to 239/240; after that the fade
        // costs nothing.
        g *= 1.0f - static_cast<float>(attackLeft) / static_cast<float>(attackLen);
        --attackLeft;
    }
    return g;
}

// Adds left and right under the voice's gains to the buffer: per sample while
// a fade runs, then at the constant tone gain in one vectorised pass. True
// when the fade-out ended the voice within the span (nothing after it is added).
bool GraphVoice::mixWithFades(const AudioBlock& buffer, int start, const float* left, const float* right, int count) {
    int i = 0;
    for (; i < count && (killing || attackLeft > 0); ++i) {
        bool last = false;
        const float g = nextGain(last);
        addFrame(buffer, start + i, left[i] * g, right[i] * g);
        if (last) {
            endKillFade();
            return true;
        }
    }
    if (i < count) mixWithGain(buffer, start + i, left + i, right + i, count - i, toneGain);
    return false;
}

void GraphVoice::advanceGlide(int count) {
    // With no glide left the pitch isn't recomputed for the span.
    if (glideOffset == 0.0f) return;
    const float ms = glideMs.load(std::memory_order_relaxed);
    float g = 0.0f;
    if (ms >= 1.0f) {
        // Exponential approach with glideMs as its time constant: 48 samples at 48000 Hz with 10
        // ms multiply the offset by exp(-0.1), so -4 becomes about -3.62. The pitch moves once per
        // span, while the decay over a given time doesn't depend on how it is split.
        g = static_cast<float>(glideOffset * std::exp(-count / (ms * sampleRate * 0.001)));
        // An exponential never quite arrives, so below a thousandth of a semitone it snaps to 0
        // and the early return above takes over.
        if (std::fabs(g) < 0.001f) g = 0.0f;
    }
    glideOffset = g;
    // Called with the unchanged bend for its side effect: it retunes the sounding source with the
    // new offset.
    setPitchBend(bend);
}

// More than a query: when the engine has gone silent this also ends the voice. During a kill fade
// it answers true, because the fade has to run out and do the ending.
bool GraphVoice::engineSounds() {
    if (killing || ts_synth_active(&synth)) return true;
    endVoice();
    return false;
}

// First half of a split render for a single engine. After true, count mono samples of the engine
// must be placed in scratchA before mixEngineSpan adds them; false means there is nothing to
// render.
bool GraphVoice::beginEngineSpan(int count) {
    if (!prepared || !active || !isEngine || dualOn || count <= 0 || count > engineOutCapacity()) return false;
    advanceGlide(count);
    return engineSounds();
}

void GraphVoice::mixEngineSpan(const AudioBlock& buffer, int start, int count) {
    const float* y = scratchA.data();
    // A true result means the fade has already ended the voice, so the engine is not asked again.
    if (!mixWithFades(buffer, start, y, y, count)) engineSounds();
}

void GraphVoice::renderInto(const AudioBlock& buffer, int start, int count) {
    if (!prepared || !active || count <= 0) return;
    // The graph and the scratch buffer hold at most maxBlock samples: a longer
    // span is rendered in pieces rather than past the end of the scratch.
    if (!isEngine && count > maxBlock) {
        // A span of 700 with maxBlock 256 becomes 256, 256 and 188. If the voice ends in one
        // piece, the later ones return at the first check; a maxBlock of 0 skips the loop, which
        // could not advance.
        for (int done = 0; done < count && maxBlock > 0; done += maxBlock)
            renderInto(buffer, start + done, std::min(maxBlock, count - done));
        return;
    }
    if (!isEngine) {
        if (beginGraphSpan(count)) {
            renderGraph(start, count);
            finishGraphSpan(buffer, start, count);
        }
        return;
    }

    advanceGlide(count);

    if (isEngine && dualOn) {
        // Checked before rendering, so a silent pair adds nothing, and again after the loop, so
        // that a voice falling silent ends within this block.
        if (!killing && !ts_dual_active(&dual)) {
            endVoice();
            return;
        }
        for (int i = 0; i < count; ++i) {
            bool last = false;
            // Taken before the render call, but last is acted on only after the frame is added, so
            // the final sample of the fade is still heard.
            const float g = nextGain(last);
            float left = 0.0f, right = 0.0f;
            ts_dual_render1(&dual, &dualCfg, &left, &right);
            addStereoFrame(buffer, start + i, left * g, right * g);
            if (last) {
                endKillFade();
                return;
            }
        }
        if (!killing && !ts_dual_active(&dual)) endVoice();
        return;
    }

    if (!engineSounds()) return;
    // The engine renders spans of the block at once; the gains follow.
    constexpr int kSpan = 64;
    // The engine path uses this small local buffer instead of the scratch, which is why its spans
    // may be longer than maxBlock.
    float y[kSpan];
    for (int done = 0; done < count; done += kSpan) {
        const int m = std::min(kSpan, count - done);
        ts_synth_render(&synth, y, m);
        // Stop here on true: endKillFade has reset the engine, and further spans would come from
        // that fresh state.
        if (mixWithFades(buffer, start + done, y, y, m)) return;
    }
    engineSounds();
}

bool GraphVoice::beginGraphSpan(int count) {
    // A longer span would run past the halves of the scratch, so it is refused; renderInto splits
    // it beforehand.
    if (!prepared || !active || isEngine || count <= 0 || count > maxBlock) return false;
    advanceGlide(count);
    // Catches an envelope that finished between spans, as after a release with no release time.
    // After true the caller renders with renderGraph, or renderGraphs for two voices, then calls
    // finishGraphSpan.
    if (!graphA.graphHasOwnEnvelope && env.stage == 0) {
        endVoice();
        return false;
    }
    return true;
}

void GraphVoice::finishGraphSpan(const AudioBlock& buffer, int start, int count) {
    const bool ownEnvelope = graphA.graphHasOwnEnvelope;
    const float* srcL = scratchA.data();
    const float* srcR = scratchA.data() + maxBlock;
    if (ownEnvelope) {
        // Whether the span is quiet matters only once the note is released.
        const bool quiet = released && (buffer.numChannels < 1 || quietSpan(srcL, count)) &&
                           (buffer.numChannels < 2 || quietSpan(srcR, count));
        if (mixWithFades(buffer, start, srcL, srcR, count)) return;
        if (released) {
            // One loud span starts the count again, so a gap between echoes ends the note only if
            // it lasts the full 16 spans.
            quietBlocks = quiet ? quietBlocks + 1 : 0;
            if (quietBlocks >= kQuietSpansToEnd) endVoice();
        }
        return;
    }
    for (int i = 0; i < count; ++i) {
        bool last = false;
        // Both factors advance once per sample, which keeps fades and envelope in step with the
        // audio.
        const float g = nextGain(last) * env.step();
        addFrame(buffer, start + i, srcL[i] * g, srcR[i] * g);
        if (last) {
            endKillFade();
            return;
        }
        // The release reached zero on this sample, so the rest of the span is left out.
        if (env.stage == 0) {
            endVoice();
            return;
        }
    }
}

int GraphVoice::setSampleForOp(const char* opName, std::shared_ptr<const GraphRuntime::SampleBuf> sample) {
    if (isEngine) return 0;
    // The layer gets its copy of the pointer first, since the call below moves it away. The result
    // adds up what both graphs report.
    const int bound = layerLoaded ? layerB->setSampleForOp(opName, sample) : 0;
    return bound + graphA.setSampleForOp(opName, std::move(sample));
}

GraphRuntime::Span GraphVoice::graphSpan(int start) {
    // Output goes to the start of the scratch whatever the position in the block; the input
    // pointers do move on by start. They stay null when the graph takes no voice input or none was
    // supplied.
    GraphRuntime::Span span{nullptr, nullptr, scratchA.data(), scratchA.data() + maxBlock};
    if (graphA.voiceInput) {
        span.inL = inputL ? inputL + start : nullptr;
        span.inR = inputR ? inputR + start : nullptr;
    }
    return span;
}

void GraphVoice::renderGraph(int start, int count) {
    const GraphRuntime::Span span = graphSpan(start);
    graphA.process(span.inL, span.inR, span.outL, span.outR, count, nullptr, nullptr);
    if (layerSounding) mixLayerB(count);
}

void GraphVoice::renderGraphs(GraphVoice& a, GraphVoice& b, int start, int count) {
    // Both voices must have passed beginGraphSpan with this same count. Each graph writes to its
    // own voice's scratch, so finishGraphSpan can then be called for the two separately.
    GraphRuntime::processTogether(a.graphA, a.graphSpan(start), b.graphA, b.graphSpan(start), count);
    for (GraphVoice* voice : {&a, &b})
        if (voice->layerSounding) voice->mixLayerB(count);
}

}  // namespace tshost

// ---------------------------------------------------------------- dual block

namespace tshost {

namespace {

// An integer member truncated toward zero to 64 bits, kept as its low 32 bits.
int32_t int32Or(const json::Value* v, int32_t fallback) {
    const double x = json::numberOr(v, fallback);
    const int64_t wide = kelm::dsp::truncToInt(x, std::numeric_limits<int64_t>::min(),
                                               std::numeric_limits<int64_t>::max(), fallback);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(wide)));
}

}  // namespace

// Returns true only for an object that names a valid second engine. The defaults are written
// first, so on false cfg still holds a complete configuration.
bool GraphVoice::parseDualBlock(const json::Value* block, ts_dual_cfg& cfg) {
    ts_dual_cfg_defaults(&cfg);
    if (!block || !block->isObject()) return false;
    const int32_t engineB = int32Or(block->find("engineIdB"), -1);
    if (static_cast<uint32_t>(engineB) >= static_cast<uint32_t>(TS_ENG_COUNT)) return false;
    cfg.engineIdB = engineB;
    const json::Value& b = *block;
    cfg.mode = int32Or(b.find("mode"), 0);
    cfg.bal = json::numberOr(b.find("bal"), 0.5);
    cfg.xfW = json::numberOr(b.find("xfW"), 0.15);
    cfg.octA = int32Or(b.find("octA"), 0);
    cfg.octB = int32Or(b.find("octB"), 0);
    cfg.semiA = int32Or(b.find("semiA"), 0);
    cfg.semiB = int32Or(b.find("semiB"), 0);
    cfg.centA = json::numberOr(b.find("centA"), 0.0);
    cfg.centB = json::numberOr(b.find("centB"), 0.0);
    cfg.lvlA = json::numberOr(b.find("lvlA"), 1.0);
    cfg.lvlB = json::numberOr(b.find("lvlB"), 1.0);
    cfg.panA = json::numberOr(b.find("panA"), 0.0);
    cfg.panB = json::numberOr(b.find("panB"), 0.0);
    cfg.keyLoA = int32Or(b.find("keyLoA"), -128);
    cfg.keyHiA = int32Or(b.find("keyHiA"), 127);
    cfg.keyLoB = int32Or(b.find("keyLoB"), -128);
    cfg.keyHiB = int32Or(b.find("keyHiB"), 127);
    cfg.velLoA = json::numberOr(b.find("velLoA"), 0.0);
    cfg.velHiA = json::numberOr(b.find("velHiA"), 1.0);
    cfg.velLoB = json::numberOr(b.find("velLoB"), 0.0);
    cfg.velHiB = json::numberOr(b.find("velHiB"), 1.0);
    cfg.muteA = int32Or(b.find("muteA"), 0);
    cfg.muteB = int32Or(b.find("muteB"), 0);

    // NaN marks parameters of engine B that the document doesn't give, and paramsBSet records
    // whether at least one was given.
    std::fill(std::begin(cfg.paramsB), std::end(cfg.paramsB), std::numeric_limits<double>::quiet_NaN());
    cfg.paramsBSet = 0;
    if (const json::Value* given = b.find("paramsB"); given && given->isObject()) {
        for (int i = 0; i < TS_P_COUNT; ++i) {
            const json::Value* v = given->find(kEngineParamNames[i]);
            if (!v || v->isNull()) continue;
            cfg.paramsB[i] = json::numberOr(v, 0.0);
            cfg.paramsBSet = 1;
        }
    }
    if (const json::Value* routes = b.find("routes"); routes && routes->isArray()) {
        const auto& items = routes->elements();
        // Routes go by position: an entry that is not an object leaves its slot at the defaults
        // instead of moving later ones up, and entries beyond TS_DUAL_ROUTES are ignored.
        for (std::size_t j = 0; j < items.size() && j < static_cast<std::size_t>(TS_DUAL_ROUTES); ++j) {
            if (!items[j].isObject()) continue;
            ts_dual_route& r = cfg.routes[j];
            r.src = int32Or(items[j].find("src"), 0);
            r.dst = int32Or(items[j].find("dst"), 0);
            r.on = int32Or(items[j].find("on"), 0);
            r.depth = json::numberOr(items[j].find("depth"), 0.0);
            r.smooth = json::numberOr(items[j].find("smooth"), 15.0);
        }
    }
    return true;
}

void GraphVoice::takeDualConfig(const ts_dual_cfg& cfg) {
    dualCfg = cfg;
    // An engineIdB outside the range, such as -1, asks for the single engine.
    dualWanted = static_cast<uint32_t>(cfg.engineIdB) < static_cast<uint32_t>(TS_ENG_COUNT);
    if (active) {
        // A sounding voice keeps its present kind and only takes over the new settings; startNote
        // makes the switch with the next note.
        if (dualOn) ts_dual_regain(&dual, &dualCfg);
        return;
    }
    if (dualOn != dualWanted) {
        // An idle voice can switch at once. The pair is initialised only when it comes into use.
        dualOn = dualWanted;
        if (dualOn) ts_dual_init(&dual, engineId, sampleRate);
    }
}

}  // namespace tshost
