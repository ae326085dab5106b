#pragma once
// Serves the page's files from one folder: the request path is cut at "?" or
// "#", refused when it holds "..", and mapped below the folder; extension-less
// routes are answered with index.html.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelm::webview {

struct Resource {
    std::vector<uint8_t> data;
    std::string mimeType;
};

// The whole file as bytes; empty optional when it cannot be opened.
std::optional<std::vector<uint8_t>> readFileBytes(const std::string& path);

// MIME type by the text after the path's last ".", in any letter case.
std::string mimeTypeForPath(const std::string& path);

// Longest request path served; longer ones are not found.
constexpr size_t kMaxAssetPathBytes = 4096;

std::optional<Resource> serveAsset(const std::string& assetRoot, std::string path);

}  // namespace kelm::webview
