#pragma once

#include "streaming/MetadataManager.h"
#include "streaming/StreamConnection.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantorel {

// The eight stream outputs and the title keeper. The engine owns it, hands it the audio format whenever
// audio starts, and the audio thread walks its connection slots after every block; each connection runs
// its own worker. The connection list never changes after construction, so the list operations need no
// lock of the manager's: each connection guards its own configuration, status, title and ring.
class StreamManager {
public:
    static constexpr std::size_t kConnectionCount = 8;
    // What the outputs' status shows in place of a stored password: the lists go to every browser, while
    // the password itself stays in settings.json, which only the owner can read.
    static constexpr const char* kPasswordMask = "********";

    // Which AAC bitrates the encoder takes at a rate and channel count.
    using AacBitrateQuery = std::function<std::vector<std::int32_t>(std::int32_t sampleRate, std::int32_t channels)>;

    // Creates the title keeper, then the eight connections, outputs 1 to 8 in slot order, each from its
    // slot's default record, and installs a title callback that hands every accepted title to them.
    StreamManager();
    // The same with the connections' workers built on `seams` (scripted encoders and clients in tests).
    explicit StreamManager(const StreamConnection::Seams& seams);
    // Tells all eight connections to stop (each gives up its lookup, connect, login, send or title update
    // at once), then stops the title sources, then joins the connections 1 to 8 in order, then waits for
    // the title updates the protocol clients still run: they log to loggers the process may tear down
    // next.
    ~StreamManager();
    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;

    // The default record of slot 0..7: output slot + 1, disabled, named "Stream N", on "/stream" for the
    // first output and "/stream" followed by its number for the others, Shoutcast stream 1.
    static StreamConfig defaultConfig(std::size_t slot);

    // Hands the engine's format to every connection, which sizes and empties its ring and wakes its
    // worker, and sets the pace of the block bell for the rate. Serialised by the manager's mutex; a
    // locking failure is thrown as std::system_error.
    void setAudioFormat(std::uint32_t sampleRate, std::uint32_t blockFrames, std::uint32_t channels);

    // Audio thread: hands one finished block (`samples` interleaved samples of `channels` channels) to
    // every enabled output's ring, without a lock; a block a streaming output's ring refuses is counted
    // in that output's lostBlocks. Rings the block bell once kWakeEvery of programme has been handed over
    // since it last rang: the workers wake at the pace their encoders need, not at every block. Never
    // allocates, locks or waits.
    void handOver(const float* block, std::size_t samples, std::int32_t channels) noexcept;

    // Every connection takes the title as its pending title and its worker is woken. Serialised by the
    // manager's mutex, then each connection's title lock; a locking failure is thrown as std::system_error.
    void distributeMetadata(const StreamMetadata& metadata);

    // Replaces the configuration of the output with config.id; false (nothing changed) for an id outside
    // 1 to 8. A changed connection field makes a running output reconnect.
    bool updateStream(const StreamConfig& config);
    // Switches output `id` on or off without a reconnect request; false for an id outside 1 to 8.
    bool setStreamEnabled(int id, bool enabled);
    // Gives output `id` its slot's default record (disabled); false for an id outside 1 to 8.
    bool resetStream(int id);

    // Applies the records of the settings' "streams" text, element by element: an empty text does
    // nothing; text that is no JSON array is refused with a warning; elements that are no object are
    // skipped; ids outside 1 to 8 are refused with a warning; a sample rate the codec cannot encode is
    // warned about and applied all the same; a number or flag field that did not convert is warned about
    // and takes its default, and its record is restored switched off, so that no output connects with a
    // port or mount nobody chose. Outputs no element names keep their records. Never throws.
    void restoreFromSettings(const std::string& streamsJson);
    // The compact JSON array of the eight configurations in slot order, passwords included, that the
    // settings keep as "streams" and restoreFromSettings reads back.
    std::string configsJson() const;

    // One {"config", "status"} object per output in slot order, each a copy taken under the
    // connection's locks; a stored password is written as kPasswordMask.
    Poco::JSON::Array::Ptr statusJson() const;
    // The sample rates the control surface offers, per codec.
    static Poco::JSON::Object::Ptr codecSampleRatesJson();
    // {"aac": {"48000/1": [...], ..., "32000/2": [...]}}: the AAC bitrates the encoder takes at each
    // offered rate and channel count, in the order of the AAC bitrate list; the whole list where the
    // encoder takes none (or cannot be created).
    static Poco::JSON::Object::Ptr codecBitratesJson();
    static Poco::JSON::Object::Ptr codecBitratesJson(const AacBitrateQuery& bitrates);
    // {"metadata": the current title, "config": the title-source settings, "sources": what each source is
    // doing (titleSourcesToJson)}.
    Poco::JSON::Object::Ptr metadataJson() const;
    // The same for any title keeper; without one, an empty title and the default settings.
    static Poco::JSON::Object::Ptr metadataJson(const MetadataManager* manager);

    // The title metadata of the outputs; set for the manager's whole life.
    MetadataManager* metadataManager() const noexcept { return metadata_.get(); }

    // The connection in slot 0..7, or null for a slot outside that range (or one without a connection).
    StreamConnection* connection(std::size_t slot) const noexcept {
        return slot < connections_.size() ? connections_[slot].get() : nullptr;
    }

    // The one bell all eight workers wait on for blocks: the audio thread, having handed blocks to the
    // outputs, rings it to wake them all (a worker that got nothing finds its conditions unchanged and
    // waits again). Set for the manager's whole life.
    platform::WakeBell& blockBell() const noexcept { return *blockBell_; }

    // How much programme the audio thread hands over between two rings of the block bell: each wake-up
    // of the eight workers costs it a system call and, on a shared core, their turns, while the workers
    // only need their blocks well within the ring's two seconds (an encoder frame is 20 to 60 ms).
    static constexpr std::uint32_t kWakesPerSecond = 50;   // every 20 ms

private:
    // The connection whose configuration carries `id`, or null (also for an id outside 1 to 8).
    StreamConnection* findConnection(int id) const;

    mutable std::mutex mutex_;
    std::unique_ptr<MetadataManager> metadata_;
    const std::shared_ptr<platform::WakeBell> blockBell_ = std::make_shared<platform::WakeBell>();
    // Frames between two rings of the block bell (set with the format), and those handed over since the
    // last ring (the audio thread's own).
    std::atomic<std::uint32_t> framesPerWake_{48000 / kWakesPerSecond};
    std::uint64_t framesSinceWake_ = 0;
    std::array<std::unique_ptr<StreamConnection>, kConnectionCount> connections_;
};

} // namespace vantorel
