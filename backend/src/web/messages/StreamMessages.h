#pragma once

namespace vantorel {

struct MessageRequest;

// The stream-output and title messages. They reach the engine's stream manager (and its title keeper);
// an engine without one ignores them all without a word. Every change to the outputs or the title
// sources is stored in the settings (when the service has them) so that it survives a restart, and every
// client then gets the device list, which carries the outputs, the title and its sources.
void streamsListRequest(MessageRequest& request);  // "vantorel.streams.list.request" (sender only)
void streamSet(MessageRequest& request);           // "vantorel.stream.set"
void streamToggle(MessageRequest& request);        // "vantorel.stream.toggle"
void streamReset(MessageRequest& request);         // "vantorel.stream.reset"
void metadataGet(MessageRequest& request);         // "vantorel.metadata.get" (sender only)
void metadataSet(MessageRequest& request);         // "vantorel.metadata.set" (the engine's title listener tells)
void metadataConfigSet(MessageRequest& request);   // "vantorel.metadata.config.set"

} // namespace vantorel
