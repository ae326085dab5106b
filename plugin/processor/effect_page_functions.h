#pragma once
// The 25 functions the effect's page calls, in their binding order: the
// handlers both builds share plus the automatic-gain switch and its answer.

#include <array>

#include "plugin/processor/effect_processor.h"
#include "plugin/processor/page_binding.h"
#include "webview/web_view.h"

namespace tshost {

using EffectPageFunction = PageFunctionOf<EffectProcessor>;
constexpr int kNumEffectPageFunctions = 25;
const std::array<EffectPageFunction, kNumEffectPageFunctions>& effectPageFunctions();

void bindEffectPageFunctions(kelm::webview::IWebView& view, EffectProcessor& proc);

}  // namespace tshost
