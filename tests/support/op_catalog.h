#pragma once
#include <string>
#include <vector>

namespace tstest {

struct CatalogEntry {
    std::string key;
    int channelMode = 0;
    // The op's input and output port names; outPorts stays empty until the op is built.
    std::vector<std::string> inPorts;
    std::vector<std::string> outPorts;
    // Parameter names the contract test drives with extreme and non-finite values.
    std::vector<std::string> params;
    // Parameters whose non-finite values the op passes on by design.
    std::vector<std::string> nonFinitePassThrough;
    // False for ops whose output depends on how a run is cut into blocks
    // (block-rate work).
    bool blockSizeInvariant = true;
    // False for ops that draw from process-wide state: neither a reset nor a
    // second instance repeats their output.
    bool resetRestoresFresh = true;
    // True for ops seeded from a process-wide count of instances: no two
    // instances run the same sequence, so no two renders can be compared.
    bool seededPerInstance = false;
};

const std::vector<CatalogEntry>& opCatalog();
const CatalogEntry* findCatalogEntry(const std::string& key);

}  // namespace tstest
