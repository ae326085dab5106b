// Shared samples bound to sample-playing ops, their decimated levels, the list
// of replaced samples and the op telemetry read-out. Everything here runs on
// the message thread (or in prepare); nothing is freed on the audio thread.

#include <algorithm>
#include <array>
#include <cmath>

#include "ops/common/helpers.h"
#include "runtime/fresh_pages.h"
#include "runtime/graph_runtime.h"

namespace tshost {

namespace {

constexpr int kHalfbandTaps = 23;
constexpr int kHalfbandCentre = 11;
constexpr int64_t kMinFramesForLevels = 8;
// While more than this many replaced samples wait, the oldest that no block can
// have read are freed regardless of the block count.
constexpr std::size_t kRetiredCap = 16;

using HalfbandTaps = std::array<double, kHalfbandTaps>;

// Hamming-windowed half-band sinc, normalised to unity gain at DC.
HalfbandTaps halfbandTaps() {
    HalfbandTaps h{};
    double sum = 0.0;
    for (int k = 0; k < kHalfbandTaps; ++k) {
        const int m = k - kHalfbandCentre;
        const double sinc = m == 0 ? 0.5 : std::sin(m * kelm::dsp::kPi / 2.0) / (m * kelm::dsp::kPi);
        h[k] = sinc * (0.54 - 0.46 * std::cos(kelm::dsp::kTwoPi * k / (kHalfbandTaps - 1)));
        sum += h[k];
    }
    for (double& tap : h) tap /= sum;
    return h;
}

// Outputs [first, end), whose taps all lie inside the sample: summed a block
// of outputs at a time, tap by tap, which vectorises; each output still adds
// its taps in the same order as one summed alone, so the result is the same.
[[gnu::always_inline]] inline void sumInside(const HalfbandTaps& h, const float* in, float* out, int64_t first,
                                             int64_t end) {
    constexpr int64_t kOutputsPerBlock = 256;
    for (int64_t j0 = first; j0 < end; j0 += kOutputsPerBlock) {
        const int64_t n = std::min(kOutputsPerBlock, end - j0);
        std::array<double, kOutputsPerBlock> acc{};
        for (int k = 0; k < kHalfbandTaps; ++k) {
            const double tap = h[k];
            const float* x = in + 2 * j0 + k - kHalfbandCentre;
            for (int64_t i = 0; i < n; ++i) acc[i] += tap * x[2 * i];
        }
        for (int64_t i = 0; i < n; ++i) out[j0 + i] = static_cast<float>(acc[i]);
    }
}

using SumInside = void (*)(const HalfbandTaps&, const float*, float*, int64_t, int64_t);
void sumInsidePlain(const HalfbandTaps& h, const float* in, float* out, int64_t first, int64_t end) {
    sumInside(h, in, out, first, end);
}
// AVX2 widens the lanes to four; no fused multiply-add, so the bits stay those of the plain build.
[[gnu::target("avx2")]] void sumInsideAvx2(const HalfbandTaps& h, const float* in, float* out, int64_t first,
                                           int64_t end) {
    sumInside(h, in, out, first, end);
}
// Chosen once at start-up.
const SumInside kHalfbandSumInside = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? sumInsideAvx2 : sumInsidePlain;
}();

}  // namespace

void tsHalfband(const float* in, int64_t frames, std::vector<float>& out) {
    assignFreshZeros(out, static_cast<std::size_t>(std::max<int64_t>(frames, 0) / 2));
    if (frames < 2 || !in) return;
    const auto h = halfbandTaps();
    const auto count = static_cast<int64_t>(out.size());
    const auto wrapped = [&](int64_t j) {
        double acc = 0.0;
        for (int k = 0; k < kHalfbandTaps; ++k)
            acc += h[k] * in[kelm::dsp::positiveMod(2 * j + k - kHalfbandCentre, frames)];
        return static_cast<float>(acc);
    };
    // Outputs whose taps all lie inside the sample need no wrap.
    const int64_t firstInside = std::min<int64_t>((kHalfbandCentre + 1) / 2, count);
    const int64_t endInside = std::clamp<int64_t>((frames - kHalfbandTaps + kHalfbandCentre) / 2 + 1, firstInside, count);
    for (int64_t j = 0; j < firstInside; ++j) out[j] = wrapped(j);
    kHalfbandSumInside(h, in, out.data(), firstInside, endInside);
    for (int64_t j = endInside; j < count; ++j) out[j] = wrapped(j);
}

void GraphRuntime::SampleBuf::finalizeMips() {
    level1Left.clear();
    level1Right.clear();
    level2Left.clear();
    level2Right.clear();
    level1Frames = level2Frames = 0;
    if (frames < kMinFramesForLevels || left.empty()) return;
    // Never read past the data that is actually there.
    int64_t usable = std::min<int64_t>(frames, static_cast<int64_t>(left.size()));
    if (stereo) usable = std::min<int64_t>(usable, static_cast<int64_t>(right.size()));
    tsHalfband(left.data(), usable, level1Left);
    level1Frames = static_cast<int64_t>(level1Left.size());
    if (stereo) tsHalfband(right.data(), usable, level1Right);
    tsHalfband(level1Left.data(), level1Frames, level2Left);
    level2Frames = static_cast<int64_t>(level2Left.size());
    if (stereo) tsHalfband(level1Right.data(), level1Frames, level2Right);
}

int GraphRuntime::bindToInstances(const std::string& opKey, const SampleBuf* sample) {
    const float* left = nullptr;
    const float* right = nullptr;
    int64_t frames = 0;
    bool levels = false;
    if (sample) {
        // A frame count beyond the stored data is cut to the data.
        frames = std::min<int64_t>(sample->frames, static_cast<int64_t>(sample->left.size()));
        if (sample->stereo) frames = std::min<int64_t>(frames, static_cast<int64_t>(sample->right.size()));
        if (frames >= 1) {
            left = sample->left.data();
            right = sample->stereo ? sample->right.data() : nullptr;
        }
        levels = sample->level1Frames > 0 && sample->level2Frames > 0;
    }
    int bound = 0;
    for (auto& node : prepared) {
        if (node.op != opKey) continue;
        for (int slot = 0; slot < node.instanceCount; ++slot) {
            void* op = node.instances[slot];
            node.info->k_setSample(op, left, right, frames);
            if (levels) {
                const bool stereo = sample->stereo;
                node.info->k_setSampleMip(op, 1, sample->level1Left.data(),
                                          stereo ? sample->level1Right.data() : nullptr, sample->level1Frames);
                node.info->k_setSampleMip(op, 2, sample->level2Left.data(),
                                          stereo ? sample->level2Right.data() : nullptr, sample->level2Frames);
            }
        }
        ++bound;
    }
    return bound;
}

int GraphRuntime::setSampleForOp(const char* opKey, std::shared_ptr<const SampleBuf> sample) {
    if (!opKey) return 0;
    // Taken before the ops can see the sample: if no rendering call is under way
    // now and none begins until the sample is replaced, no block ever read it.
    BindStamp stamp;
    stamp.started = blockCount.load(std::memory_order_acquire);
    stamp.finished = blocksFinished_.load(std::memory_order_acquire);

    std::size_t index = 0;
    while (index < boundSamples.size() && boundSamples[index].first != opKey) ++index;
    std::shared_ptr<const SampleBuf> replaced;
    BindStamp replacedStamp;
    if (index == boundSamples.size()) {
        boundSamples.emplace_back(opKey, sample);
        boundStamps_.push_back(stamp);
    } else {
        if (boundSamples[index].second && boundSamples[index].second != sample) {
            replaced = std::move(boundSamples[index].second);
            replacedStamp = boundStamps_[index];
        }
        boundSamples[index].second = sample;
        boundStamps_[index] = stamp;
    }

    const int bound = ready ? bindToInstances(boundSamples[index].first, sample.get()) : 0;

    // The replaced sample is retired only once its successor is bound, so the
    // count recorded is one that no block still using it can have begun after.
    if (replaced) {
        const int64_t now = blockCount.load(std::memory_order_acquire);
        const bool neverRendered =
            !ready || (replacedStamp.started == replacedStamp.finished && replacedStamp.started == now);
        retired.push_back({std::move(replaced), now, neverRendered});
    }
    return bound;
}

std::shared_ptr<const GraphRuntime::SampleBuf> GraphRuntime::boundSample(const char* opKey) const {
    if (!opKey) return {};
    for (const auto& [key, sample] : boundSamples)
        if (key == opKey) return sample;
    return {};
}

void GraphRuntime::collectRetiredSamples() {
    const int64_t now = blockCount.load(std::memory_order_acquire);
    std::size_t waiting = retired.size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < retired.size(); ++i) {
        Retired& entry = retired[i];
        // Two calls begun since the replacement: the one that may have been
        // running then has finished, and every later one starts on the successor.
        const bool outlived = entry.blockCount + 1 < now;
        if (outlived || (waiting > kRetiredCap && entry.neverRendered)) {
            entry.sample.reset();
            --waiting;
        } else {
            if (kept != i) retired[kept] = std::move(entry);
            ++kept;
        }
    }
    retired.resize(kept);
}

int GraphRuntime::readTelemetryForOp(const char* opKey, float* dst, int n) {
    if (n <= 0 || !dst || !opKey || !ready) return 0;
    for (auto& node : prepared) {
        if (node.op != opKey) continue;
        for (int slot = 0; slot < node.instanceCount; ++slot)
            if (int count = node.info->k_telemetry(node.instances[slot], dst, n); count > 0) return count;
    }
    return 0;
}

void GraphRuntime::rebindSamples() {
    const BindStamp stamp{blockCount.load(std::memory_order_acquire), blocksFinished_.load(std::memory_order_acquire)};
    for (std::size_t i = 0; i < boundSamples.size(); ++i) {
        boundStamps_[i] = stamp;
        if (boundSamples[i].second) bindToInstances(boundSamples[i].first, boundSamples[i].second.get());
    }
}

}  // namespace tshost
