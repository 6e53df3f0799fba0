/*
 * Maps each load refusal to the fixed code a browser is told, and None to the empty string.
 */
#include "vst/VstLoadRefusal.h"

namespace vantorel {

const char* refusalCode(VstLoadRefusal refusal) noexcept {
    switch (refusal) {
    case VstLoadRefusal::None:
        return "";
    case VstLoadRefusal::NoSuchSlot:
        return "no_such_slot";
    case VstLoadRefusal::NotLoadable:
        return "not_loadable";
    case VstLoadRefusal::NoEntryPoint:
        return "no_entry_point";
    case VstLoadRefusal::EntryPointFailed:
        return "entry_point_failed";
    case VstLoadRefusal::InvalidMagic:
        return "invalid_magic";
    case VstLoadRefusal::TooManyChannels:
        return "too_many_channels";
    case VstLoadRefusal::FaultedTooOften:
        return "faulted_too_often";
    case VstLoadRefusal::PrivateCopiesTaken:
        return "private_copies_taken";
    case VstLoadRefusal::PrivateCopyFailed:
        return "private_copy_failed";
    case VstLoadRefusal::HeldBack:
        return "held_back";
    case VstLoadRefusal::NothingStored:
        return "nothing_stored";
    case VstLoadRefusal::StoredUnreadable:
        return "stored_unreadable";
    }
    // Reached only by a value outside the enumerators, such as an integer cast to the enum; it
    // gets the same empty code as None.
    return "";
}

} // namespace vantorel
