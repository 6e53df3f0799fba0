#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantorel {

// The marks that make the start-up restore of plug-in slots crash-safe. A plug-in library runs code of
// its own while it is opened (its constructors), outside any fault guard: a library that crashes there
// ends the service, and the next start would load it again and die again. So before the restore loads a
// stored slot, a marker naming the slot and the path is written to the data folder and forced to the
// disk; it is removed once the load returned. A marker found at the next start names a load that never
// returned. One file per slot: "vst-loading-slot<N>.json", holding {"path": ..., "slot": N}.
// The object also knows which loads are still under way, marked or not, so that a run ending on purpose
// (a new run in place of it) does not leave their markers to hold working plug-ins back, and so that a load
// that hangs is noticed even when its marker could not be written (a full disk): the watch is kept here,
// in memory, and never rests on the folder. Any thread.
class VstLoadMarkers {
public:
    using Clock = std::chrono::steady_clock;

    // A load under way longer than this hangs: plug-ins that read large sample sets may take many seconds
    // to open, and one that has not returned after this long is taken not to return at all.
    static constexpr std::chrono::seconds kHangBound{20};
    // The reason kept in the marker of a load that hangs: "loading did not return within 20 s".
    static std::string hangReason();

    // A load that has been under way for at least kHangBound.
    struct HungLoad {
        int slot = 0;
        std::string path;
        Clock::duration underWay{};
    };

    explicit VstLoadMarkers(std::string folder);

    // Writes slot `slot`'s marker durably. False (logged) when it cannot: the load then goes on without
    // that protection. A `reason` is kept in the marker as "reason" when the slot is held back for
    // something other than a load that never returned (a plug-in call that never returned on the audio
    // thread). The marker stays until it is removed, whatever load of the slot ends meanwhile.
    bool write(int slot, const std::string& path, const std::string& reason = std::string());
    // Removes slot `slot`'s marker; nothing when there is none.
    void remove(int slot);

    // A load of slot `slot`'s stored plug-in `path` begins (at `now`): its marker is written (a marker that
    // cannot be written is removed instead, logged) and the load counts as under way until endLoad, marked
    // or not, so hungLoad watches it all the same. Nothing once dropLoadsInFlight has run.
    void beginLoad(int slot, const std::string& path, Clock::time_point now = Clock::now());
    // The load begun for slot `slot` returned, whatever its outcome: its marker goes, unless a marker
    // written since (write) has taken its place.
    void endLoad(int slot);
    // This run is about to be replaced by a new one (at `now`): the markers of loads under way for less than
    // kHangBound are removed (the new run cuts them short, not their plug-ins), and loads begun from now on
    // are not marked. A load under way for longer hangs: its marker is written with hangReason, so that the
    // next start holds its plug-in back instead of loading it where nothing would end it; such loads are
    // returned, marker or not, for the caller to hand to the new run. Markers written by write stay.
    std::vector<HungLoad> dropLoadsInFlight(Clock::time_point now = Clock::now());
    // The load under way for at least kHangBound at `now`, the oldest should there be several; none when
    // there is none.
    std::optional<HungLoad> hungLoad(Clock::time_point now = Clock::now()) const;
    // The path slot `slot`'s marker names; none when there is no marker. A marker that cannot be read
    // names an empty path: some load of that slot never returned.
    std::optional<std::string> find(int slot) const;
    // The reason slot `slot`'s marker gives; empty when there is no marker or it gives none.
    std::string reason(int slot) const;

    const std::string& folder() const noexcept { return folder_; }
    std::string fileOf(int slot) const;

private:
    bool writeMarker(int slot, const std::string& path, const std::string& reason);
    void removeMarker(int slot);

    std::string folder_;
    // Held around each marker file's change, so that what the set says matches the folder.
    mutable std::mutex mutex_;
    struct LoadUnderWay {
        std::string path;
        Clock::time_point since;
        bool marked = false;  // its marker was written and is this load's
    };
    std::map<int, LoadUnderWay> loadsUnderWay_;
    bool dropped_ = false;
};

} // namespace vantorel
