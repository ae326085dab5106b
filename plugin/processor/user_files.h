#pragma once
// The page's files outside the plug-in: the user's library file, session
// exports, and web addresses opened in the browser. The logic (names, line
// ends, answers) lives here; where the folders are and how the browser opens
// come from a `UserPlaces` that the plug-in implements with the framework.

#include <filesystem>
#include <string>

namespace tshost {

class UserPlaces {
public:
    virtual ~UserPlaces() = default;
    // The user's application-data folder (its "Tessaro" subfolder holds the library).
    virtual std::filesystem::path appDataFolder() const = 0;
    // The user's documents folder (its "Tessaro" subfolder holds the exports).
    virtual std::filesystem::path documentsFolder() const = 0;
    virtual void openInBrowser(const std::string& address) = 0;
};

constexpr const char* kLibraryFileName = "tsLibrary.json";
constexpr const char* kDefaultExportName = "tessaro-session.json";
constexpr size_t kMaxFileNameChars = 128;

// The library file's whole text; empty when it is not a regular file.
std::string libraryGet(const UserPlaces& places);
// Replaces the library file with the text (CR LF line ends). A failure is
// not reported to the page; it goes to the diagnostic log.
void libraryPut(const UserPlaces& places, const std::string& text);
// Writes the content as an export file: answers its full path, or "!mkdir"
// when the folder cannot be made, "!write" when the text cannot be written whole.
std::string saveExport(const UserPlaces& places, const std::string& name, const std::string& content);
// Opens the address only when it starts with exactly "https://".
void openExternal(UserPlaces& places, const std::string& address);

// The name without the characters file names may not hold, cut to 128
// characters (keeping an extension of up to 12 characters).
std::string legalFileName(const std::string& name);
// The legal name, "tessaro-session.json" when empty, with ".json" added
// unless it ends so in any letter case.
std::string exportFileName(const std::string& name);
// Every line end as CR LF: a lone LF gains its CR, an existing CR LF stays.
std::string withCrLf(const std::string& text);

}  // namespace tshost
