/*
 * Implements the field readers that the dispatch handlers use, plus changeEpilogue, the step that
 * ends each setting change. A reader returns true with the member's value, or with the fallback
 * when the member is absent. When the member has the wrong type it logs a warning naming the
 * message type, peer and field and returns false, and the handler then stops without changing
 * anything. changeEpilogue asks the settings for a snapshot and, when marking the active bank
 * modified reports true, sends the preset list and bank state to every client.
 */
#include "web/messages/MessageRequest.h"

#include "core/LogSanitizer.h"
#include "core/MessageFields.h"
#include "persistence/Settings.h"
#include "web/WsHandler.h"
#include "engines/control/FactoryPresets.h"

#include <Poco/Logger.h>

namespace vantorel {

// Dereferenced without a check, so a handler that calls this relies on the handler holding a
// registry.
WsClientRegistry& MessageRequest::registry() const { return *handler.registry(); }

std::string MessageRequest::optString(const std::string& key) const {
    // A member that is absent or not a string reads as the empty string.
    return message->optValue<std::string>(key, std::string());
}

bool MessageRequest::flag(const std::string& key, bool fallback, bool& value) const {
    bool got = fallback;  // stays the fallback for an absent member
    // Any result other than NotAFlag, an absent member included, counts as success and writes
    // value.
    if (readFlag(message, key, got) != FlagField::NotAFlag) {
        value = got;
        return true;
    }
    warnNotAFlag(key, message->get(key));
    return false;
}

namespace {

// Reads one number member with `read`, applying the fallback for an absent member and warning for one
// that is no number.
template <typename T>
bool readField(const MessageRequest& request, const std::string& key, T fallback, T& value,
               NumberField (*read)(const Poco::JSON::Object::Ptr&, const std::string&, T&)) {
    T got = fallback;  // stays the fallback for an absent member
    if (read(request.message, key, got) != NumberField::NotANumber) {
        value = got;
        return true;
    }
    // The member is read again only to quote it in the warning.
    request.warnNotANumber(key, request.message->get(key));
    return false;
}

} // namespace

bool MessageRequest::number(const std::string& key, double fallback, double& value) const {
    return readField(*this, key, fallback, value, readNumber);
}

// Same rules as number, through readInt; what counts as a 32-bit integer is decided there.
bool MessageRequest::integer(const std::string& key, std::int32_t fallback, std::int32_t& value) const {
    return readField(*this, key, fallback, value, readInt);
}

// The type is read again here rather than passed in, and every logged text is cut to
// kLoggedTypeBytes.
void MessageRequest::warnNotANumber(const std::string& field, const Poco::Dynamic::Var& value) const {
    const std::string type = message->optValue<std::string>("type", std::string());
    poco_warning(Poco::Logger::get("vantorel.ws"),
                 sanitizeForLog(type, kLoggedTypeBytes) + " from " + peer + ": \"" +
                     sanitizeForLog(field, kLoggedTypeBytes) + "\" is not a number (" +
                     valueForLog(value, kLoggedTypeBytes) + ") -- nothing changed");
}

void MessageRequest::warnNotAFlag(const std::string& field, const Poco::Dynamic::Var& value) const {
    const std::string type = message->optValue<std::string>("type", std::string());
    poco_warning(Poco::Logger::get("vantorel.ws"),
                 sanitizeForLog(type, kLoggedTypeBytes) + " from " + peer + ": \"" +
                     sanitizeForLog(field, kLoggedTypeBytes) + "\" is not a flag (" +
                     valueForLog(value, kLoggedTypeBytes) + "; true, false, 0 or 1) -- nothing changed");
}

void changeEpilogue(const MessageRequest& request) {
    Settings* settings = request.handler.settings();
    // Without settings nothing is snapshotted or broadcast.
    if (!settings) return;
    settings->requestSnapshot();
    // The broadcasts happen only when markActiveBankModified reports true, so a run of edits to
    // the same bank sends the list and state once rather than on every change.
    if (settings->markActiveBankModified()) {
        request.registry().broadcastAll(presetListJson(settings, factoryPresets()));
        request.registry().broadcastAll(bankStateJson(settings));
    }
}

} // namespace vantorel
