#pragma once
// The plug-in's own VST3 component behind JUCE's hosted instance.

#include <juce_audio_processors/juce_audio_processors.h>
#include <pluginterfaces/vst/ivstcomponent.h>

namespace tstest {

inline Steinberg::Vst::IComponent* componentOf(juce::AudioPluginInstance& p) {
    struct Visitor : juce::ExtensionsVisitor {
        Steinberg::Vst::IComponent* component = nullptr;
        void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
    } visitor;
    p.getExtensions(visitor);
    return visitor.component;
}

}  // namespace tstest
