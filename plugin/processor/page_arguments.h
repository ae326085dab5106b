#pragma once
// How the page functions read their argument texts. Unreadable numbers read
// as 0; so do non-finite ones, which would otherwise reach parameters, the
// overlay and saved state.

#include <string>
#include <vector>

namespace tshost {

using PageArgs = std::vector<std::string>;

// Leading white space, an optional sign, decimal digits up to the first other
// character; saturates to the int range; 0 when the text does not start so.
int readInt(const std::string& text);
// A decimal number with optional fraction and exponent at the start of the text; 0 when none or not finite.
double readNumber(const std::string& text);
// An integer that is not 0 ("true" and "false" both read as 0).
bool readFlag(const std::string& text);
// The text cut at every ","; the first `maxCount` non-empty pieces read as integers.
std::vector<int> readList(const std::string& text, size_t maxCount = 4);

// The argument at `index` read one way, or `fallback` when there are fewer arguments.
inline int argInt(const PageArgs& args, size_t index, int fallback = 0) {
    return index < args.size() ? readInt(args[index]) : fallback;
}
inline double argNumber(const PageArgs& args, size_t index, double fallback = 0.0) {
    return index < args.size() ? readNumber(args[index]) : fallback;
}

}  // namespace tshost
