/*
 * Writes a title record as a JSON object, one key per field.
 */
#include "streaming/StreamMetadata.h"

namespace vantorel {

Poco::JSON::Object::Ptr StreamMetadata::toJson() const {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("artist", artist);
    object->set("title", title);
    object->set("album", album);
    object->set("formatted", formatted);
    object->set("source", source);
    // Cast to Poco's own 64-bit type, so the JSON value keeps every millisecond.
    object->set("timestamp", static_cast<Poco::Int64>(timestamp));
    return object;
}

} // namespace vantorel
