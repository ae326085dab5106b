// GoogleTest entry for the plug-in tests: JUCE's message manager must exist
// before a processor (a timer owner) is constructed.
#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

int main(int argc, char** argv) {
    const juce::ScopedJuceInitialiser_GUI juce;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
