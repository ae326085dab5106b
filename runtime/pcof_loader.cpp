// Reading a compiled graph document (PCOF) into the runtime's document members.
// The document is read into a temporary first and moved in only when the whole
// load succeeds, so a refused document leaves the runtime as it was.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "ops/common/helpers.h"
#include "runtime/graph_runtime.h"
#include "runtime/json.h"
#include "runtime/json_read.h"
#include "runtime/node_params.h"

namespace tshost {

namespace {

using json::Value;

// A document whose shape does not fit; caught inside this unit only.
struct Malformed {
    // Not owned: the text must outlive the throw, as a string literal does, because loadPcofText
    // reads it after the readers' frames are gone.
    const char* message;
};

// An explicit null counts as absent, so the readers below need one test for both. The result
// points into the parsed document and is valid only as long as that is.
const Value* member(const Value& object, const char* name) {
    const Value* v = object.find(name);
    return (v && !v->isNull()) ? v : nullptr;
}

// A value of another type reads as empty text and does not refuse the document; the callers then
// skip the entry, use a default or keep the empty text.
std::string readText(const Value* v) { return (v && v->isString()) ? v->asString() : std::string(); }

// Leading integer of a text (blanks and sign allowed, trailing text ignored).
bool leadingInteger(const std::string& text, long long& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // strtoll clamps a number past its range to the limit: a positive one too large has all ones
    // in its low 32 bits, which low32 turns into -1, the unusable index.
    long long parsed = std::strtoll(begin, &end, 10);
    if (end == begin) return false;
    out = parsed;
    return true;
}

// Keeps the low 32 bits of an integer, as a signed buffer index.
int low32(long long v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(v))); }

// An unreadable index does not refuse the document: it becomes -1 and keeps its place in its list.
// The text "12abc" gives 12, "abc" gives -1, and "4294967298" gives 2, the low word of 2^32 + 2.
int readIndex(const Value* v) {
    if (!v) return -1;
    switch (v->type()) {
        case Value::Type::String: {
            long long parsed;
            return leadingInteger(v->asString(), parsed) ? low32(parsed) : -1;
        }
        // Integers beyond 64 bits have no meaningful low word: unusable index.
        case Value::Type::Number: return low32(kelm::dsp::truncOr(v->asNumber(), -1));
        case Value::Type::Bool: return v->asBool() ? 1 : 0;
        default: return -1;
    }
}

// A list: absent or null is empty, an array gives its elements, an object its
// member values; anything else does not fit.
std::vector<const Value*> readList(const Value* v) {
    // Pointers into the parsed document, none of them null, so the list must not outlive the root
    // value.
    std::vector<const Value*> items;
    if (!v) return items;
    if (v->isArray()) {
        for (const auto& e : v->elements()) items.push_back(&e);
    } else if (v->isObject()) {
        // The keys are dropped: an object with members "a" and "b" reads as a list of their two
        // values.
        for (const auto& m : v->members()) items.push_back(&m.second);
    } else {
        throw Malformed{"Invalid type"};
    }
    return items;
}

// Takes an element of readList, so the pointer itself is not null. A JSON null inside a list is
// refused here, whereas a null member passes for absent.
const Value& requireObject(const Value* v) {
    if (!v->isObject()) throw Malformed{"This type is not an object"};
    return *v;
}

// Everything a document defines, read apart from the runtime.
struct Document {
    std::vector<GraphRuntime::PNode> nodes;
    int numBuffers = 0;
    std::vector<int> inputTerminals;
    std::vector<int> sidechainTerminals;
    // One inner list of source buffer indices per output terminal; an inner list may be empty, the
    // outer one may not.
    std::vector<std::vector<int>> outputTerminals;
    std::string label;
    bool isInstrument = false;
    bool graphHasOwnEnvelope = false;
    bool voiceInput = false;
    std::vector<GraphRuntime::PitchTarget> pitchTargets;
    std::vector<std::string> triggerNodeIds;
    std::vector<std::string> releaseNodeIds;
    std::vector<GraphRuntime::MidiSrc> midiSources;
    std::vector<std::unique_ptr<GraphRuntime::MeterTap>> meterTaps;
};

// Elements that are empty or not text are skipped, but a value that is no list at all refuses the
// document through readList.
std::vector<std::string> readIdList(const Value* v) {
    std::vector<std::string> ids;
    for (const Value* e : readList(v)) {
        std::string id = readText(e);
        if (!id.empty()) ids.push_back(std::move(id));
    }
    return ids;
}

// Being called is what marks the document as an instrument, so an empty "instrument" object is
// enough. Incomplete entries are dropped one by one; an entry that is not an object refuses the
// document.
void readInstrument(const Value& instrument, Document& doc) {
    doc.isInstrument = true;
    doc.graphHasOwnEnvelope = json::flagOr(member(instrument, "graphHasOwnEnvelope"), false);
    for (const Value* e : readList(member(instrument, "pitchNodes"))) {
        const Value& entry = requireObject(e);
        GraphRuntime::PitchTarget target;
        target.nodeId = readText(member(entry, "nodeId"));
        target.pitchParam = readText(member(entry, "pitchParam"));
        if (target.pitchParam.empty()) target.pitchParam = "freq";
        if (!target.nodeId.empty()) doc.pitchTargets.push_back(std::move(target));
    }
    doc.triggerNodeIds = readIdList(member(instrument, "triggerNodes"));
    doc.releaseNodeIds = readIdList(member(instrument, "releaseNodes"));
    for (const Value* e : readList(member(instrument, "midiSources"))) {
        const Value& entry = requireObject(e);
        GraphRuntime::MidiSrc src;
        src.nodeId = readText(member(entry, "nodeId"));
        src.source = readText(member(entry, "source"));
        if (!src.nodeId.empty() && !src.source.empty()) doc.midiSources.push_back(std::move(src));
    }
}

// Counts entries without reading them. A lone scalar counts as one whatever its value: "buffers":
// 8 gives 1, an array of eight entries gives 8.
int elementCount(const Value* v) {
    if (!v) return 0;
    if (v->isArray()) return static_cast<int>(v->elements().size());
    if (v->isObject()) return static_cast<int>(v->members().size());
    return 1;
}

GraphRuntime::PNode readNode(const Value& node) {
    GraphRuntime::PNode out;
    out.id = readText(member(node, "id"));
    out.op = readText(member(node, "op"));
    for (const Value* e : readList(member(node, "inputs"))) {
        const Value& in = requireObject(e);
        GraphRuntime::PIn port;
        port.port = readText(member(in, "port"));
        for (const Value* s : readList(member(in, "sources")))
            port.sources.push_back(readIndex(member(requireObject(s), "bufferIdx")));
        out.inputs.push_back(std::move(port));
    }
    for (const Value* e : readList(member(node, "outputs"))) {
        const Value& o = requireObject(e);
        GraphRuntime::POut port;
        port.port = readText(member(o, "port"));
        // A missing index is stored as -1 and the port is kept, so the later outputs do not move
        // up a place.
        port.bufferIdx = readIndex(member(o, "bufferIdx"));
        out.outputs.push_back(std::move(port));
    }
    const char* error = nullptr;
    // One bad parameter refuses the whole document; the reason set by readNodeParams becomes the
    // message that loadPcofText reports.
    if (!readNodeParams(node, out.params, error)) throw Malformed{error};
    return out;
}

// Of nodes that share an id the first in document order wins. The pointer goes into doc.nodes, so
// no node may be added while it is in use.
const GraphRuntime::PNode* firstNodeWithId(const Document& doc, const std::string& id) {
    for (const auto& node : doc.nodes)
        if (node.id == id) return &node;
    return nullptr;
}

// Resolves names to buffer indices against what doc already holds, so the nodes and input
// terminals must have been read. Returns null, and the tap is left out, when it has no key or no
// usable buffer.
std::unique_ptr<GraphRuntime::MeterTap> readMeterTap(const Value& entry, const Document& doc) {
    auto tap = std::make_unique<GraphRuntime::MeterTap>();
    tap->key = readText(member(entry, "key"));
    if (tap->key.empty()) return nullptr;

    if (readText(member(entry, "terminal")) == "in") {
        if (!doc.inputTerminals.empty()) tap->bufferIdx = doc.inputTerminals.front();
    } else if (const auto* node = firstNodeWithId(doc, readText(member(entry, "node")))) {
        if (!node->outputs.empty()) {
            // The first output is the default, and it stays when the named port matches no output
            // of the node.
            tap->bufferIdx = node->outputs.front().bufferIdx;
            std::string port = readText(member(entry, "port"));
            if (!port.empty()) {
                for (const auto& out : node->outputs) {
                    if (out.port == port) {
                        tap->bufferIdx = out.bufferIdx;
                        break;
                    }
                }
            }
        }
    }
    for (const Value* e : readList(member(entry, "grNodes"))) {
        const Value& gr = requireObject(e);
        std::string port = readText(member(gr, "port"));
        if (port.empty()) port = "gr";
        if (const auto* node = firstNodeWithId(doc, readText(member(gr, "node")))) {
            // Unlike the tap's own port, a port not found here has no fallback: the entry adds no
            // buffer.
            for (const auto& out : node->outputs) {
                if (out.port == port) {
                    tap->grBuffers.push_back(out.bufferIdx);
                    break;
                }
            }
        }
    }
    if (tap->bufferIdx < 0) return nullptr;
    return tap;
}

// Reads the body of a shape-checked document; throws Malformed.
bool readDocument(const Value& root, Document& doc, std::string& error) {
    doc.label = readText(member(root, "label"));
    // An "instrument" that is not an object is ignored, and the document loads as a plain graph.
    if (const Value* instrument = member(root, "instrument"); instrument && instrument->isObject())
        readInstrument(*instrument, doc);
    doc.numBuffers = elementCount(member(root, "buffers"));
    for (const Value* e : readList(member(root, "nodes"))) doc.nodes.push_back(readNode(requireObject(e)));
    doc.voiceInput = json::flagOr(member(root, "voiceInput"), false);

    // Dereferenced without a test: loadPcofText has already checked that "terminals" is present
    // and an object.
    const Value& terminals = *member(root, "terminals");
    for (const Value* e : readList(member(terminals, "inputs")))
        doc.inputTerminals.push_back(readIndex(member(requireObject(e), "bufferIdx")));
    for (const Value* e : readList(member(terminals, "sidechains")))
        doc.sidechainTerminals.push_back(readIndex(member(requireObject(e), "bufferIdx")));
    for (const Value* e : readList(member(terminals, "outputs"))) {
        std::vector<int> sources;
        for (const Value* s : readList(member(requireObject(e), "sources")))
            sources.push_back(readIndex(member(requireObject(s), "bufferIdx")));
        doc.outputTerminals.push_back(std::move(sources));
    }
    // Returned and not thrown, so this message goes out without the "malformed PCOF" prefix.
    if (doc.outputTerminals.empty()) {
        error = "PCOF has no output terminal";
        return false;
    }
    // Last, because readMeterTap looks up the nodes and input terminals read above.
    for (const Value* e : readList(member(root, "meterTaps")))
        if (auto tap = readMeterTap(requireObject(e), doc)) doc.meterTaps.push_back(std::move(tap));
    return true;
}

}  // namespace

// Works in three steps: checks on the root's shape, readDocument into a local Document, then the
// hand-over. Each failure sets error and returns before the hand-over begins.
bool GraphRuntime::loadPcofText(const std::string& text, std::string& error) {
    Value root;
    std::string parseError;
    if (!json::parse(text, root, parseError)) {
        error = "JSON parse: " + parseError;
        return false;
    }
    if (!root.isObject()) {
        error = "PCOF root is not a JSON object";
        return false;
    }
    // Tested before the terminals, so that a raw graph gets the message that names its problem and
    // not the general one below.
    if (member(root, "wires")) {
        error = "input is a RAW GRAPH (has 'wires'), not a compiled PCOF \u2014 run buildPCOF first";
        return false;
    }
    const Value* terminals = member(root, "terminals");
    if (!terminals || !terminals->isObject() || !member(root, "nodes")) {
        error = "not a compiled PCOF (terminals/nodes missing or wrong shape \u2014 needs buildPCOF)";
        return false;
    }

    Document doc;
    // Only Malformed is turned into an error text. Another exception, such as a failed allocation,
    // passes to the caller, with the members still untouched at this point.
    try {
        if (!readDocument(root, doc, error)) return false;
    } catch (const Malformed& m) {
        error = std::string("malformed PCOF: ") + m.message;
        return false;
    }

    // The prepared instances belong to the previous document; they go now so
    // that nothing runs the new document's taps against the old buffer pool.
    releaseInstances();
    // From here on there is no way to refuse: every member is replaced, also by an empty list or
    // false, so nothing of the previous document stays mixed in with the new one.
    nodes = std::move(doc.nodes);
    numBuffers = doc.numBuffers;
    inputTerminals = std::move(doc.inputTerminals);
    sidechainTerminals = std::move(doc.sidechainTerminals);
    outputTerminals = std::move(doc.outputTerminals);
    label = std::move(doc.label);
    isInstrument = doc.isInstrument;
    graphHasOwnEnvelope = doc.graphHasOwnEnvelope;
    voiceInput = doc.voiceInput;
    pitchTargets = std::move(doc.pitchTargets);
    triggerNodeIds = std::move(doc.triggerNodeIds);
    releaseNodeIds = std::move(doc.releaseNodeIds);
    midiSources = std::move(doc.midiSources);
    meterTaps = std::move(doc.meterTaps);
    return true;
}

bool GraphRuntime::loadPcofFile(const std::string& path, std::string& error) {
    // Binary mode hands the bytes to the parser as they are, without line-end translation.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return loadPcofText(text, error);
}

}  // namespace tshost
