// One thread renders while another moves parameters: thousands of new (node,
// parameter, channel) triples whose ramps the message thread appends, the
// table growing while the audio thread walks it and appends ramps of its own
// (host automation) in the room made for it, one parameter on every channel
// and on each one in turn, ramp targets that glide, pitch and MIDI-source
// writes. Run under ThreadSanitizer in CI; the rendered level must stay
// finite and end on the last values set, and every triple has one ramp.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "runtime/audio_thread.h"
#include "support/mock_ops.h"
#include "support/pcof_builder.h"

namespace {

using namespace tstest::pcof;

TEST(RuntimeParamsStress, AnotherThreadMovesParametersWhileTheAudioThreadRenders) {
    tstest::MockRuntime rt;
    std::string error;
    const std::string doc =
        graph(4,
              node("c", "mockConst", "", out("out", 1)) + "," +
                  node("g", "mockGain", in("in", src(1)), out("out", 2), R"({"gain":1})") + "," +
                  node("s", "mockStereo", in("in", src(2)), out("out", 3)),
              src(3), R"(,"instrument":{"pitchNodes":[{"nodeId":"c"}],"midiSources":[{"nodeId":"c","source":"note"}]})");
    ASSERT_TRUE(rt.loadPcofText(doc, error)) << error;
    ASSERT_TRUE(rt.prepare(48000.0, 256, error)) << error;

    constexpr int kAudioTargets = 300;
    constexpr int kExtras = 5000;
    rt.reserveRamps(kAudioTargets);
    std::atomic<bool> done{false};
    std::atomic<bool> nonFinite{false};
    std::thread audio([&] {
        std::vector<float> l(256), r(256);
        for (int b = 0; b < 4000; ++b) {
            rt.process(nullptr, nullptr, l.data(), r.data(), 200 + b % 57);
            // The audio thread sets parameters too (host automation).
            const tshost::AudioThreadScope automation;
            rt.setParam("s", "offset", 0.0, b % 2);
            rt.setParam("c", std::string("host").append(std::to_string(b % kAudioTargets)).c_str(), 1.0);
            for (float x : l)
                if (!std::isfinite(x)) nonFinite = true;
        }
        done = true;
    });
    int i = 0;
    while (!done) {
        rt.setParam("g", "gain", 0.5 + 0.25 * (i % 3), i % 3 - 1);
        rt.setParam("c", std::string("extra").append(std::to_string(i % kExtras)).c_str(), 1.0);
        rt.setNoteFreq(0.25);
        rt.setMidiSource("note", 0.5);
        ++i;
    }
    audio.join();
    EXPECT_FALSE(nonFinite);
    // "gain" on every channel (the document's) and on each, "offset" on each,
    // every extra name and every host target. (A host target's first write
    // that met the append lock taken played at once and asked for a new
    // engine; its later writes took the ramp.)
    EXPECT_EQ(rt.rampCount(), 3 + 2 + std::min(i, kExtras) + kAudioTargets);

    // Settle on known values and check they are heard. "c" takes both the
    // note frequency and the "note" MIDI source, whose writes reaching one
    // block apply in a fixed order, not in the order made: both are settled.
    // The loop may have filled the write queue after the audio thread's last
    // block; a full queue drops the write and asks for a new engine, which
    // this runtime alone does not build. One block empties it first.
    std::vector<float> l(256), r(256);
    rt.process(nullptr, nullptr, l.data(), r.data(), 256);
    rt.setParam("g", "gain", 2.0);
    rt.setNoteFreq(0.25);
    rt.setMidiSource("note", 0.25);
    for (int b = 0; b < 100; ++b) rt.process(nullptr, nullptr, l.data(), r.data(), 256);
    EXPECT_FLOAT_EQ(l[255], 0.5f);
    EXPECT_FLOAT_EQ(r[255], 0.5f);
}

}  // namespace
