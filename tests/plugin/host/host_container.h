#pragma once
// The host's container around the plug-in's state text, as JUCE's VST3
// hosting writes it and hands it back (what a saved project holds).

#include <string>

#include <juce_audio_processors/juce_audio_processors.h>

namespace tstest {

inline juce::MemoryBlock hostState(const std::string& pluginState) {
    juce::XmlElement xml("VST3PluginState");
    const juce::MemoryBlock bytes(pluginState.data(), pluginState.size());
    xml.createNewChildElement("IComponent")->addTextElement(bytes.toBase64Encoding());
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(xml, block);
    return block;
}

}  // namespace tstest
