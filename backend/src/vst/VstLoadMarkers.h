#pragma once

#include <optional>
#include <string>

namespace vantorel {

// The marks that make the start-up restore of plug-in slots crash-safe. A plug-in library runs code of
// its own while it is opened (its constructors), outside any fault guard: a library that crashes there
// ends the service, and the next start would load it again and die again. So before the restore loads a
// stored slot, a marker naming the slot and the path is written to the data folder and forced to the
// disk; it is removed once the load returned. A marker found at the next start names a load that never
// returned. One file per slot: "vst-loading-slot<N>.json", holding {"path": ..., "slot": N}.
class VstLoadMarkers {
public:
    explicit VstLoadMarkers(std::string folder);

    // Writes slot `slot`'s marker durably. False (logged) when it cannot: the load then goes on without
    // that protection. A `reason` is kept in the marker as "reason" when the slot is held back for
    // something other than a load that never returned (a plug-in call that never returned on the audio
    // thread).
    bool write(int slot, const std::string& path, const std::string& reason = std::string()) const;
    // Removes slot `slot`'s marker; nothing when there is none.
    void remove(int slot) const;
    // The path slot `slot`'s marker names; none when there is no marker. A marker that cannot be read
    // names an empty path: some load of that slot never returned.
    std::optional<std::string> find(int slot) const;
    // The reason slot `slot`'s marker gives; empty when there is no marker or it gives none.
    std::string reason(int slot) const;

    const std::string& folder() const noexcept { return folder_; }
    std::string fileOf(int slot) const;

private:
    std::string folder_;
};

} // namespace vantorel
