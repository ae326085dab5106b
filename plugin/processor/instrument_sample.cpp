// The loaded sample: the page's chunked upload, its hand-over to the audio
// thread and the grain nodes, and the description the page draws.

#include "plugin/processor/instrument_processor.h"

namespace tshost {

namespace {

constexpr const char* kGrainOp = "grainEngine";

}  // namespace

void InstrumentProcessor::sampleBegin() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    upload.begin();
}

void InstrumentProcessor::sampleChunk(std::string_view text) {
    const std::lock_guard<std::mutex> hold(buildMutex);
    upload.chunk(text);
}

bool InstrumentProcessor::sampleEnd(const std::string& name, int frames, int channels, double rate) {
    std::optional<SampleDescription> uploaded;
    {
        const std::lock_guard<std::mutex> hold(buildMutex);
        uploaded = upload.end(name, frames, channels, rate);
    }
    if (!uploaded) return false;
    // Decoded outside the lock: a long sample takes a while, and the page's
    // other requests and the timer need not wait for it.
    std::shared_ptr<const GraphRuntime::SampleBuf> decoded = decodeSample(*uploaded, host);
    if (!decoded) return false;
    const std::lock_guard<std::mutex> hold(buildMutex);
    sampleDescription = std::move(*uploaded);
    replaceSampleLocked(std::move(decoded));
    return true;
}

void InstrumentProcessor::sampleClear() {
    const std::lock_guard<std::mutex> hold(buildMutex);
    sampleDescription = SampleDescription{};
    upload.clear();
    replaceSampleLocked(nullptr);
}

std::string InstrumentProcessor::sampleInfoJson() const {
    const std::lock_guard<std::mutex> hold(buildMutex);
    if (!currentSample || sampleDescription.frames <= 0) return "null";
    return sampleInfoText(*currentSample, sampleDescription);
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
