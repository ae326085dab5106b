#pragma once
// Both plug-ins' saved host state, read by one rule. The bytes must be UTF-8
// JSON with an object at the top, or nothing is restored; of equal member
// names the first counts and bytes after the object are ignored. Then every
// member stands on its own: one of the wrong kind, and a "params" item that
// is no entry, is skipped (read as if absent) and named in the log, and the
// rest is restored. Null reads as absent and is no fault; members nobody
// reads ("v", ones a later version adds) are ignored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/processor/host_state.h"
#include "plugin/processor/host_state_json.h"
#include "plugin/processor/loaded_sample.h"
#include "plugin/processor/node_overlay.h"
#include "runtime/json.h"

namespace tshost {

class SavedState {
public:
    // Parses the bytes and reads the members both plug-ins save; false (and
    // nothing read) when they are not a JSON object.
    bool read(std::string_view bytes);

    // The members both plug-ins save.
    std::string pcof;                    // the document's compact text; empty when absent
    std::string ui;                      // the page's state, an object or array; empty when absent
    NodeOverlay overlay;                 // the "params" entries
    std::optional<std::string> autoMap;  // only an array replaces the automation map
    SampleDescription sample;            // "sample..." members but the text; a negative rate reads as absent
    std::string_view samplePcm;          // "samplePcm", in the bytes read (which must outlive it)
    HostParamValues hostParams;

    // A plug-in's own members, by the same rule: the value when it is of the
    // kind, else the fallback (null for an object).
    const json::Value* object(const char* name);
    int integer(const char* name, int fallback);
    double number(const char* name, double fallback);

    // One log line naming the skipped parts in reading order ("params",
    // "params[2]", "agOn"); nothing when none was.
    void logSkipped() const;

private:
    // The member, or null when absent or null.
    json::Value* present(const char* name);
    // The member's compact text when it is of the kind; nothing otherwise.
    std::optional<std::string> compact(const char* name, state::Kind kind);
    // A string member's text, taken out of the tree; empty otherwise.
    std::string takeText(const char* name);
    // A string member's text where the tree holds it; empty otherwise.
    std::string_view viewText(const char* name);
    void readOverlay();

    json::Value root;
    std::vector<std::string> skipped_;
};

}  // namespace tshost
