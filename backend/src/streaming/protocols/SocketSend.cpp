#include "streaming/protocols/SocketSend.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketDefs.h>

#include <algorithm>
#include <climits>

namespace vantorel {

int socketSendFlags() {
#ifdef MSG_NOSIGNAL
    return MSG_NOSIGNAL;
#else
    return 0;
#endif
}

bool sendAll(Poco::Net::StreamSocket& socket, const std::uint8_t* data, std::size_t length,
             const SendFailureTexts& texts, std::string& error) {
    try {
        std::size_t sent = 0;
        while (sent < length) {
            const int chunk = static_cast<int>(std::min<std::size_t>(length - sent, INT_MAX));
            const int n = socket.sendBytes(data + sent, chunk, socketSendFlags());
            if (n < 1) {
                error = texts.closedByPeer;
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
    } catch (const Poco::Exception& e) {
        error = texts.errorPrefix + e.displayText();
        return false;
    }
    return true;
}

} // namespace vantorel
