/*
 * Reports the two title sources' states as JSON for the operator: each source becomes an object
 * holding its state's name, and a failed one also carries why it fails and when it tries again.
 */
#include "streaming/TitleSourceState.h"

namespace vantorel {

namespace {

const char* statusName(TitleSourceState::Status status) {
    switch (status) {
    case TitleSourceState::Status::Off:
        return "off";
    case TitleSourceState::Status::Starting:
        return "starting";
    case TitleSourceState::Status::On:
        return "on";
    case TitleSourceState::Status::Failed:
        return "failed";
    }
    // Reached only for a value outside the four enumerators, which then reads as switched off.
    return "off";
}

Poco::JSON::Object::Ptr sourceToJson(const TitleSourceState& source) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("state", std::string(statusName(source.status)));
    // Problem, detail and retry go out only while failed, so a source in any other state shows
    // just its state even if its record still holds a problem.
    if (source.status == TitleSourceState::Status::Failed) {
        object->set("problem", source.problem);
        if (!source.detail.empty()) object->set("detail", source.detail);
        // A retry of 0 means only a settings change tries again, so the key is left out.
        if (source.retrySeconds > 0) object->set("retry_s", source.retrySeconds);
    }
    return object;
}

} // namespace

Poco::JSON::Object::Ptr titleSourcesToJson(const TitleSourcesState& state) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("file", sourceToJson(state.file));
    object->set("udp", sourceToJson(state.udp));
    return object;
}

} // namespace vantorel
