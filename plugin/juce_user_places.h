#pragma once
// The user's folders and browser as the framework finds them (on Linux the
// XDG locations), for the page's library, exports and web addresses.

#include <juce_core/juce_core.h>

#include "plugin/processor/user_files.h"

namespace tshost {

class JuceUserPlaces : public UserPlaces {
public:
    std::filesystem::path appDataFolder() const override {
        return folder(juce::File::userApplicationDataDirectory);
    }
    std::filesystem::path documentsFolder() const override { return folder(juce::File::userDocumentsDirectory); }
    void openInBrowser(const std::string& address) override {
        juce::URL(juce::String::fromUTF8(address.c_str())).launchInDefaultBrowser();
    }

private:
    static std::filesystem::path folder(juce::File::SpecialLocationType type) {
        return juce::File::getSpecialLocation(type).getFullPathName().toStdString();
    }
};

}  // namespace tshost
