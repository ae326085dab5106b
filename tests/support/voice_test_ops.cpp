/*
 * Registers the voice tests' sound sources and pastes together JSON documents that use them. An op
 * name in a document has to match one registered here. Arguments go in unescaped and unparsed, so
 * callers pass text that is already valid JSON in its place.
 */
#include "support/voice_test_ops.h"

#include "support/mock_ops.h"

namespace tstest {

void registerVoiceTestOps(tshost::Registry& registry) {
    registerMockOps(registry);
    tshost::registerOp<TestSine>(registry, "testSine");
    tshost::registerOp<TestEnv>(registry, "testEnv");
}

std::string voiceGraphDoc(bool ownEnvelope, const std::string& levelSource, bool instrument) {
    std::string nodes =
        R"({"id":"osc","op":"testSine","inputs":[],"outputs":[{"port":"out","bufferIdx":1}],"params":{"freq":440}})";
    // The buffer the output terminal reads: 1 is the bare sine, while with the envelope env reads
    // 1, writes 2, and 2 is heard.
    int out = 1;
    if (ownEnvelope) {
        nodes += R"(,{"id":"env","op":"testEnv","inputs":[{"port":"in","sources":[{"bufferIdx":1}]}],)"
                 R"("outputs":[{"port":"out","bufferIdx":2}],"params":{"releaseMs":10}})";
        out = 2;
    }
    // An empty source leaves "midiSources" an empty array, so nothing drives the sine's level.
    std::string midi = levelSource.empty() ? "" : R"({"nodeId":"osc","source":")" + levelSource + "\"}";
    std::string inst = R"(,"instrument":{"graphHasOwnEnvelope":)" + std::string(ownEnvelope ? "true" : "false") +
                       R"(,"pitchNodes":[{"nodeId":"osc"}],"triggerNodes":["env"],"releaseNodes":["env"],)"
                       R"("midiSources":[)" + midi + "]}";
    return R"({"buffers":[0,1,2],"nodes":[)" + nodes +
           R"(],"terminals":{"inputs":[{"bufferIdx":0}],"outputs":[{"sources":[{"bufferIdx":)" +
           std::to_string(out) + "}]}]}" + (instrument ? inst : "") + "}";
}

std::string engineDoc(int engineId, const std::string& paramsJson) {
    return R"({"tsEngine":1,"engineId":)" + std::to_string(engineId) + R"(,"label":"T","params":)" + paramsJson + "}";
}

}  // namespace tstest
