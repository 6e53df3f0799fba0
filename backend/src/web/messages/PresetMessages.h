#pragma once

namespace vantorel {

struct MessageRequest;
class WsHandler;

// The preset and stage-reload messages: list, apply, save, import and delete presets, and set one stage
// (or one plug-in slot) back to what the active preset holds. None answers with an error: refusals are
// warnings in the log.
void presetListRequest(MessageRequest& request);  // "vantorel.preset.list.request"
void stageReload(MessageRequest& request);        // "vantorel.stage.reload", "vantorel.filter.reload"
void presetApply(MessageRequest& request);        // "vantorel.preset.apply"
void presetSave(MessageRequest& request);         // "vantorel.preset.save"
void presetImport(MessageRequest& request);       // "vantorel.preset.import"
void presetDelete(MessageRequest& request);       // "vantorel.preset.delete"

// Sends the preset list to every client when an import of this session still owes it. The session calls
// it once the browser pauses or leaves, the dispatcher before any other message of the session, so the
// list of a whole import file goes out once and still ahead of what the browser asks next. Never throws.
void sendOwedPresetList(WsHandler& handler);

} // namespace vantorel
