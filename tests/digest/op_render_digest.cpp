// Prints a digest of what every op renders, one line per case, so that two
// builds of the library (GCC and clang, or two optimisation levels) can be
// compared on one machine: the same lines mean the same bits. A digest is
// taken on one machine only, never stored: FFTW and libm pick code by the
// processor they run on.
//
// Each op plays on a stereo node as the runtime calls it (a per-channel op's
// two instances in one pair call where it has one) at 44.1, 48 and 96 kHz, at
// its defaults and with every parameter the move spans list at its low and at
// its high end and every selector it declares at its first and at its last
// choice (a parameter that sizes memory keeps its default), fed noise, a saw or a click, each input
// and channel its own signal, in blocks of 37 and then 256 samples. An op that
// renders two voices' pairs in one call (k_callQuad) is digested through that
// call as well, its four instances fed apart.
//
//   op_render_digest [op key ...]     (no key: every op)

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "long/op_move_spans.h"
#include "ops/common/helpers.h"
#include "support/op_driver.h"

namespace {

using tstest::OpDriver;

constexpr double kRates[] = {44100.0, 48000.0, 96000.0};
constexpr int kFrames = 4000;
constexpr int kFirstBlock = 37, kBlock = 256;

enum class Setting { Defaults, Low, High };
enum class Input { Noise, Saw, Click };

const char* nameOf(Setting s) {
    switch (s) {
        case Setting::Defaults: return "defaults";
        case Setting::Low: return "low";
        case Setting::High: return "high";
    }
    return "";
}

const char* nameOf(Input i) {
    switch (i) {
        case Input::Noise: return "noise";
        case Input::Saw: return "saw";
        case Input::Click: return "click";
    }
    return "";
}

// Signal `index` of a case: every input pointer gets one of its own.
std::vector<float> signal(Input input, int index, double rate) {
    std::vector<float> x(kFrames, 0.0f);
    kelm::dsp::LcgRng rng{static_cast<uint32_t>(7 + index)};
    const double hz = 110.0 * (1 + index);
    for (int t = 0; t < kFrames; ++t) {
        float& v = x[static_cast<std::size_t>(t)];
        switch (input) {
            case Input::Noise: v = static_cast<float>(0.5 * rng.bipolar()); break;
            case Input::Saw: {
                const double cycles = hz * t / rate;
                v = static_cast<float>(cycles - std::floor(cycles) - 0.5);
                break;
            }
            case Input::Click: v = t == 100 + 13 * index ? 1.0f : 0.0f; break;
        }
    }
    return x;
}

// FNV-1a over the bits of every sample.
struct Digest {
    uint64_t value = 1469598103934665603ull;
    void add(const std::vector<float>& samples) {
        for (float s : samples) {
            uint32_t bits;
            std::memcpy(&bits, &s, sizeof bits);
            for (int b = 0; b < 4; ++b) {
                value ^= (bits >> (8 * b)) & 0xffu;
                value *= 1099511628211ull;
            }
        }
    }
};

// The values a setting gives the op's parameters.
std::vector<std::pair<std::string, double>> valuesOf(const std::string& key, const tshost::OpInfo& info,
                                                     Setting setting, double rate) {
    std::vector<std::pair<std::string, double>> values;
    if (setting == Setting::Defaults) return values;
    const auto end = [&](const std::vector<double>& ends) { return setting == Setting::Low ? ends.front() : ends.back(); };
    for (const tstest::MoveSpan& span : tstest::paramSpans())
        if (span.op == key && !info.sizesMemory(span.name.c_str())) values.emplace_back(span.name, end(span.valuesAt(rate)));
    // A family of selectors ("g#") is left at its defaults, and so is a size.
    for (const tshost::SelectorParam& selector : info.selectorParams)
        if (selector.name[std::strlen(selector.name) - 1] != '#' && !info.sizesMemory(selector.name))
            values.emplace_back(selector.name, selector.choice(setting == Setting::Low ? 0 : selector.count() - 1));
    return values;
}

// Every output of the stereo node, one case.
std::vector<std::vector<float>> renderNode(const std::string& key, double rate, Setting setting, Input input) {
    OpDriver op(key, rate, 2);
    for (const auto& [name, value] : valuesOf(key, op.info(), setting, rate)) op.setParam(name.c_str(), value);
    op.reset();
    std::vector<std::vector<float>> signals;
    std::vector<const float*> in;
    for (int i = 0; i < op.inputCount(); ++i) {
        signals.push_back(signal(input, i, rate));
        in.push_back(signals.back().data());
    }
    std::vector<std::vector<float>> outputs;
    for (int start = 0; start < kFrames;) {
        const int n = std::min(start == 0 ? kFirstBlock : kBlock, kFrames - start);
        std::vector<const float*> blockIn;
        for (const float* p : in) blockIn.push_back(p + start);
        const std::vector<std::vector<float>> block = op.renderAll(n, blockIn, n);
        outputs.resize(block.size());
        for (std::size_t o = 0; o < block.size(); ++o) outputs[o].insert(outputs[o].end(), block[o].begin(), block[o].end());
        start += n;
    }
    return outputs;
}

// Two voices' pairs of one node through one k_callQuad per block.
std::vector<std::vector<float>> renderQuad(const std::string& key, const tshost::OpInfo& info, double rate,
                                           Setting setting, Input input) {
    constexpr int kInstances = 4;
    void* instances[kInstances];
    for (void*& instance : instances) {
        instance = info.k_create(rate);
        for (const auto& [name, value] : valuesOf(key, info, setting, rate))
            info.k_setParam(instance, name.c_str(), value);
        info.k_reset(instance);
    }
    const std::size_t ins = info.inPorts.size(), outs = info.outPorts.size();
    std::vector<std::vector<float>> signals, outputs(kInstances * outs, std::vector<float>(kFrames));
    for (std::size_t i = 0; i < kInstances * ins; ++i) signals.push_back(signal(input, static_cast<int>(i), rate));
    for (int start = 0; start < kFrames;) {
        const int n = std::min(start == 0 ? kFirstBlock : kBlock, kFrames - start);
        std::vector<const float*> in;
        std::vector<float*> out;
        for (auto& s : signals) in.push_back(s.data() + start);
        for (auto& o : outputs) out.push_back(o.data() + start);
        info.k_callQuad(instances, in.data(), out.data(), n);
        start += n;
    }
    for (void* instance : instances) info.k_destroy(instance);
    return outputs;
}

void print(const std::string& key, const char* call, double rate, Setting setting, Input input,
           const std::vector<std::vector<float>>& outputs) {
    Digest digest;
    for (const auto& o : outputs) digest.add(o);
    std::printf("%s %s %d %s %s %016llx\n", key.c_str(), call, static_cast<int>(rate), nameOf(setting),
                nameOf(input), static_cast<unsigned long long>(digest.value));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> keys;
    for (int i = 1; i < argc; ++i) keys.emplace_back(argv[i]);
    if (keys.empty())
        for (const auto& [key, info] : tstest::opLibrary().ops) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    for (const std::string& key : keys) {
        const tshost::OpInfo* info = tstest::opLibrary().find(key);
        if (info == nullptr) {
            std::fprintf(stderr, "op not registered: %s\n", key.c_str());
            return 1;
        }
        for (double rate : kRates)
            for (Setting setting : {Setting::Defaults, Setting::Low, Setting::High})
                for (Input input : {Input::Noise, Input::Saw, Input::Click}) {
                    print(key, "node", rate, setting, input, renderNode(key, rate, setting, input));
                    if (info->k_callQuad) print(key, "quad", rate, setting, input, renderQuad(key, *info, rate, setting, input));
                }
    }
    return 0;
}
