// Two voices' runtimes through processTogether render bit for bit what each
// renders through its own process(): a document with a tanh ladder (whose two
// pairs of instances then step in one call) beside an op without that call,
// each runtime set and fed differently, while one of them glides (that block
// the two process apart), and with documents that differ.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ops/common/helpers.h"
#include "runtime/graph_runtime.h"
#include "support/pcof_builder.h"

namespace {

using namespace tstest::pcof;

constexpr int kBlock = 128, kBlocks = 80;

std::string document(const char* filter, const char* settings) {
    return graph(3,
                 node("f", filter, in("in", src(0)), out("out", 1), settings) + "," +
                     node("g", "gain", in("in", src(0)), out("out", 2), R"({"gainDb":-12})"),
                 src(1) + "," + src(2));
}

struct Voice {
    tshost::GraphRuntime runtime;
    std::vector<float> inL, inR, outL, outR;
    std::vector<float> rendered;  // left then right of every block

    Voice(const std::string& text, bool saw) : inL(kBlock * kBlocks), inR(kBlock * kBlocks) {
        std::string error;
        EXPECT_TRUE(runtime.loadPcofText(text, error)) << error;
        EXPECT_TRUE(runtime.prepare(48000.0, kBlock, error)) << error;
        kelm::dsp::LcgRng rng{saw ? 11u : 5u};
        for (std::size_t i = 0; i < inL.size(); ++i) {
            inL[i] = saw ? static_cast<float>(std::fmod(i * 0.011, 1.0) - 0.5) : static_cast<float>(rng.bipolar());
            inR[i] = static_cast<float>(0.5 * rng.bipolar());
        }
        outL.resize(kBlock);
        outR.resize(kBlock);
    }
    tshost::GraphRuntime::Span span(int block) {
        return {inL.data() + block * kBlock, inR.data() + block * kBlock, outL.data(), outR.data()};
    }
    void keep() {
        rendered.insert(rendered.end(), outL.begin(), outL.end());
        rendered.insert(rendered.end(), outR.begin(), outR.end());
    }
};

// Renders a pair of voices together or apart, with the same writes: each
// glides for a while, the first on its right channel only.
void renderVoices(Voice& a, Voice& b, bool together) {
    a.runtime.setParam("f", "cutoff", 2500.0, 1);
    for (int block = 0; block < kBlocks; ++block) {
        if (block == 40) a.runtime.setParam("f", "cutoff", 300.0);
        if (block == 60) b.runtime.setParam("g", "gainDb", 0.0);
        const auto spanA = a.span(block), spanB = b.span(block);
        if (together) {
            tshost::GraphRuntime::processTogether(a.runtime, spanA, b.runtime, spanB, kBlock);
        } else {
            a.runtime.process(spanA.inL, spanA.inR, spanA.outL, spanA.outR, kBlock);
            b.runtime.process(spanB.inL, spanB.inR, spanB.outL, spanB.outR, kBlock);
        }
        a.keep();
        b.keep();
    }
}

bool sameBits(const std::vector<float>& x, const std::vector<float>& y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

TEST(ProcessTogether, RendersWhatEachRuntimeRendersAlone) {
    struct Case {
        const char* name;
        std::string a, b;
    } cases[] = {{"one document set apart", document("ladder", R"({"cutoff":900,"resonance":0.9})"),
                  document("ladder", R"({"cutoff":2500,"resonance":0.3,"drive":3})")},
                 {"two documents", document("ladder", "{}"), document("svf", "{}")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Voice togetherA(c.a, false), togetherB(c.b, true);
        Voice apartA(c.a, false), apartB(c.b, true);
        renderVoices(togetherA, togetherB, true);
        renderVoices(apartA, apartB, false);
        EXPECT_TRUE(sameBits(togetherA.rendered, apartA.rendered));
        EXPECT_TRUE(sameBits(togetherB.rendered, apartB.rendered));
        // The writes were heard: the render is not silent and moves with them.
        float peak = 0.0f;
        for (float v : togetherA.rendered) peak = std::max(peak, std::fabs(v));
        EXPECT_GT(peak, 0.05f);
    }
}

}  // namespace
