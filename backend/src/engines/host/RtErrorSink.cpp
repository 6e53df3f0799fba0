/*
 * Keeps only the latest audio library error report, copying its text into the fixed buffer under
 * the mutex, and counts reports; lastMessage copies text and type out under that mutex.
 */
#include "engines/host/RtErrorSink.h"

#include <algorithm>
#include <cstring>

namespace vantorel {

void RtErrorSink::report(int32_t errorType, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        type = errorType;
        // A 600-character text keeps its first 511 characters, leaving room for the zero byte.
        const std::size_t length = std::min(text.size(), kMessageSize - 1);
        std::memcpy(message.data(), text.data(), length);
        message[length] = '\0';
    }
    reports.fetch_add(1);
}

std::string RtErrorSink::lastMessage(int32_t* lastType) {
    std::lock_guard<std::mutex> lock(mutex);
    if (lastType != nullptr) *lastType = type;
    return std::string(message.data());
}

} // namespace vantorel
