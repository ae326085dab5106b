/*
 * Turns the page's argument texts into ints, doubles, flags and lists without ever throwing on bad
 * text. readFlag and readList both go through readInt, so they share its saturation.
 */
#include "plugin/processor/page_arguments.h"

#include <climits>
#include <cmath>
#include <cstdlib>

namespace tshost {

int readInt(const std::string& text) {
    // strtoll reads exactly atoi's syntax and saturates instead of overflowing.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // Compared while still long long, because narrowing first would lose the overflow:
    // "3000000000" gives INT_MAX.
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

double readNumber(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    return std::isfinite(value) ? value : 0.0;
}

bool readFlag(const std::string& text) { return readInt(text) != 0; }

std::vector<int> readList(const std::string& text, size_t maxCount) {
    std::vector<int> numbers;
    size_t start = 0;
    while (numbers.size() < maxCount && start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) numbers.push_back(readInt(text.substr(start, end - start)));
        // Steps past the comma; at the last piece this passes text.size() and ends the loop.
        start = end + 1;
    }
    return numbers;
}

}  // namespace tshost
