// Passes a four-lane value by value. Built for a machine without AVX, such a
// value crosses a call under another convention than in code built with AVX,
// so the compiler must warn of it (-Wpsabi): a build with warnings as errors,
// as CI builds, then refuses it.
#include "ops/common/double_pair.h"

[[gnu::noinline]] kelm::dsp::DoubleQuad twice(kelm::dsp::DoubleQuad x) { return x + x; }

kelm::dsp::DoubleQuad fourTimes(const kelm::dsp::DoubleQuad& x) { return twice(twice(x)); }
