#include "streaming/StreamMetadata.h"

namespace vantorel {

Poco::JSON::Object::Ptr StreamMetadata::toJson(const StreamMetadata& metadata) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("artist", metadata.artist);
    object->set("title", metadata.title);
    object->set("album", metadata.album);
    object->set("formatted", metadata.formatted);
    object->set("source", metadata.source);
    object->set("timestamp", static_cast<Poco::Int64>(metadata.timestamp));
    return object;
}

} // namespace vantorel
