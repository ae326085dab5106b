// The effect's JUCE adapter: identity, buses and layouts, parameters, the
// block over the host's buffer (main input, sidechain channels), the saved
// state through the framework's calls, latency, and the window with its 25
// page functions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/effect/tshost_effect.h"
#include "support/fake_web_view.h"
#include "support/pcof_builder.h"

namespace {

using tshost::effect::TshostProcessor;
using Layout = juce::AudioProcessor::BusesLayout;
using namespace tstest::pcof;

// Every test prepares the processor for this block size and renders buffers of exactly this
// length, so kBlock - 1 is the last sample of a block.
constexpr int kBlock = 256;

// The order of the added buses is the processor's bus order: main input, then sidechain. A
// disabled set still takes its place in the list, so the sidechain stays at index 1 when it is
// off.
Layout layout(juce::AudioChannelSet in, juce::AudioChannelSet sidechain, juce::AudioChannelSet out) {
    Layout l;
    l.inputBuses.add(in);
    l.inputBuses.add(sidechain);
    l.outputBuses.add(out);
    return l;
}

// Buffer 0 is the input and buffer 1 the output. std::to_string writes six decimals, so -6.0 goes
// in as "-6.000000"; the state test relies on that spelling being a real number.
std::string gainGraph(double db) {
    return graph(2, node("g", "gain", in("in", src(0)), out("out", 1), R"({"gainDb":)" + std::to_string(db) + "}"),
                 src(1));
}

// The sidechain terminal straight to the output through a unity "gain".
std::string sidechainGraph() {
    // Buffer 0 takes the main input but no node reads it, so whatever comes out can only have come
    // from the sidechain in buffer 1. The node is given no gainDb and runs at the op's default.
    return R"({"buffers":[0,0,0],"nodes":[)" + node("g", "gain", in("in", src(1)), out("out", 2)) +
           R"(],"terminals":{"inputs":[{"bufferIdx":0}],"sidechains":[{"bufferIdx":1}],"outputs":[{"sources":[)" +
           src(2) + "]}]}}";
}

// Renders blocks of constant channel values; returns the last block's buffer.
juce::AudioBuffer<float> renderConstant(TshostProcessor& p, const std::vector<float>& channelValues, int blocks) {
    // One buffer serves both directions, as in JUCE: input channels lie in bus order and the
    // outputs overwrite the first ones. The caller must therefore pass at least as many values as
    // there are output channels.
    juce::AudioBuffer<float> buffer(static_cast<int>(channelValues.size()), kBlock);
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b) {
        // The inputs are written again for every block because processBlock leaves its output in
        // the same channels. Without this a -6 dB graph would be applied to its own result,
        // reaching -96 dB after 16 blocks.
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(ch), channelValues[static_cast<size_t>(ch)], kBlock);
        p.processBlock(buffer, midi);
    }
    // Only the last block survives, so callers look at the output after any fade-in has had the
    // earlier blocks to finish: 16 blocks are 4096 samples, about 85 ms at 48 kHz.
    return buffer;
}

TEST(EffectAdapter, IdentityTailProgramsAndNoMidi) {
    TshostProcessor p;
    EXPECT_EQ(p.getName(), "Tessaro Host");
    EXPECT_DOUBLE_EQ(p.getTailLengthSeconds(), 4.0);
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_EQ(p.getNumPrograms(), 1);
    EXPECT_EQ(p.getProgramName(0), "Default");
    EXPECT_TRUE(p.hasEditor());
}

// The sidechain exists from the start but is off, so its current layout would be empty; its
// default layout is what a host gets on enabling it.
TEST(EffectAdapter, InputSidechainAndOutputBuses) {
    TshostProcessor p;
    ASSERT_EQ(p.getBusCount(true), 2);
    ASSERT_EQ(p.getBusCount(false), 1);
    EXPECT_EQ(p.getBus(true, 0)->getName(), "Input");
    EXPECT_TRUE(p.getBus(true, 0)->isEnabled());
    EXPECT_EQ(p.getBus(true, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ(p.getBus(true, 1)->getName(), "Sidechain");
    EXPECT_FALSE(p.getBus(true, 1)->isEnabled());
    EXPECT_EQ(p.getBus(true, 1)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p.getBus(false, 0)->getCurrentLayout(), juce::AudioChannelSet::stereo());
}

TEST(EffectAdapter, LayoutsOfTheFrameworksChannelSets) {
    TshostProcessor p;
    const auto off = juce::AudioChannelSet::disabled();
    const auto mono = juce::AudioChannelSet::mono();
    const auto stereo = juce::AudioChannelSet::stereo();
    struct Case {
        Layout layout;
        bool accepted;
    };
    // The table fixes these rules: the main input is mono or stereo and cannot be off, mono may
    // widen to stereo but stereo may not fold to mono, and the sidechain may be off, mono or
    // stereo.
    const Case cases[] = {
        {layout(stereo, off, stereo), true},
        {layout(mono, off, mono), true},
        {layout(mono, off, stereo), true},
        {layout(stereo, off, mono), false},
        {layout(off, off, stereo), false},
        {layout(stereo, off, juce::AudioChannelSet::create5point1()), false},
        {layout(stereo, mono, stereo), true},
        {layout(stereo, stereo, stereo), true},
        {layout(stereo, juce::AudioChannelSet::createLCR(), stereo), false},
        // Two channels that are not the stereo pair.
        {layout(juce::AudioChannelSet::discreteChannels(2), off, stereo), false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(p.checkBusesLayoutSupported(cases[i].layout), cases[i].accepted) << "case " << i;
    // This layout has one input bus and no output bus, unlike the table's cases, which all match
    // the processor's two inputs and one output in number.
    Layout noOutput;
    noOutput.inputBuses.add(stereo);
    EXPECT_FALSE(p.checkBusesLayoutSupported(noOutput));
}

TEST(EffectAdapter, HasTheAutomationSlotsThenBypass) {
    TshostProcessor p;
    const auto& params = p.getParameters();
    // The slots are indexed from 0 but named from 1, so index 0 is "P1" and index 127 is "P128".
    // Bypass follows at index 128.
    ASSERT_EQ(params.size(), 129);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(params[i]->getName(16), "P" + juce::String(i + 1));
    EXPECT_EQ(p.getBypassParameter(), params[128]);
    EXPECT_EQ(params[128]->getName(16), "Bypass");
}

// A mono main input with the sidechain on: buffer channel 1 is the sidechain's
// first channel, and the graph's right input must not be it.
TEST(EffectAdapter, AMonoInputWithTheSidechainOnKeepsTheSidechainOut) {
    TshostProcessor p;
    // The layout is set before prepareToPlay, so the processor is prepared for the channels it
    // will be given.
    ASSERT_TRUE(p.setBusesLayout(layout(juce::AudioChannelSet::mono(), juce::AudioChannelSet::stereo(),
                                        juce::AudioChannelSet::stereo())));
    p.setRateAndBufferSizeDetails(48000.0, kBlock);
    p.prepareToPlay(48000.0, kBlock);
    ASSERT_TRUE(p.processor().loadPcofText(gainGraph(0.0)));
    // Channel 0 is the mono input and channels 1 and 2 are the sidechain. Taking channel 1 for the
    // right input would give 0.9 on the right instead of 0.25.
    const juce::AudioBuffer<float> out = renderConstant(p, {0.25f, 0.9f, 0.9f}, 16);
    EXPECT_FLOAT_EQ(out.getSample(0, kBlock - 1), 0.25f);
    EXPECT_FLOAT_EQ(out.getSample(1, kBlock - 1), 0.25f);
}

TEST(EffectAdapter, TheSidechainBusReachesTheGraph) {
    TshostProcessor p;
    const auto stereo = juce::AudioChannelSet::stereo();
    ASSERT_TRUE(p.setBusesLayout(layout(stereo, stereo, stereo)));
    p.setRateAndBufferSizeDetails(48000.0, kBlock);
    p.prepareToPlay(48000.0, kBlock);
    ASSERT_TRUE(p.processor().loadPcofText(sidechainGraph()));
    // Channels 0 and 1 are the main input, 2 and 3 the sidechain. The four values differ, so a
    // swapped side or a leak from the main input shows in the result.
    const juce::AudioBuffer<float> out = renderConstant(p, {0.1f, 0.2f, 0.5f, -0.5f}, 16);
    EXPECT_FLOAT_EQ(out.getSample(0, kBlock - 1), 0.5f);
    EXPECT_FLOAT_EQ(out.getSample(1, kBlock - 1), -0.5f);
}

TEST(EffectAdapter, StateTravelsThroughTheFrameworkCallsAndRebuilds) {
    TshostProcessor first;
    first.setRateAndBufferSizeDetails(48000.0, kBlock);
    first.prepareToPlay(48000.0, kBlock);
    juce::MemoryBlock state;
    first.getStateInformation(state);
    // The whole text is compared, so a change in key order, number format or defaults fails here.
    // With no graph loaded the document is null.
    EXPECT_EQ(state.toString(), R"({"v":1,"pcof":null,"ui":null,"params":[],"autoMap":null,"agOn":0,"agDb":0.0000})");
    ASSERT_TRUE(first.processor().loadPcofText(gainGraph(-6.0)));
    first.getStateInformation(state);

    TshostProcessor second;
    second.setRateAndBufferSizeDetails(48000.0, kBlock);
    second.prepareToPlay(48000.0, kBlock);
    second.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    // The restored document is kept as compact text, which the next save
    // writes; "-6.000000" stays a real.
    juce::MemoryBlock restored;
    second.getStateInformation(restored);
    EXPECT_TRUE(restored.toString().contains(R"("params":{"gainDb":-6.0})"));
    const juce::AudioBuffer<float> out = renderConstant(second, {1.0f, 1.0f}, 16);
    // -6 dB is 10^(-6/20) = 0.501187, which shows that the second processor rebuilt the graph from
    // the state and did not merely store its text.
    EXPECT_NEAR(out.getSample(0, kBlock - 1), 0.501187f, 1e-4f);
    second.setStateInformation(restored.getData(), static_cast<int>(restored.getSize()));
    juce::MemoryBlock again;
    second.getStateInformation(again);
    // Restoring and saving must reach a fixed point. The comparison is with the second processor's
    // own save, since the first restore may rewrite the document's text.
    EXPECT_EQ(again, restored);

    // Nothing, or a text cut short, changes nothing.
    second.setStateInformation(nullptr, 10);
    // Half of a valid save is unfinished JSON. The checks that follow show that the earlier state
    // stays whole.
    second.setStateInformation(state.getData(), static_cast<int>(state.getSize()) / 2);
    second.getStateInformation(again);
    EXPECT_EQ(again, restored);
}

TEST(EffectAdapter, AGraphsLatencyIsReportedToTheHost) {
    TshostProcessor p;
    p.setRateAndBufferSizeDetails(48000.0, kBlock);
    p.prepareToPlay(48000.0, kBlock);
    EXPECT_EQ(p.getLatencySamples(), 0);
    ASSERT_TRUE(p.processor().loadPcofText(
        graph(2, node("eq", "linearPhaseEQ", in("in", src(0)), out("out", 1)), src(1))));
    // No block is rendered between loading and this check, so the latency must already be reported
    // when loadPcofText returns.
    EXPECT_EQ(p.getLatencySamples(), 4599);
}

// A host move of a slot reaches the graph through the page's automation map.
TEST(EffectAdapter, AHostSlotMoveDrivesItsTarget) {
    TshostProcessor p;
    p.setRateAndBufferSizeDetails(48000.0, kBlock);
    p.prepareToPlay(48000.0, kBlock);
    ASSERT_TRUE(p.processor().loadPcofText(gainGraph(0.0)));
    // The slot's range 0 to 1 maps onto -20 to 0 dB. The graph's own gain is 0 dB, so a move that
    // never arrived would leave the output at 1.0.
    p.processor().setAutoMapJson(R"([{"slot":3,"targets":[{"node":"g","param":"gainDb","lo":-20,"hi":0}]}])");
    // Slot value 0 selects the low end, -20 dB, which is a factor of 10^(-20/20) = 0.1.
    p.autoParam(3).setValueNotifyingHost(0.0f);
    const juce::AudioBuffer<float> out = renderConstant(p, {1.0f, 1.0f}, 40);
    EXPECT_NEAR(out.getSample(0, kBlock - 1), 0.1f, 1e-4f);
}

// The framework leaves bypass to a plug-in with its own "bypass": the input
// passes, a mono input onto both outputs.
TEST(EffectAdapter, BypassPassesTheInput) {
    TshostProcessor p;
    p.setRateAndBufferSizeDetails(48000.0, kBlock);
    p.prepareToPlay(48000.0, kBlock);
    ASSERT_TRUE(p.processor().loadPcofText(gainGraph(-6.0)));
    p.getBypassParameter()->setValueNotifyingHost(1.0f);
    juce::AudioBuffer<float> out = renderConstant(p, {0.25f, -0.5f}, 16);
    // Exact equality, not a tolerance: bypass has to hand on the samples unchanged, while the -6
    // dB graph would give about 0.125 here.
    EXPECT_EQ(out.getSample(0, kBlock - 1), 0.25f);
    EXPECT_EQ(out.getSample(1, kBlock - 1), -0.5f);
    p.getBypassParameter()->setValueNotifyingHost(0.0f);
    out = renderConstant(p, {1.0f, 1.0f}, 16);  // the first graph's fade-in had not run
    EXPECT_NEAR(out.getSample(0, kBlock - 1), 0.501187f, 1e-4f);
}

// The editor refers to the processor, and members are destroyed in reverse order, so the editor
// has to stay declared after it. The view pointer does not own: it is good only while the view
// handed over by makeView lives.
struct EffectWindow {
    TshostProcessor processor;
    tstest::FakeWebView* view = nullptr;
    std::unique_ptr<tshost::TshostEditor> editor;

    EffectWindow() {
        tshost::TshostEditor::Setup setup;
        setup.makeView = [this](const std::string&, std::function<void()>) {
            auto v = std::make_unique<tstest::FakeWebView>();
            // The pointer is kept before ownership leaves with the return value, so tests can
            // inspect and call the view afterwards.
            view = v.get();
            return v;
        };
        editor = std::make_unique<tshost::TshostEditor>(processor, processor.editorPage(), setup);
    }
};

TEST(EffectAdapter, TheWindowBindsThe25FunctionsAndItsOwnSplash) {
    EffectWindow w;
    ASSERT_NE(w.view, nullptr);
    // The count is asserted, not just expected, because the lines below index up to 24 and would
    // read past a shorter list.
    ASSERT_EQ(w.view->boundNames.size(), 25u);
    EXPECT_EQ(w.view->boundNames[2], "__tshost_setAutoGain");
    EXPECT_EQ(w.view->boundNames[24], "__tshost_saveExport");
    ASSERT_EQ(w.view->pages.size(), 1u);
    EXPECT_NE(w.view->pages[0].find(">TESSARO HOST<"), std::string::npos);
    EXPECT_NE(w.view->pages[0].find("var url='http://127.0.0.1:5173/?tshost=1';"), std::string::npos);
    EXPECT_EQ(w.editor->getWidth(), 1280);
    EXPECT_EQ(w.editor->getHeight(), 800);
}

TEST(EffectAdapter, PageFunctionsReachTheProcessorAndTheHost) {
    EffectWindow w;
    w.processor.setRateAndBufferSizeDetails(48000.0, kBlock);
    w.processor.prepareToPlay(48000.0, kBlock);
    // The page passes its arguments as a JSON array of strings. Building it with dump() escapes
    // the quotes inside the graph's own JSON.
    EXPECT_EQ(w.view->call("__tshost_loadPcof", nlohmann::json::array({gainGraph(-6.0)}).dump()), "1");
    w.view->call("__tshost_setAutoGain", R"(["1"])");
    // No audio has been rendered since auto gain was switched on, so its correction is still 0 dB.
    EXPECT_EQ(w.view->call("__tshost_getAutoGain"), R"({"on":1,"db":0.000})");
    w.view->call("__tshost_autoWrite", R"(["5","0.25"])");
    EXPECT_FLOAT_EQ(w.processor.autoParam(5).currentValue(), 0.25f);
    // An argument missing from the call is answered with "!args".
    EXPECT_EQ(w.view->call("__tshost_saveExport", R"(["only-a-name"])"), "!args");
}

}  // namespace
