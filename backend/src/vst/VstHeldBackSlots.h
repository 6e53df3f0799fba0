#pragma once

#include <string>
#include <vector>

namespace vantorel {

// The plug-in slots a run holds back, handed to a new run in place of it through the new run's
// environment, so that the hold-back never rests on the disk: with the data folder full (or unwritable)
// the load markers cannot be written, and a new run that only looked at them would load the plug-in that
// hung again, and hang again.
//
// The variable is read by a process that anyone who starts the service can give any environment, so
// what it carries can do no more than hold a stored slot back: a slot number, a reason chosen from a
// fixed table (never a text of its own, which would reach the log and the browser) and the SHA-256 of
// the plug-in's path (never a path, which could name anything). A slot is held back only when its stored
// path has that digest. Entries: "<slot>:<reason code>:<64 hex digits or *>", joined by ",". "*" holds back
// whatever the slot stores (the run that hung could not tell which plug-in it was inside).
inline constexpr const char* kHeldBackSlotsVariable = "VANTOREL_HELD_BACK_SLOTS";

// One slot to hold back, as the handing run knows it: the path it holds back (empty: whatever is stored)
// and the reason shown in its record (empty: its load never returned, shown as crashed at start).
struct VstHeldBackSlot {
    int slot = 0;
    std::string path;
    std::string reason;
};

// One entry read back: the slot, the digest of the path it holds back ("*": any) and the reason's text.
struct VstHandedOverHold {
    int slot = 0;
    std::string pathDigest;
    std::string reason;

    // Whether it holds back the plug-in stored at `path` (a slot stored without a path holds nothing).
    bool holds(const std::string& path) const;
};

// The variable's value for `slots`; a slot whose reason has no code (no reason this program gives) is
// left out: its marker, when there is one, still holds it back.
std::string encodeHeldBackSlots(const std::vector<VstHeldBackSlot>& slots);

// The entries of a value, each checked in full; an entry that is not one (wrong form, a slot outside 1..8
// or given twice, an unknown reason) is left out and described in `refused` (cut and cleaned for the log).
// A value longer than any this program writes is refused whole.
std::vector<VstHandedOverHold> decodeHeldBackSlots(const std::string& value, std::vector<std::string>& refused);

// The digest the variable carries for `path`: SHA-256 in lower-case hex, "*" for an empty path.
std::string heldBackPathDigest(const std::string& path);

} // namespace vantorel
