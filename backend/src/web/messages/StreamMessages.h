#pragma once

namespace vantorel {

struct MessageRequest;

// The stream-output and title messages. They reach the engine's stream manager (and its title keeper);
// an engine without one ignores them all without a word. Every change to the outputs or the title
// sources is stored in the settings (when the service has them) so that it survives a restart, and every
// client then gets the device list, which carries the outputs, the title and its sources.
void streamsListRequest(MessageRequest& request);  // "vantorel.streams.list.request" (sender only)
// "vantorel.stream.set". A message that carries "base" (an object: for the members the sender's editor
// changed, the values they had when it was filled) is answered to its sender alone with
// "vantorel.stream.set.result": {"id", "ok", "config" (the output as the lists show it)}, with "error"
// (in the log's words), "code" ("not_a_number", "not_a_flag", "unsafe_text", "no_such_output", "no_config")
// and "field" where there is one when it was refused, or "code" "changed_elsewhere" with "changed" (the
// names of the members whose value the output no longer holds as the editor had it) when another client
// changed the output meanwhile; such a save changes nothing.
void streamSet(MessageRequest& request);
void streamToggle(MessageRequest& request);        // "vantorel.stream.toggle"
void streamReset(MessageRequest& request);         // "vantorel.stream.reset"
void metadataGet(MessageRequest& request);         // "vantorel.metadata.get" (sender only)
void metadataSet(MessageRequest& request);         // "vantorel.metadata.set" (the engine's title listener tells)
// "vantorel.metadata.config.set". A message that carries "base" (the sender's form's values of the members
// it changed, as it was filled) sends only what it changed: the members it leaves out keep what is in
// force. It is answered to its sender alone with "vantorel.metadata.config.result" {"ok", "config" (the
// sources' settings in force afterwards)}, and when refused "error" (the log's words) and "code":
// "changed_elsewhere" with "changed" (members another client changed since, to something else than this
// one asks for), "not_a_number" or "not_a_flag" with "field", or "no_config".
void metadataConfigSet(MessageRequest& request);

} // namespace vantorel
