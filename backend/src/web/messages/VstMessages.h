#pragma once

#include "vst/VstLoadRefusal.h"

#include <string>

namespace vantorel {

struct MessageRequest;

// The answer to the sender of a plug-in load (or a reload of a slot from the settings) that was refused:
// {"detail": the text the log line quotes (the loader's words, the channel counts) or "", "path": the plug-in
// asked for, "reason": refusalCode, "slot": the slot, "type": "vantorel.vst.load.refused"}. Its browser shows
// it in its own language at the slot; the list that every browser gets shows the slot unchanged.
std::string vstLoadRefusedMessage(int slot, const std::string& path, const VstLoadFailure& failure);

// The plug-in slot and plug-in scan messages. They reach the engine's plug-in host; an engine without
// one ignores them all without a word. Changes to the scan folders and the slots are stored as the "vst"
// settings text (when the service has settings) so that they survive a restart. The slot operations that
// change a single value (bypass, wet/dry, parameter, preset) send nothing here: the host's slot-changed
// callback tells every client, and its configuration-changed callback keeps the stored text current.
void vstListRequest(MessageRequest& request);     // "vantorel.vst.list.request" (sender only)
void vstScan(MessageRequest& request);            // "vantorel.vst.scan"
void vstScanPathAdd(MessageRequest& request);     // "vantorel.vst.scanpath.add"
void vstScanPathRemove(MessageRequest& request);  // "vantorel.vst.scanpath.remove"
void vstSlotLoad(MessageRequest& request);        // "vantorel.vst.slot.load" (a refusal: the sender is told)
void vstSlotUnload(MessageRequest& request);      // "vantorel.vst.slot.unload"
void vstSlotBypass(MessageRequest& request);      // "vantorel.vst.slot.bypass"
void vstSlotWetDry(MessageRequest& request);      // "vantorel.vst.slot.wetDry"
void vstSlotParamSet(MessageRequest& request);    // "vantorel.vst.slot.param.set"
void vstSlotPresetSet(MessageRequest& request);   // "vantorel.vst.slot.preset.set"

} // namespace vantorel
