/*
 * Turns a request path into file bytes and a MIME type. serveAsset cuts and checks the path, reads
 * through readFileBytes, and asks mimeTypeForPath about the path it finally read, which may be the
 * index page. A refused path or a failed lookup gives an empty optional. Nothing is cached, so
 * each request reads the disk anew.
 */
#include "webview/asset_handler.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

namespace kelm::webview {

std::optional<std::vector<uint8_t>> readFileBytes(const std::string& path) {
    std::error_code error;
    // Turns away folders too, and this overload reports a failed lookup as false instead of
    // throwing. An empty file passes and gives an empty vector, not an empty optional.
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::string mimeTypeForPath(const std::string& path) {
    static constexpr std::pair<const char*, const char*> kTypes[] = {
        {"js", "text/javascript"},   {"mjs", "text/javascript"},   {"html", "text/html"},
        {"htm", "text/html"},        {"css", "text/css"},          {"json", "application/json"},
        {"map", "application/json"}, {"wasm", "application/wasm"}, {"svg", "image/svg+xml"},
        {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},        {"webp", "image/webp"},       {"ico", "image/x-icon"},
        {"ttf", "font/ttf"},         {"woff", "font/woff"},        {"woff2", "font/woff2"},
        {"wav", "audio/wav"},        {"mp3", "audio/mpeg"},        {"txt", "text/plain"},
    };
    // "/LOGO.PNG" ends up as "png"; "/a.b/c" gives "b/c", which matches no entry and falls through
    // to the default type.
    const size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [known, type] : kTypes)
        if (ext == known) return type;
    return "application/octet-stream";
}

std::optional<Resource> serveAsset(const std::string& assetRoot, std::string path) {
    if (assetRoot.empty()) return std::nullopt;
    path = path.substr(0, path.find_first_of("?#"));
    // ".." anywhere, and bytes no file name holds, would reach outside the root.
    if (path.size() > kMaxAssetPathBytes || path.find("..") != std::string::npos ||
        path.find('\0') != std::string::npos)
        return std::nullopt;
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') path.insert(path.begin(), '/');

    std::optional<std::vector<uint8_t>> bytes = readFileBytes(assetRoot + path);
    if (!bytes) {
        // A dot marks a request for a file: "/missing.js" is not found, while "/settings/audio"
        // gets the index page and, because path is reassigned, text/html.
        if (path.find('.') != std::string::npos) return std::nullopt;
        path = "/index.html";
        bytes = readFileBytes(assetRoot + path);
        if (!bytes) return std::nullopt;
    }
    return Resource{std::move(*bytes), mimeTypeForPath(path)};
}

}  // namespace kelm::webview
