/*
 * Reads and writes the user's library and session exports, and passes web addresses on to the
 * browser. Both kinds of file take the same path: the folder is made, line ends become CR LF, and
 * replaceWithText() swaps the finished file in. They differ in how failure shows: libraryPut()
 * only logs it, while saveExport() answers with a text starting with "!". Export names first pass
 * through exportFileName(), whereas the library's name is fixed.
 */
#include "plugin/processor/user_files.h"

#include <fstream>
#include <iterator>
#include <random>
#include <system_error>
#include <vector>

#include "webview/diag_log.h"

namespace tshost {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSubfolder = "Tessaro";

// Replaces the file whole: the text goes into a hidden file beside it, which
// is then moved over the old one, so a failed write never leaves half a file.
bool replaceWithText(const fs::path& file, const std::string& text) {
    // The random number keeps two writers of the same file, such as two plug-in instances, from
    // sharing a temporary file.
    std::random_device seed;
    std::string hidden = ".";
    hidden += file.filename().string();
    hidden += '.';
    hidden += std::to_string(seed());
    hidden += ".tmp";
    // It must lie in the target's own folder: a rename cannot move a file to another file system.
    const fs::path temp = file.parent_path() / hidden;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a full disk may show only now; the stream is tested after
        // this for that reason.
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temp, ignored);
            return false;
        }
    }
    std::error_code error;
    fs::rename(temp, file, error);
    if (!error) return true;
    std::error_code ignored;
    fs::remove(temp, ignored);
    return false;
}

// The folder, made when missing; false when it cannot be (also when a file is in the way).
bool ensureFolder(const fs::path& folder) {
    std::error_code error;
    // The return value is no use here, being false also when the folder already exists, so the
    // folder itself is checked next.
    fs::create_directories(folder, error);
    return fs::is_directory(folder, error);
}

fs::path libraryFile(const UserPlaces& places) { return places.appDataFolder() / kSubfolder / kLibraryFileName; }

// Where each UTF-8 character starts (a stray continuation byte counts as one).
std::vector<size_t> characterStarts(const std::string& text) {
    // For "aé", the bytes 61 C3 A9, this gives 0 and 1, so a cut at any start leaves whole
    // characters.
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 || starts.empty()) starts.push_back(i);
    return starts;
}

bool endsWithJson(const std::string& name) {
    constexpr std::string_view kExt = ".json";
    if (name.size() < kExt.size()) return false;
    for (size_t i = 0; i < kExt.size(); ++i) {
        const char c = name[name.size() - kExt.size() + i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kExt[i]) return false;
    }
    return true;
}

}  // namespace

// "a\nb\r\n" becomes "a\r\nb\r\n", and converting that again changes nothing, so text read back
// from the library can be saved as it is.
std::string withCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

std::string libraryGet(const UserPlaces& places) {
    const fs::path file = libraryFile(places);
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return {};
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void libraryPut(const UserPlaces& places, const std::string& text) {
    const fs::path file = libraryFile(places);
    // The result can be ignored: without the folder the write below fails and is logged there.
    ensureFolder(file.parent_path());
    if (!replaceWithText(file, withCrLf(text)))
        kelm::webview::DiagLog::globalLog(kelm::webview::DiagLevel::WARN,
                                          "library file not written: " + file.string());
}

// Dropping both slashes keeps the name a single path component. Lengths are counted in characters,
// not bytes.
std::string legalFileName(const std::string& name) {
    static constexpr std::string_view kIllegal = "\"#@,;:<>*^|?\\/";
    std::string kept;
    for (char c : name)
        if (c != '\0' && kIllegal.find(c) == std::string_view::npos) kept += c;

    const std::vector<size_t> starts = characterStarts(kept);
    const size_t length = starts.size();
    if (length <= kMaxFileNameChars) return kept;
    // An extension that starts within the last 12 characters is kept whole.
    size_t lastDot = length;
    for (size_t i = length; i-- > 0;)
        if (kept[starts[i]] == '.') {
            lastDot = i;
            break;
        }
    // With 140 characters and the last dot at 135, the extension is 5 long, so the first 123
    // characters and those 5 make 128. The extension is always shorter than 12 here, so the
    // subtraction below cannot wrap.
    if (lastDot < length && lastDot > (length > 12 ? length - 12 : 0)) {
        const size_t extension = length - lastDot;
        return kept.substr(0, starts[kMaxFileNameChars - extension]) + kept.substr(starts[lastDot]);
    }
    return kept.substr(0, starts[kMaxFileNameChars]);
}

std::string exportFileName(const std::string& name) {
    std::string legal = legalFileName(name);
    if (legal.empty()) legal = kDefaultExportName;
    if (!endsWithJson(legal)) legal += ".json";
    return legal;
}

// An earlier export of the same name is replaced without asking.
std::string saveExport(const UserPlaces& places, const std::string& name, const std::string& content) {
    const fs::path folder = places.documentsFolder() / kSubfolder;
    if (!ensureFolder(folder)) return "!mkdir";
    const fs::path file = folder / exportFileName(name);
    // The whole content, zero bytes included: an export is never cut short.
    if (!replaceWithText(file, withCrLf(content))) return "!write";
    return file.string();
}

void openExternal(UserPlaces& places, const std::string& address) {
    if (address.rfind("https://", 0) == 0) places.openInBrowser(address);
}

}  // namespace tshost
