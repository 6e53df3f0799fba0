#include "streaming/StreamPieces.h"

namespace vantorel {

StreamPieces::StreamPieces(std::size_t pieceBytes, std::chrono::milliseconds hold)
    : pieceBytes_(pieceBytes), hold_(hold) {
    // A piece and the encoder output that completes it: sized once, so that streaming allocates nothing.
    bytes_.reserve(pieceBytes_ + 4096);
}

void StreamPieces::add(const std::uint8_t* data, std::size_t size, Clock::time_point now) {
    if (data == nullptr || size == 0) return;
    if (bytes_.empty()) oldest_ = now;
    bytes_.insert(bytes_.end(), data, data + size);
}

bool StreamPieces::due(Clock::time_point now) const noexcept {
    if (bytes_.empty()) return false;
    return bytes_.size() >= pieceBytes_ || now - oldest_ >= hold_;
}

void StreamPieces::restart(std::size_t pieceBytes) noexcept {
    clear();
    pieceBytes_ = pieceBytes;
}

void StreamPieces::clear() noexcept {
    bytes_.clear();
}

} // namespace vantorel
