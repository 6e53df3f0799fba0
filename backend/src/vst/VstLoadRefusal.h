#pragma once

#include <string>

namespace vantorel {

// Why a plug-in load was refused, one value per refusal the load paths log, so that whoever asked for
// the load (a browser) can be told why in its own language rather than only the log.
enum class VstLoadRefusal {
    None,
    NoSuchSlot,          // a slot number outside 1..8
    NotLoadable,         // the loader refused the file: no shared library, missing, or lacking a library it needs
    NoEntryPoint,        // a shared library without "VSTPluginMain" or "main" (and no VST2 companion)
    EntryPointFailed,    // the entry point faulted or returned no plug-in
    InvalidMagic,        // the entry point returned something that is no VST2 plug-in
    TooManyChannels,     // more inputs or outputs than the host's buffers hold
    FaultedTooOften,     // the file and its private copies faulted too often in this run
    PrivateCopiesTaken,  // a private copy was needed and the link-map namespaces for them are all taken
    PrivateCopyFailed,   // a private copy was needed and could not be made or opened
    HeldBack,            // a reload from the settings of a slot held back from this run
    NothingStored,       // a reload from the settings of a slot the settings hold nothing for
    StoredUnreadable,    // a reload from the settings whose stored block cannot be read
};

// The refusal and, where the log line quotes one, the text behind it (the loader's words, the channel
// counts, the reason a slot is held back), to be shown as given.
struct VstLoadFailure {
    VstLoadRefusal refusal = VstLoadRefusal::None;
    std::string detail;
    // The plug-in a reload from the settings was for (the stored path); empty where the caller named it.
    std::string storedPath;
};

// The code a browser is told: "no_such_slot", "not_loadable", "no_entry_point", "entry_point_failed",
// "invalid_magic", "too_many_channels", "faulted_too_often", "private_copies_taken", "private_copy_failed",
// "held_back", "nothing_stored", "stored_unreadable"; "" for None.
const char* refusalCode(VstLoadRefusal refusal) noexcept;

} // namespace vantorel
