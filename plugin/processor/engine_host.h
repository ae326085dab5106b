#pragma once
// What both processors do around their running engine, over its type (the
// instrument's InstrumentEngine, the effect's GraphRuntime): the stored
// document and the page's pushes of it (identical text, parameter-only
// update, full build), the rebuilds at prepare and from a restored state,
// the developer live file, the page's parameter overlay, the loaded sample,
// the automation slots, the swap that hands engines to the audio thread, and
// the rebuild when a value asks the running engine for more memory than it
// holds. A processor adds how its engine is built, takes a parameter and is
// made ready to sound, and its own audio block.
//
// Threads. Every build, swap, overlay move and deletion holds buildMutex; the
// audio thread never takes it in real time and reads only the swap, the
// sample's audio view and the atomics. An op cannot take memory on the audio
// thread: one asked for more works within what it holds until the timer's
// rebuild. A render the host runs offline may wait and allocate: there the
// rebuild happens on the rendering thread before the next block, so the
// render never depends on the wall clock.
//
// The host. Only the threads the host calls the processor on (the message
// thread, its prepare and state calls) call the host side, and never while
// they hold buildMutex: the host may call back into the processor. The
// rendering thread never does: what its rebuild has to tell the host (the
// latency) waits for the timer, and the values its rebuild applies come from
// the slots' own record.
//
// Memory. Every build makes room ahead for what the automation map's ranges
// can ask of a size (up to kReachBudgetBytes), so that a host move within
// them plays at once and never needs a new engine. A range past the budget
// gets, in each engine built because a value asked for more, room ahead of
// its value up to twice what that value holds.
//
// What plays is what the saved state rebuilds: a value that a values-only
// push or a map change stops carrying stays in the overlay, and the values
// the slots drive are applied after everything else, in a build and live.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/processor/automation_slots.h"
#include "plugin/processor/engine_swap.h"
#include "plugin/processor/host_side.h"
#include "plugin/processor/loaded_sample.h"
#include "plugin/processor/node_overlay.h"
#include "runtime/audio_thread.h"

namespace tshost {

template <class Engine>
class EngineHost {
public:
    using Swap = EngineSwap<Engine>;
    static constexpr int kFadeSamples = Swap::kFadeSamples;
    // The memory an engine may add to hold what the automation ranges reach;
    // a size past it takes the rebuild path. Every build pays for the room
    // (fresh memory costs about 4 ms a megabyte to touch here, whatever takes
    // it), so the bound keeps a state load or a host prepare within half a
    // second of what the engine alone costs. The instrument shares it among
    // its 35 graphs: a range that needs more than that in every voice is
    // served by a new engine instead.
    static constexpr std::size_t kReachBudgetBytes = std::size_t{128} << 20;

    EngineHost(const EngineHost&) = delete;
    EngineHost& operator=(const EngineHost&) = delete;

    // ------------------------------------------------------------ builds
    // A document pushed by the page. Before the host prepared, a JSON object is
    // stored for the prepare to build; after, the running document pushed again
    // changes nothing, one that differs only in parameter values is written
    // into the running engine, and anything else is built and crossfaded in.
    // False, with lastBuildError(), when the text is refused or its build failed.
    bool loadPcofText(const std::string& text);
    // Builds the stored document with the overlay and crossfades it in; false
    // when there is nothing to build, no sample rate yet, or the build failed.
    bool rebuildFromState();
    // A developer's live-reload document: built and crossfaded in like a push,
    // but a failure is dropped silently and the session (sample and settings)
    // is not bound again.
    bool loadLiveDocument(const std::string& text);
    // Message thread, every 500 ms: deletes the replaced engines and samples
    // once the audio thread has provably left them; when an op of the running
    // engine was asked for more memory than it holds, builds the engine again
    // from its document and the current values and crossfades to it (unless
    // the host renders offline: then the rendering thread does, before its
    // next block); tells the host the latency of an engine the rendering
    // thread built.
    void timerTick();
    const std::string& lastBuildError() const { return lastError; }
    const std::string& storedDocument() const { return pcofText; }

    // ------------------------------------------------------------ page
    void setNodeParam(const std::string& node, const std::string& param, double value, int ch);
    const NodeOverlay& overlay() const { return nodeOverlay; }
    // The page's own state, kept only for the host state.
    void setUiState(std::string text);
    const std::string& uiState() const { return uiStateText; }

    // ------------------------------------------------------------ loaded sample
    // The page sends the base64 text in chunks between sampleBegin and
    // sampleEnd. sampleEnd decodes it and, only when that succeeds, makes it
    // the loaded sample with its description, bound to the running engine's
    // "grainEngine" nodes and to every later build; false (the loaded sample
    // unchanged) for a header SampleUpload refuses, nothing staged, a staged
    // text over kMaxSampleTextBytes, or text that does not decode to enough PCM.
    void sampleBegin();
    void sampleChunk(std::string_view text);
    bool sampleEnd(const std::string& name, int frames, int channels, double rate);
    void sampleClear();
    // The description with its peak overview, or "null" without a sample.
    std::string sampleInfoJson() const;
    const SampleDescription& loadedSample() const { return loaded.description(); }
    // The loaded sample's text as the state saves it, without the quotes.
    std::string loadedSampleText() const;
    // About the bytes the state's sample text takes (see LoadedSample::textBytes).
    std::size_t sampleTextBytes() const;

    // ------------------------------------------------------------ automation
    // A map from the page. A target a slot drove and no slot drives any more
    // keeps the value it was driven to, in the overlay; a range the running
    // engine has no room for gets a new engine at the next tick.
    void setAutoMapJson(const std::string& text);
    std::string autoValuesJson() const { return automation.valuesJson(); }
    const std::string& autoMapText() const { return automation.mapText(); }
    // A page move of a slot (slot 0..127, value 0..1): the host hears of it,
    // and the audio thread does not apply it again (the page applied it).
    void autoWrite(int slot, float value) { automation.writeFromPage(slot, value, host); }
    void autoGesture(int slot, bool begin) { host.slotGesture(slot, begin); }
    UserPlaces& userPlaces() { return host.userPlaces(); }
    // Where the host's slot moves wait for the next block.
    PendingSlotValues& pendingSlots() { return automation.pending(); }
    // The host parameters as the saved state keeps them.
    HostParamValues hostParamValues() const;
    // Gives the host parameters their saved values; a slot value saved as
    // driving its targets drives them again, in every engine built from here.
    void restoreHostParams(const HostParamValues& saved);

    // ------------------------------------------------------------ host state
    // The whole state as one compact JSON object (see the processors).
    std::string stateJson() const;
    // The same text handed over in pieces, in order, until `write` wants no
    // more; the loaded sample's text goes out a piece at a time, so a long
    // sample is written once, straight to where the host keeps the state.
    virtual void writeState(const TextPieces& write) const = 0;

    // ------------------------------------------------------------ what the tests observe
    const Engine* currentEngine() const { return swap.current(); }
    int fadeSamplesLeft() const { return swap.fadeSamplesLeft(); }
    int retiredEngineCount() const;
    double sampleRate() const { return hostRate.load(std::memory_order_acquire); }
    double tempoBpm() const { return hostBpm.load(std::memory_order_relaxed); }

protected:
    // Whether a new engine takes the session over (the loaded sample and the
    // processor's settings: builds from the page, the prepare and the saved
    // state) or starts from its own document alone (the developer live file).
    enum class Session { Bind, Leave };

    explicit EngineHost(HostSide& hostSide) : host(hostSide) {}
    virtual ~EngineHost() = default;

    // A complete engine for the current rate and block size; null with a
    // message in error when a step failed. buildMutex held.
    virtual std::unique_ptr<Engine> buildEngine(const std::string& text, std::string& error) = 0;
    // One parameter value into an engine (ch -1: every channel).
    virtual void applyParam(Engine& target, const std::string& node, const std::string& param, double value,
                            int ch) = 0;
    // One automation target's value into an engine: the current one on the
    // audio thread, or a new one before it is published (buildMutex held).
    virtual void applySlotTarget(Engine& target, const AutoTarget& t, double value) = 0;
    // Hands a built engine the processor's settings (Session::Bind only).
    // buildMutex held.
    virtual void bindSession(Engine& fresh) = 0;
    // Readies a built engine, its values in place and its sample bound, to
    // sound: anything it must hear first. buildMutex held.
    virtual void startEngine(Engine&) {}
    // The latency the host is told for an engine, in samples.
    virtual int latencyOf(const Engine& engine) const = 0;
    // Frees what the running engine's runtimes replaced. buildMutex held.
    virtual void collectEngine(Engine& running) = 0;
    // Makes room in a built, settled engine for what `reach` can ask of its
    // sizes (GraphRuntime::holdReach), within kReachBudgetBytes; a node past
    // it as `pastBudget` says. buildMutex held.
    virtual void holdReach(Engine& fresh, const std::vector<ParamReach>& reach,
                           GraphRuntime::PastBudget pastBudget) = 0;
    // Room in an engine's runtimes for `appends` first writes from the audio
    // thread (GraphRuntime::reserveRamps): one per automation target, so the
    // host's moves get their ramps without allocating. Not on the audio thread.
    virtual void reserveRamps(Engine& engine, int appends) = 0;
    // Whether the engine's node `node` sizes memory from `param`.
    virtual bool sizesMemory(const Engine& engine, const std::string& node, const std::string& param) const = 0;
    // Whether the engine's node `node` keeps `param` once for both channels
    // (GraphRuntime::keepsOnce): a write on any channel sets the whole op.
    virtual bool keepsOnce(const Engine& engine, const std::string& node, const std::string& param) const = 0;
    // A rebuild of the running document: the new engine goes on from what
    // the player holds in the old one. buildMutex held, before the publish.
    virtual void continuePerformance(Engine&) {}
    // How a new engine of the running document fades in: where it plays the
    // old one's signal (linear), or sound of its own (equal power).
    virtual FadeLaw sameDocumentFade() const { return FadeLaw::Linear; }
    // A layer target's value that no slot drives any more, kept like the
    // page's own layer moves (instrument). buildMutex held.
    virtual void keepLayerValueLocked(const AutoTarget&, double) {}

    // The host prepared: stores the rate and block size, then builds the stored
    // document with the overlay in place of the running engine, at once and
    // with no fade. The old engine was prepared for the old rate and block size
    // and what it held belongs to a performance the host has stopped, so it is
    // never rendered again: it is deleted first, and the new engine and its
    // room are made in the memory it gave back. The same input after every
    // prepare gives the same output. buildMutex held, no block running.
    void restartLocked(double sampleRate, int maximumBlockSize);
    // Whether restoring a saved state would change nothing: it is exactly the
    // text writeState() writes now (compared piece by piece as it is written,
    // never copied), and the running engine plays its document, or none is
    // to be built. Not under buildMutex.
    bool restoresNothing(std::string_view saved) const;
    // Declared before a scope's lock of buildMutex, tells the host, once the
    // lock is released, the latency of an engine built in the scope. Not on
    // the rendering thread.
    class TellHostAfter {
    public:
        explicit TellHostAfter(EngineHost& owner) : owner_(owner) {}
        ~TellHostAfter() { owner_.tellHostLatency(); }
        TellHostAfter(const TellHostAfter&) = delete;
        TellHostAfter& operator=(const TellHostAfter&) = delete;

    private:
        EngineHost& owner_;
    };
    // A saved state's map: it replaces the whole session, so the values the
    // old map drove are not kept.
    void restoreAutoMap(const std::string& text);
    // Makes `buffer` (or none) the loaded sample with its description and binds
    // it to the running engine. buildMutex held.
    void replaceSampleLocked(std::shared_ptr<const GraphRuntime::SampleBuf> buffer, SampleDescription description,
                             std::string_view text);
    // Frees the replaced engines and samples the audio thread has left, and
    // what the running engine's runtimes replaced. buildMutex held.
    void collectLocked();
    // Audio thread: the slots the host moved since the last block, into the
    // current engine.
    void applyAutomation(Engine& current);
    // Audio thread, at the end of the current engine's block (its automation
    // and its render, watched by `asked`): a memory request an op raised
    // there is served before the next block offline, else at the next tick.
    // Also the message thread, after writing into the running engine.
    void noteMemoryRequest(Engine& current, const MemoryRequests::Watch& asked) {
        if (asked.raised()) memoryAskedBy_.store(&current, std::memory_order_release);
    }
    // The rendering thread before a block, outside its AudioThreadScope: when
    // the host renders this block offline, a memory request of the running
    // engine is served now, on this thread, by the same rebuild the timer
    // makes, and the engines the audio thread has left are freed.
    void serveMemoryRequestOffline(bool offline);
    // The running engine as the message thread sees it. buildMutex held.
    Engine* runningLocked() const { return swap.running(); }

    HostSide& host;
    mutable std::mutex buildMutex;
    Swap swap;
    std::atomic<double> hostRate{0.0};  // 0 until a valid prepare
    std::atomic<int> maxBlock{0};
    std::atomic<double> hostBpm{0.0};

    std::string pcofText;  // the stored document, saved with the state
    std::string lastError;
    NodeOverlay nodeOverlay;
    std::string uiStateText;
    AutomationSlots automation;
    LoadedSample loaded;

private:
    // A document's engine with the session, the overlay and the values the
    // slots drive, all in place from its first sample, ready to sound; null
    // (error set) when the build failed. buildMutex held.
    std::unique_ptr<Engine> buildReady(const std::string& text, Session session, bool withOverlay,
                                       std::string& error,
                                       GraphRuntime::PastBudget pastBudget = GraphRuntime::PastBudget::keep);
    // Crossfades to a built engine from the one that played last: the same
    // document keeps its level through the swap, another one fades by equal
    // power. buildMutex held.
    void publishLocked(std::unique_ptr<Engine> fresh, const std::string& text, Session session);
    // The running engine's latency, for the host to be told outside buildMutex.
    void noteLatencyLocked(const Engine& running);
    // Tells the host the running engine's latency when a build changed the
    // engine since it was last told. Outside buildMutex, never on the
    // rendering thread.
    void tellHostLatency();
    // The running engine asked for memory: the same document with the same
    // session, overlay and slot values, built anew, holds it and goes on
    // from what the player holds. A slot range it has no room for gets room
    // ahead of the value in place, up to twice what that value asks, so a
    // slot moving across such a range needs a new engine only each time its
    // memory doubles. A failed build leaves the engine playing within what
    // it holds. buildMutex held.
    void rebuildForMemoryLocked();
    // Writes into the running engine with `write`; a value it cannot take
    // now asks for a new engine. buildMutex held.
    template <class Write>
    void writeRunningLocked(Write&& write);
    // A value no slot drives any more stays where it plays. buildMutex held.
    void keepUndrivenLocked(const AutoTarget& t, double value);
    // Records a move of the stored document's node in the overlay, as a move
    // of the whole op where the running engine keeps the parameter once. An
    // engine that plays another document (its successor failed to build)
    // cannot tell: the next build decides. buildMutex held.
    void recordMoveLocked(const std::string& node, const std::string& param, double value, int ch);
    // Writes the values of a document that differs from the running one only
    // in parameter values into the running engine. buildMutex held.
    bool tryParamOnlyApply(const std::string& text);

    // The document the running engine was built from (and then updated to by
    // parameter-only pushes); empty without one. And whether it took the
    // session. The document of the engine a new one would fade from when the
    // running one never played.
    std::string runningText;
    Session runningSession = Session::Bind;
    std::string fadingText;
    // The automation ranges the running engine was built to reach, and those
    // of the engine being built until it is published.
    std::vector<ParamReach> heldReach;
    std::vector<ParamReach> heldReachOfBuild;
    // The slots' moves the engine being built got.
    AutomationSlots::MoveMark movesOfBuild = 0;
    // The engine whose block last raised a memory request; the timer takes it,
    // or the rendering thread when its last block was rendered offline.
    std::atomic<Engine*> memoryAskedBy_{nullptr};
    std::atomic<bool> renderingOffline_{false};
    // The running engine's latency, and whether the host has yet to hear it.
    std::atomic<int> latency_{0};
    std::atomic<bool> latencyUntold_{false};
};

}  // namespace tshost
