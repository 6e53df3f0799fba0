#pragma once

#include "persistence/StorageFailure.h"

#include <Poco/Logger.h>

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantorel {

// The preset bookkeeping of one bank ("music", "speech", "temp").
struct BankMeta {
    std::string presetName; // the preset (factory or user) last applied to the bank; empty when none
    bool modified = false;  // the bank's parameters changed after that preset was applied
    std::string build;      // version of the build that applied the preset; empty when not recorded

    bool operator==(const BankMeta&) const = default;
};

// Maps the bank aliases ("M", "mus", "S", "sp", "T") to "music", "speech" or "temp"; the comparison is
// case-sensitive and any other text comes back unchanged (and then names no bank).
std::string canonicalBankName(const std::string& name);

// The operator state kept in "settings.json": chain order, master bypass, user presets, the three banks
// with their bookkeeping, the active bank and the blocks other parts of the service keep here (streams,
// title sources, plug-in slots). The file is read once by the constructor; changes are made in memory and
// written behind by the "settings writer" thread, so no caller waits for the disk. A save that fails (a
// full disk) loses nothing: the state stays to be saved and is written with the next change or after the
// retry delay, whichever comes first, and by every flush; until then UnstoredChanges names the members of
// the file that differ from what is on disk.
//
// Locks, always taken in this order: fileMutex -> stateMutex -> writerMutex. providerMutex is never held
// together with stateMutex or fileMutex.
class Settings {
public:
    // Returns the engine's parameter snapshot (a preset object with its chain order) as JSON text.
    using SnapshotProvider = std::function<std::string()>;

    // Reads `path` (a missing or unreadable file gives the defaults) and starts the writer thread;
    // throws only when that thread cannot be started.
    explicit Settings(std::string path);
    // Writes what is pending, stops the writer thread after its last pass and joins it.
    ~Settings();

    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Chain order and master bypass.
    std::vector<std::string> chainOrder() const;
    bool setChainOrder(std::vector<std::string> order);
    bool getMasterBypass() const;
    void setMasterBypass(bool bypassed);

    // Banks. Bank names go through canonicalBankName; a name that is none of the three banks changes
    // nothing and reads as empty.
    std::string activeBank() const;
    std::string activeBankPreset() const;
    bool setActivePreset(const std::string& presetName, const std::string& build);
    BankMeta bankMeta(const std::string& bankName) const;
    bool setBankMeta(const std::string& bankName, const BankMeta& meta);
    bool markActiveBankModified();
    // Marks as modified every bank whose preset is not modified, passes `isFactoryPreset` and was applied
    // by a build other than `build` (an unrecorded build included): a factory preset of another version
    // may differ from the one this build would apply. All three banks are checked and changed under one
    // hold of the state lock; returns how many were marked (the settings are then saved).
    std::size_t markFactoryBanksOfOtherBuilds(const std::function<bool(const std::string&)>& isFactoryPreset,
                                              const std::string& build);
    std::string bank(const std::string& bankName) const;
    bool saveBank(const std::string& bankName, const std::string& text, bool makeActive);

    // The operators' own presets, kept in the order they were first saved.
    std::string userPreset(const std::string& name) const;
    std::vector<std::string> userPresetNames() const;
    bool saveUserPreset(const std::string& name, const std::string& text);
    bool deleteUserPreset(const std::string& name);
    // The download document with every user preset that parses as a JSON object.
    std::string exportPresets() const;

    // Blocks owned by the stream manager, the title sources and the plug-in host, stored as given.
    std::string streamsJson() const;
    bool setStreamsJson(const std::string& text);
    std::string metadataConfigJson() const;
    bool setMetadataConfigJson(const std::string& text);
    std::string vstJson() const;
    bool setVstJson(const std::string& text);

    // Write-behind: a change is saved 300 ms after the last change; a snapshot request makes the writer
    // fetch the engine's parameters into the active bank 500 ms after the last request.
    bool markDirty();
    void requestSnapshot();
    void setSnapshotProvider(SnapshotProvider provider);
    // Takes a pending snapshot and writes pending changes now, on the calling thread. A save the writer thread
    // has begun is waited for first: it holds changes made before the call, which must be on disk when it
    // returns. What cannot be written stays pending.
    void flush();
    // The last save of the run (`occasion`: "the stop", "the restart in place"): ends the writer thread,
    // takes a pending snapshot and writes what is pending; a save that fails names what it loses, once, as
    // lost at that occasion (never as "not stored yet"), and is not tried again. A later flush (the
    // destructor's) writes only what changed after it and names only that.
    void finish(const std::string& occasion);

    // How long after a failed save the state is written again when no change comes first.
    static constexpr std::chrono::seconds kRetryDelay{5};
    void setRetryDelayForTesting(std::chrono::milliseconds delay);

    // Test seams around one save: `beforeWrite` runs after the state was serialised and before it is
    // written, `afterWrite` gets the result of the write. Both run on the saving thread (the writer or a
    // caller of flush) with the file lock held; an exception from them leaves the save like any other.
    struct SaveHooks {
        std::function<void()> beforeWrite;
        std::function<void(bool written)> afterWrite;
    };
    void setSaveHooksForTesting(SaveHooks hooks);

private:
    friend void settingsWriterThread(Settings& settings);

    void load();
    // Moves a file that exists but cannot be loaded out of the way of the first save.
    void setAsideUnusableFile();
    std::string serialise() const;
    // Writes `text` to the file; the error line when it could not, with its cause in short in `reason`.
    std::optional<std::string> saveFile(const std::string& text, StorageFailure& reason);
    enum class SaveResult { Written, Failed, Nothing };
    // `retrying`: the writer's own attempt, whose failure is logged only when it differs from the last one.
    // Once the run is finishing (lostAt_ set), a failed save is named as lost and given up.
    SaveResult writeState(bool retrying);
    // After a failed save: the state is saved again after the retry delay, or with the next change.
    void retryLater();
    void captureSnapshot();
    void writerLoop();

    // Bank addressing; `canonical` must already be canonical. Null for a name that is no bank.
    std::string* bankText(const std::string& canonical);
    const std::string* bankText(const std::string& canonical) const;
    BankMeta* bankMetaRecord(const std::string& canonical);
    const BankMeta* bankMetaRecord(const std::string& canonical) const;
    std::string activeBankName() const;

    Poco::Logger& logger_;

    mutable std::mutex stateMutex;
    std::string path;
    std::vector<std::string> chainOrder_;
    std::string activePreset;
    std::vector<std::pair<std::string, std::string>> presets;
    // Position of each user preset in `presets` by name, so that finding one does not walk the list: an
    // import of many presets into a large store stays linear in its size.
    std::unordered_map<std::string, std::size_t> presetIndex;
    std::string bankMusic;
    std::string bankSpeech;
    std::string bankTemp;
    BankMeta metaMusic;
    BankMeta metaSpeech;
    BankMeta metaTemp;
    std::string activeBank_ = "music";
    std::string streams;
    std::string metadataConfig;
    std::string vst;
    bool masterBypass = false;

    // What the last save could write of one owner's block, and the last text it refused (logged once).
    struct BlockMemory {
        std::string lastGood;
        std::string lastRefused;
    };
    // Updated while serialising, under stateMutex.
    mutable BlockMemory streamsMemory_;
    mutable BlockMemory metadataConfigMemory_;
    mutable BlockMemory vstMemory_;

    std::mutex providerMutex;
    SnapshotProvider snapshotProvider;
    bool snapshotPending = false; // guarded by writerMutex
    std::mutex writerMutex;
    std::mutex fileMutex;
    std::condition_variable writerWake;
    std::thread writerThread;
    std::chrono::steady_clock::time_point deadline{}; // guarded by writerMutex
    bool dirty = false;                               // guarded by writerMutex
    bool stopping = false;                            // guarded by writerMutex
    // Set while the writer thread saves what it took (snapshot and file); writerSaved tells its end.
    bool writerSaving = false; // guarded by writerMutex
    std::condition_variable writerSaved;

    std::chrono::milliseconds retryDelay_{kRetryDelay}; // guarded by writerMutex

    SaveHooks saveHooks; // guarded by fileMutex
    // What the file holds: the text last written, or read at the start (empty when there was none). A
    // failed save names the members that differ from it.
    std::string storedText_;       // guarded by fileMutex
    // Bytes in front of storedText_ in the file (an editor's byte order mark), which no save of ours writes.
    std::size_t storedPrefixBytes_ = 0; // guarded by fileMutex
    int failedSaves_ = 0;          // guarded by fileMutex; since the last save that was written
    std::string lastFailureLogged_; // guarded by fileMutex
    // Set while loading when an unusable file could not be moved aside; saving over it is refused.
    bool savingRefused_ = false;
    // Why saving is refused when the file could not be read at the start (empty otherwise).
    StorageFailure refusedReason_;
    // Set while loading when the path was a link that could not be followed: a file that appears behind it
    // later was never read by this run, and saving over it is refused.
    bool notReadAtStart_ = false;
    // The occasion the run ends at, once finish() was called; empty before.
    std::string lostAt_; // guarded by fileMutex
};

// The body of the "settings writer" thread: runs the write-behind loop and reports through the thread
// guard when an exception ends it.
void settingsWriterThread(Settings& settings);

} // namespace vantorel
