#include "web/messages/MessageRequest.h"

#include "persistence/Settings.h"
#include "web/WsHandler.h"
#include "engines/control/FactoryPresets.h"

namespace vantorel {

WsClientRegistry& MessageRequest::registry() const { return *handler.registry(); }

std::string MessageRequest::optString(const std::string& key) const {
    return message->optValue<std::string>(key, std::string());
}

int MessageRequest::optInt(const std::string& key, int fallback) const { return message->optValue<int>(key, fallback); }

bool MessageRequest::optBool(const std::string& key, bool fallback) const {
    return message->optValue<bool>(key, fallback);
}

double MessageRequest::number(const std::string& key, double fallback) const {
    return getDoubleOr(message, key, fallback);
}

void changeEpilogue(const MessageRequest& request) {
    Settings* settings = request.handler.settings();
    if (!settings) return;
    settings->requestSnapshot();
    if (settings->markActiveBankModified()) {
        request.registry().broadcastAll(presetListJson(settings, factoryPresets()));
        request.registry().broadcastAll(bankStateJson(settings));
    }
}

} // namespace vantorel
