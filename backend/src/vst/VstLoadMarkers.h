#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace vantorel {

// The marks that make the start-up restore of plug-in slots crash-safe. A plug-in library runs code of
// its own while it is opened (its constructors), outside any fault guard: a library that crashes there
// ends the service, and the next start would load it again and die again. So before the restore loads a
// stored slot, a marker naming the slot and the path is written to the data folder and forced to the
// disk; it is removed once the load returned. A marker found at the next start names a load that never
// returned. One file per slot: "vst-loading-slot<N>.json", holding {"path": ..., "slot": N}.
// The object also knows which of its markers stand for loads still under way, so that a run ending on
// purpose (a new run in place of it) does not leave them to hold working plug-ins back. Any thread.
class VstLoadMarkers {
public:
    explicit VstLoadMarkers(std::string folder);

    // Writes slot `slot`'s marker durably. False (logged) when it cannot: the load then goes on without
    // that protection. A `reason` is kept in the marker as "reason" when the slot is held back for
    // something other than a load that never returned (a plug-in call that never returned on the audio
    // thread). The marker stays until it is removed, whatever load of the slot ends meanwhile.
    bool write(int slot, const std::string& path, const std::string& reason = std::string());
    // Removes slot `slot`'s marker; nothing when there is none.
    void remove(int slot);

    // A load of slot `slot`'s stored plug-in `path` begins: its marker is written (a marker that cannot be
    // written is removed instead, logged) and the load counts as under way until endLoad. Nothing once
    // dropLoadsInFlight has run.
    void beginLoad(int slot, const std::string& path);
    // The load begun for slot `slot` returned, whatever its outcome: its marker goes, unless a marker
    // written since (write) has taken its place.
    void endLoad(int slot);
    // This run is about to be replaced by a new one: the markers of loads still under way are removed (the
    // new run cuts them short, not their plug-ins), and loads begun from now on are not marked. Markers
    // written by write stay.
    void dropLoadsInFlight();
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
    std::mutex mutex_;
    std::set<int> loadsUnderWay_;
    bool dropped_ = false;
};

} // namespace vantorel
