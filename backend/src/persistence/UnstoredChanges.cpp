#include "persistence/UnstoredChanges.h"

namespace vantorel {

UnstoredChanges& UnstoredChanges::instance() {
    static UnstoredChanges changes;
    return changes;
}

bool UnstoredChanges::notStored(const std::string& path, std::vector<std::string> items, const std::string& reason,
                                const std::string& reasonCode) {
    if (items.empty()) return stored(path);
    std::lock_guard lock(mutex_);
    File& file = files_[path];
    if (file.path == path && file.items == items && file.reason == reason && file.reasonCode == reasonCode) return false;
    file = File{path, std::move(items), reason, reasonCode};
    ++version_;
    return true;
}

bool UnstoredChanges::stored(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (files_.erase(path) == 0) return false;
    ++version_;
    return true;
}

UnstoredChanges::State UnstoredChanges::state() const {
    std::lock_guard lock(mutex_);
    State state;
    state.version = version_;
    for (const auto& entry : files_) state.files.push_back(entry.second);
    return state;
}

void UnstoredChanges::setListener(std::function<void()> listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

void UnstoredChanges::announce() {
    std::lock_guard lock(listenerMutex_);
    if (!listener_) return;
    try {
        listener_();
    } catch (...) {
        // Telling the browsers is a courtesy; the writer that reported goes on whatever it met.
    }
}

} // namespace vantorel
