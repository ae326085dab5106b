// The loaded sample: the page's chunked upload, its hand-over to the audio
// thread and the grain nodes, and the description the page draws.

#include <cmath>

#include "plugin/processor/instrument_processor.h"

namespace tshost {

namespace {

constexpr const char* kGrainOp = "grainEngine";

// A rate the loop can step by: finite and positive.
bool usableSampleRate(double hz) { return std::isfinite(hz) && hz > 0.0; }

}  // namespace

void InstrumentProcessor::sampleBegin() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    sampleStaging.clear();
    stagingOverflow = false;
}

void InstrumentProcessor::sampleChunk(std::string_view text) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (stagingOverflow) return;
    if (text.size() > kMaxSampleTextBytes - sampleStaging.size()) {
        // Dropped now rather than held: the upload can only fail.
        stagingOverflow = true;
        std::string().swap(sampleStaging);
        return;
    }
    sampleStaging.append(text);
}

bool InstrumentProcessor::sampleEnd(const std::string& name, int frames, int channels, double rate) {
    SampleDescription upload;
    {
        const std::lock_guard<std::mutex> hold(buildMutex);
        const bool usable = frames > 0 && (channels == 1 || channels == 2) && usableSampleRate(rate) &&
                            !sampleStaging.empty() && !stagingOverflow;
        stagingOverflow = false;
        if (!usable) {
            std::string().swap(sampleStaging);
            return false;
        }
        upload = SampleDescription{name, std::move(sampleStaging), frames, channels, rate};
        sampleStaging.clear();
    }
    // Decoded outside the lock: a long sample takes a while, and the page's
    // other requests and the timer need not wait for it.
    std::shared_ptr<const GraphRuntime::SampleBuf> decoded = decodeSample(upload);
    if (!decoded) return false;
    const std::lock_guard<std::mutex> hold(buildMutex);
    sampleDescription = std::move(upload);
    replaceSampleLocked(std::move(decoded));
    return true;
}

void InstrumentProcessor::sampleClear() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    sampleDescription = SampleDescription{};
    std::string().swap(sampleStaging);
    stagingOverflow = false;
    replaceSampleLocked(nullptr);
}

std::string InstrumentProcessor::sampleInfoJson() const {
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (!currentSample || sampleDescription.frames <= 0) return "null";
    return sampleInfoText(*currentSample, sampleDescription);
}

std::shared_ptr<const GraphRuntime::SampleBuf> InstrumentProcessor::decodeSample(const SampleDescription& d) const {
    if (d.pcm.empty() || d.frames <= 0 || d.channels < 1) return nullptr;
    Pcm16Reader reader(d);
    if (!host.decodeBase64(d.pcm, reader)) return nullptr;
    return reader.finish();
}

void InstrumentProcessor::replaceSampleLocked(std::shared_ptr<const GraphRuntime::SampleBuf> sample) {
    std::shared_ptr<const GraphRuntime::SampleBuf> replaced = std::move(currentSample);
    currentSample = std::move(sample);
    audioSample.store(currentSample.get(), std::memory_order_release);
    // A block that read the old pointer may still be looping it: it is kept
    // until the block count has passed this moment.
    if (replaced)
        replacedSamples.push_back({std::move(replaced), blockCounter.load(std::memory_order_acquire)});
    if (engine) engine->setSampleForOp(kGrainOp, currentSample);
}

void InstrumentProcessor::collectReplacedSamplesLocked() {
    const uint64_t blocks = blockCounter.load(std::memory_order_acquire);
    std::erase_if(replacedSamples, [blocks](const ReplacedSample& r) { return blocks > r.blocksAtReplace; });
    if (!engine) return;
    for (auto& voice : engine->rack.voices)
        if (!voice->isEngine) voice->graphA.collectRetiredSamples();
    if (engine->fx) engine->fx->collectRetiredSamples();
}

}  // namespace tshost
