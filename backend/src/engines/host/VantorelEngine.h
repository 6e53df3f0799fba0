#pragma once

#include "engines/io/AudioCallbacks.h"
#include "engines/frame/BlockHandler.h"
#include "engines/control/ChainOrder.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/ParamLock.h"
#include "platform/audio/AudioLibrary.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Poco {
class Logger;
}

namespace vantorel {

class FileWriter;
struct StreamMetadata;
struct TitleSourcesState;
class StreamManager;
class VstManager;

// The word of a frame-synchronous hand-off between a control thread and the audio thread.
enum class FrameSyncState : int32_t { Idle = 0, Requested = 1, Claimed = 2, Done = 3 };

// The one engine object of the process: the engine's copy of the configuration, the processing state
// block, the recorder, the stream outputs and the plug-in slots, and the locks and hand-off words the
// control operations and the audio thread share. Members are in the order they are built; the chain
// and the block handler work on them directly.
class VantorelEngine {
public:
    explicit VantorelEngine(EngineConfig configuration);
    ~VantorelEngine();
    VantorelEngine(const VantorelEngine&) = delete;
    VantorelEngine& operator=(const VantorelEngine&) = delete;

    // --- Chain order ---------------------------------------------------------------------------------------
    // Normalises the request, publishes its row to the audio thread, keeps the list and returns it.
    std::vector<std::string> setChainOrder(const std::vector<std::string>& requested);
    // Makes `row` the one the audio thread runs from its next block.
    void publishChainOrder(const OrderRow& row) noexcept;
    // The current chain, or the default order while none was set.
    std::vector<std::string> chainOrder() const;
    // The "vantorel.chain.order" message.
    std::string chainOrderJson() const;

    // --- Preparing the state block for audio ---------------------------------------------------------------
    // What engine start does to the state block before it opens streams: band solos off and the channel
    // count brought into 1..8 in the configuration.
    void prepareStartDefaults() noexcept;
    // What engine start does to the state block once the stream's block size is known: work buffers and
    // brickwall rings sized, every stage initialised in start order, the chain logged, the automatic EQ
    // initialised, the loudness states created and the true-peak table built.
    void prepareStateBlock(uint32_t frames, Poco::Logger& logger);
    // Both of the above and `running` set, without any audio device: for rendering blocks offline (tests,
    // benchmarks) through the same path the audio thread runs.
    void prepareOffline(uint32_t frames);

    // The logger of start and stop: "vantorel.engine", or its quiet variant for watchdog restarts.
    static Poco::Logger& engineLogger(bool quiet);

    FileWriter* fileWriter() const noexcept { return writer.get(); }
    StreamManager* streamManager() const noexcept { return streams.get(); }
    VstManager* vstManager() const noexcept { return plugins.get(); }

    // --- Stage parameters, stage switch and parameter snapshot (VantorelEngineSetters.cpp) ---------------
    // Every setter takes the parameter mutex through ParamLock, matches the key exactly, clamps the value
    // to the key's range, stores it in `config` and, while audio runs, recomputes the stage in place.
    // Unknown keys change nothing. Band and side setters check the index before taking any lock.
    void setSubsonicParam(std::string_view key, double value);
    void setDehumParam(std::string_view key, double value);
    void setDeclipParam(std::string_view key, double value);
    void setDehissParam(std::string_view key, double value);
    void setPhaseParam(std::string_view key, double value);
    void setDesserParam(std::string_view key, double value);
    void setStereoParam(std::string_view key, double value);
    void setBassMonoParam(std::string_view key, double value);
    void setSoftclipParam(std::string_view key, double value);
    void setBrickwallParam(std::string_view key, double value);
    void setGlueParam(std::string_view key, double value);
    void setExpanderParam(std::string_view key, double value);
    void setAgcParam(std::string_view key, double value);
    void setDelosParam(std::string_view key, double value);
    void setBassdriveParam(std::string_view key, double value);
    void setBassmaxParam(std::string_view key, double value);
    void setNatdynParam(std::string_view key, double value);
    void setTruebassParam(std::string_view key, double value);
    void setExciterParam(std::string_view key, double value);
    // These three return true exactly when a split key moved neighbouring splits (the caller then sends
    // a fresh snapshot, because more than the one value changed).
    bool setMbagcParam(std::string_view key, double value);
    bool setMbcParam(std::string_view key, double value);
    bool setAutoeqParam(std::string_view key, double value);

    void setDehissBandParam(int32_t band, std::string_view key, double value);
    void setDyneqBandParam(int32_t band, std::string_view key, double value);
    void setMbcBandParam(int32_t band, std::string_view key, double value);
    void setMbagcBandParam(int32_t band, std::string_view key, double value);
    void setAutoeqBandParam(int32_t band, std::string_view key, double value);
    void setEqBandParam(int32_t band, std::string_view key, double value);
    void setEqBandEnabled(int32_t band, bool on);
    // side 0 is the mid compressor, 1 the side compressor.
    void setMscSideParam(int32_t side, std::string_view key, double value);

    // Switches one of the 25 stages with a switch ("agc" for the leveller); any other id changes nothing.
    void setStageEnabled(std::string_view id, bool on);

    // The automatic equaliser's measured balance becomes its target curve; logs the new curve, or a
    // warning when nothing has been measured yet (the curve then stays as it was).
    void learnAutoeqTarget();

    // The "vantorel.params" text of every stage's parameters and live values, consistent with the setters.
    std::string paramsSnapshot();
    // The same with the current chain order as "chain"; the plain snapshot should adding it fail.
    std::string paramsSnapshotWithChain();

    // --- Presets (PresetApplication.cpp) ----------------------------------------------------------------------
    // The reader (`applyPresetObject`, also the audio thread's bank hook), the setter dispatchers, the
    // merge over the defaults and the single-stage reload take the engine as an argument: see
    // engines/PresetApplication.h.
    // Applies a preset text (one object per stage id, "agc_r128" for the leveller) through the setters
    // above. False, after a warning and with nothing applied, when the text is no JSON object; true
    // otherwise, also when nothing was applied. The preset's "chain" is not read: callers apply it
    // through the chain order.
    bool applyPreset(const std::string& text);
    // Applies the preset merged over `defaultsJson`, so that every stage and key the preset leaves out
    // returns to its default. Should the merge fail, the defaults are applied and then the raw preset.
    // Returns the result of the last application.
    bool applyPresetOverlay(const std::string& overlay);

    // --- Engine object: lifecycle, callbacks, audio library support (VantorelEngineLifecycle.cpp,
    //     VantorelEngineStreams.cpp) ------------------------------------------------------------------------
    // Stores the broadcaster and installs the engine's title listener on the stream manager's title
    // metadata, so title changes reach every stream connection and every client.
    void setBroadcaster(std::function<void(const std::string&)> sender);
    // The client link. The service installs these after construction, while the monitor thread already
    // runs and reads them, so they are only stored and used through these functions, under
    // clientLinkMutex (shared while used; exclusive while one is replaced).
    void setMetersSender(std::function<void(const std::string&)> sender);
    void setHasClients(std::function<bool()> probe);
    // What brings audio back when a plug-in call never returns on the audio thread: nothing inside the
    // process can end that thread, so the service starts a new run of itself. Called on the monitor
    // thread, once per stuck call, after the slot was marked to be held back; it must not wait for the
    // engine. Installed like the client link (under clientLinkMutex); none: the line says audio stays
    // stopped.
    void setProcessRestarter(std::function<void()> restarter);
    bool hasBroadcaster() const;
    // True when no has-clients probe is installed (nobody said that no one watches).
    bool clientsWatching() const;
    // Sends one text through the broadcaster; false when none is installed. What it throws passes on.
    bool broadcast(const std::string& text) const;
    // Stores the recorder settings in `config` under stateMutex and hands path, then flag, to the recorder.
    void setFileWriter(bool enabled, const std::string& path);
    // The recorder settings as last stored, both read under stateMutex.
    EngineConfig::FileWriterConfig fileWriterChoice();
    // The title listener: hands the title to every stream connection, then broadcasts
    // "vantorel.metadata.changed". Never throws.
    static void onTitleMetadata(VantorelEngine& engine, const StreamMetadata& metadata) noexcept;
    // The title sources' listener: a source whose state changed on its own thread (a watched file gone
    // missing or unreadable, a listener that could not bind) is told to every client as
    // "vantorel.metadata.sources" {"sources": ...}. Never throws.
    static void onTitleSources(VantorelEngine& engine, const TitleSourcesState& sources) noexcept;

    // A library object for `api` whose errors go to the engine's error sink.
    std::unique_ptr<platform::AudioLibrary> makeRtAudio(platform::AudioApi api);
    // The error callback of makeRtAudio's objects.
    platform::ErrorCallback errorSinkReporter();
    // The options of this start's streams: the template, with the WASAPI buffer count for a WASAPI stream.
    platform::StreamOptions streamOptionsFor(platform::AudioApi api) const;
    // The WASAPI buffer count asked for: clamp(wasapiBuffers, 1, 16).
    uint32_t requestedWasapiBuffers() const;
    // Returns for no error or a warning; otherwise throws "rtaudio <name>: <text>".
    static void checkRtError(platform::AudioLibrary& library, platform::AudioError code, const std::string& name);
    // Logs and records the Windows-side buffer of an opened WASAPI stream.
    void reportWasapiBuffer(platform::AudioApi api, const platform::StreamOptions& options, uint32_t frames,
                            const std::string& name, Poco::Logger& logger);
    // The block-size note logged before a WASAPI duplex stream opens.
    void logWasapiBlockNote(uint32_t frames, Poco::Logger& logger) const;
    // Stops, closes and frees every stream and what the streams used. Never throws; idempotent.
    void closeStreams() noexcept;
    // Stops, closes and deletes the object in `field`; failures are logged as warnings.
    static void stopAndClose(Poco::Logger& logger, std::unique_ptr<platform::AudioLibrary>& field,
                             const std::string& name) noexcept;
    // The monitor thread's body: runs analyserLoop and reports an exception that escapes it.
    void analyserThread() noexcept;
    // Cycles until analyserQuit is set.
    void analyserLoop();
    // Starts the monitor thread at the end of construction; replaceable so that tests can make the start
    // fail and watch construction undo itself.
    using AnalyserStarter = std::thread (*)(VantorelEngine&);
    static AnalyserStarter analyserStarter;

    // --- Analyser thread, restart, watchdogs, reports and device list (AnalyserThread.cpp,
    //     EngineRestart.cpp, EngineWatchdogs.cpp, DeviceList.cpp) ---------------------------------------------
    // One monitor cycle without its sleep: health report, start retry, watchdogs and dropout report (or
    // the quiet end of episodes while stopped), spectrum. Returns the sleep that follows: 50 ms while a
    // client watches (or no client test is installed), 200 ms otherwise.
    std::chrono::milliseconds analyserCycle();
    // The monitor's time: the callbacks' clock, so that gaps and ages compare like with like.
    int64_t monitorClockNs() const noexcept;
    // Lines for callback exceptions, audio library reports and newly elevated callback threads.
    void healthReport();
    // Gathers overflows, underflows and late callbacks into episodes and writes their diagnosis lines.
    void dropoutReport();
    // One xrun check and one stall check, restarting the stream when their episodes call for it.
    void xrunWatchdog();
    void stallWatchdog();
    // Looks for a plug-in call the audio thread has been inside for more than about a second; once one
    // is confirmed, marks its slot to be held back at the next start, writes one error line naming slot,
    // plug-in and call, and calls the process restarter. True while such a call is seen: restarting the
    // stream cannot help then (stopping it waits for that thread), so the restarting watchdogs and the
    // start retry stand aside.
    bool pluginHangWatchdog();
    // Follows the period of the server under the open stream (a JACK server's period changed while it
    // runs): one line names the old and the new period, and the callbacks' lateness is judged by the
    // server's period from then on, since the blocks, which keep the period the stream was opened with,
    // come a server's period apart.
    void periodWatch();
    // A watchdog's restart with its lines and the episode's back-off.
    void watchdogRestart(WatchdogEpisode& episode, int32_t number, int32_t announcedWaitS, bool stall);
    // Start under engineMutex when audio is still wanted and stopped; a failure is thrown.
    void attemptStart();
    // Stop, 100 ms, start, under engineMutex (the caller must not hold it). True when the stream was
    // reopened; then resyncCount grows by one and the clients get a fresh device list. False with the
    // failure's text, or with an empty text when audio is not wanted.
    bool restart(bool quiet, std::string& error);
    // The "vantorel.devices.list" message. Takes stateMutex itself; the caller must not hold it.
    std::string devicesJson();

    // --- Device and priority status (DeviceRequests.cpp) -----------------------------------------------------
    // The requests themselves take the engine as an argument: see engines/host/DeviceRequests.h.
    // The API of one side (0 input, any other value output): while running, the API of the open object
    // that serves the side; otherwise the side's configured API, or `api` when that is empty or
    // "default". Takes stateMutex.
    std::string activeApiName(int32_t side);
    // Zeroes the stream counters (underflows, overflows, the xrun run and the restart count) without a
    // lock; the audio thread may count on meanwhile.
    void resetCounters() noexcept;
    // "Normal (Disabled)" without real-time elevation, else the process class as the system has it now
    // and the configured thread level. Takes stateMutex.
    std::string priorityStatus();
    // The rate converter between separate streams: whether the output reads through it, and its last
    // drift correction (ppm) and input-ring fill (percent), 0 while it is not in use. No lock: the values
    // may come from two neighbouring blocks.
    bool isAsrcActive() const noexcept;
    float asrcDriftPpm() const noexcept;
    float asrcFillPct() const noexcept;

    // --- Meters tick and loudness reset (MetersTick.cpp) -----------------------------------------------------
    // Analyser thread only: builds the "vantorel.meters.tick" message and hands it to metersBroadcaster
    // (to broadcaster when none is installed). Nothing is built without a broadcaster or while
    // hasClients says no client watches; otherwise every take-and-reset meter is taken, whatever the
    // stage switches. Takes no lock and never throws: a failed tick is dropped.
    // The audio system the open stream runs through, as the dropout line names it.
    std::string audioSystemName();
    void metersTick() noexcept;
    // Restarts the input and output loudness measurements (momentary and integrated) and the leveller
    // without interrupting audio. Takes engineMutex, waiting for it at most kLoudnessResetLockWait: a
    // start or stop that holds it longer renews (or ends) the measurements itself. Writes one line.
    void resetLoudness();
    static constexpr std::chrono::milliseconds kLoudnessResetLockWait{2000};

    // --- Engine start (EngineStart.cpp) and stop (EngineStop.cpp) --------------------------------------------
    // The caller holds engineMutex for both.
    // start opens and starts the streams and makes the engine run; it returns at once while running. On
    // any failure it clears `running`, closes every stream and rethrows; stage initialisations already
    // done stay. It holds stateMutex throughout and, from the stage initialisation until `running` is
    // set, paramsMutex as well (order: engineMutex, stateMutex, paramsMutex), so that no setter
    // interleaves with the design or lands between it and the first block.
    void start();
    // stop clears `running`, stops the recorder, closes every stream and resets the loudness and
    // correlation readouts to their idle values. Never throws; does nothing more when not running.
    void stop() noexcept;
    // Clears `running` under paramsMutex (order: engineMutex, [stateMutex,] paramsMutex) and, still under
    // it, waits (at most kBlockInFlightWait) until no callback runs a block of the chain. A setter that
    // then sees audio stopped may act on audio-owned state directly: nothing runs beside it. Returns the
    // previous `running`. Never throws.
    bool endRunning() noexcept;
    static constexpr std::chrono::milliseconds kBlockInFlightWait{2000};

    // What start decides before it opens anything: each side's API, and one duplex stream or two separate
    // streams with or without the rate converter.
    struct StreamDecision {
        std::string inApiText;
        std::string outApiText;
        platform::AudioApi inApi = platform::AudioApi::Unspecified;
        platform::AudioApi outApi = platform::AudioApi::Unspecified;
        bool separate = false;
        bool converter = false;
        std::string inAdapter;    // adapter names of the log line
        std::string outAdapter;
        // The probe object, when the probe got that far: the first stream opens on it rather than make
        // another. Its device list is read again for the open: the devices may have changed since.
        std::unique_ptr<platform::AudioLibrary> probe;
    };
    StreamDecision probeStreamMode(Poco::Logger& logger) const;
    // Open (not start) the streams of the decision; both return the block frames of the stream that feeds
    // the chain. stateMutex is held.
    uint32_t openSeparateStreams(StreamDecision& decision, Poco::Logger& logger);
    uint32_t openDuplexStream(StreamDecision& decision, Poco::Logger& logger);
    // The object of the stream on the input side's API (the duplex or the input stream): the decision's
    // probe, from now on reporting to the error sink, else a fresh object (makeRtAudio); `ids` are the
    // object's devices read anew.
    std::unique_ptr<platform::AudioLibrary> streamObject(StreamDecision& decision, std::vector<unsigned int>& ids);

    // --- Members, in declaration order ---------------------------------------------------------------------
    std::mutex engineMutex;                                   // start, stop, restart (held by their callers)
    EngineConfig config;                                      // the engine's own copy
    std::atomic<bool> running{false};                         // streams open and started
    // Callbacks inside a block that may run the chain (see ChainBlockScope): endRunning waits for 0.
    std::atomic<int32_t> chainBlocksInFlight{0};
    // broadcaster, metersBroadcaster, hasClients, processRestarter
    mutable std::shared_mutex clientLinkMutex;
    std::function<void(const std::string&)> broadcaster;
    std::function<void(const std::string&)> metersBroadcaster;
    std::function<void()> processRestarter;
    std::mutex paramsMutex;                                   // taken through ParamLock
    mutable std::mutex chainMutex;                            // chainList and publishing of rows
    std::vector<std::string> chainList;                       // empty until the first setChainOrder
    std::string defaultsJson;
    std::unique_ptr<DspState> state;
    int64_t loudnessReadAt = 0;
    std::unique_ptr<FileWriter> writer;
    std::unique_ptr<StreamManager> streams;
    std::unique_ptr<VstManager> plugins;
    std::function<bool()> hasClients;
    std::mutex bankMutex;
    std::atomic<FrameSyncState> bankHandshake{FrameSyncState::Idle};
    std::mutex bypassMutex;
    std::atomic<FrameSyncState> bypassHandshake{FrameSyncState::Idle};
    bool bypassRequested = false;
    // The chain's bypass path. Atomic: the audio thread sets it while serving a bypass hand-off, and
    // control threads and the monitor read it at any time.
    std::atomic<bool> bypassActive{false};

    // --- Audio block handler (audio thread) ----------------------------------------------------------------
    // One block of the audio callback while the engine runs: counts the stream status (bit 1 input
    // overflow, bit 2 output underflow), serves a pending bypass or bank hand-off with a crossfade or
    // runs the chain plainly, measures the output, paces the slow controllers and the readouts and hands
    // the block to the recorder and the stream outputs. `out` and `in` hold frames x channels
    // interleaved samples. A block that does not fit the state block's buffers is not processed and goes
    // out silent. Never locks (the consumers' rings are lock-free), allocates or logs, except while it applies a
    // bank's parked preset, whose exceptions pass to the caller.
    void processBlock(float* out, const float* in, uint32_t frames, uint32_t status);
    BlockHandlerHooks blockHooks;

    // --- Audio callbacks and separate streams (AudioCallbacks.cpp, SeparateStreams.cpp) --------------------
    // The frame callbacks themselves are free functions taking the engine as user data; these are their
    // clock and real-time set-up, replaceable by tests.
    CallbackHooks callbackHooks;
    // The thread priority text the callback threads set themselves up with: start copies it from `config`
    // under stateMutex before any stream opens, so that a priority request replacing the configured text
    // never races with a new stream's first callback reading it.
    std::string callbackThreadPriority;

    // --- Bank switch hand-off, master bypass and band solo (BankSwitch.cpp, BandSolo.cpp) -------------------
    // The bank switch itself is the free function switchBankPreset (BankSwitch.h).
    // Master bypass: applied at once while audio is stopped, else handed to the audio thread, which
    // crossfades into it at a block boundary. Nothing happens when the value is already in force.
    void setBypass(bool value);
    bool isBypassed() const noexcept { return bypassActive.load(std::memory_order_relaxed); }
    // Solos one band of "mbagc", "mbc", "autoeq" (9 bands) or "dehiss" (8 bands), counted from 0; a band
    // out of range clears the stage's solo. False only for any other stage id.
    bool setSolo(std::string_view stage, int32_t band);
    // The "vantorel.solo" message with the four solo bands (-1 for none).
    std::string soloJson() const;

    // What a waiting requester does between two polls of a hand-off word: sleeps 1 ms. Tests replace it to
    // count polls or to play the audio thread between them, so that no test waits out the schedule.
    static void sleepOnePoll();
    std::function<void()> frameSyncPause = &VantorelEngine::sleepOnePoll;
    // Set by the audio thread when a bank hand-off it claimed ended in an exception: the word then stays
    // Claimed, and this tells whoever waits for the hand-off that the audio thread has left it.
    std::atomic<bool> bankHandOffAbandoned{false};
    // Holds a bank hand-off that outlived its requester's wait, so that no setter, snapshot or new bank
    // request runs until the audio thread has finished it.
    ParamsWorkGate paramsGate{paramsMutex};
};

} // namespace vantorel
