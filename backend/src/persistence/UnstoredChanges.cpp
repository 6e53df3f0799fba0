/*
 * Process-wide record of what could not be stored, keyed by file path and then by part. notStored
 * and stored change it under mutex_ and raise version_ only on a real change, which tells the
 * writer whether to call announce. state merges each file's parts into one entry. announce runs
 * the single listener under its own mutex, apart from mutex_.
 */
#include "persistence/UnstoredChanges.h"

namespace vantorel {

UnstoredChanges& UnstoredChanges::instance() {
    // A function-local static, so the one instance is created on first use, with initialization
    // that is safe across threads.
    static UnstoredChanges changes;
    return changes;
}

bool UnstoredChanges::notStored(const std::string& path, std::vector<std::string> items, const std::string& reason,
                                const std::string& reasonCode) {
    // Single-writer files use the empty part name.
    return notStored(path, std::string(), std::move(items), reason, reasonCode);
}

bool UnstoredChanges::stored(const std::string& path) { return stored(path, std::string()); }

bool UnstoredChanges::notStored(const std::string& path, const std::string& part, std::vector<std::string> items,
                                const std::string& reason, const std::string& reasonCode) {
    // An empty item list is treated as a success.
    if (items.empty()) return stored(path, part);
    std::lock_guard lock(mutex_);
    File& file = files_[path][part];
    // An identical report returns false and leaves version_ as it was, so no announce follows.
    if (file.path == path && file.items == items && file.reason == reason && file.reasonCode == reasonCode) return false;
    file = File{path, std::move(items), reason, reasonCode};
    ++version_;
    return true;
}

bool UnstoredChanges::stored(const std::string& path, const std::string& part) {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(path);
    // Erasing a part that was never reported returns 0, so nothing changes.
    if (found == files_.end() || found->second.erase(part) == 0) return false;
    // A path with no parts left is removed, so state does not list it with no items.
    if (found->second.empty()) files_.erase(found);
    ++version_;
    return true;
}

UnstoredChanges::State UnstoredChanges::state() const {
    std::lock_guard lock(mutex_);
    State state;
    state.version = version_;
    for (const auto& [path, parts] : files_) {
        File merged{path, {}, {}, {}};
        for (const auto& entry : parts) {
            const File& part = entry.second;
            merged.items.insert(merged.items.end(), part.items.begin(), part.items.end());
            // Two parts that failed for the same cause say it once.
            if (merged.reason.find(part.reason) == std::string::npos) {
                merged.reason += (merged.reason.empty() ? "" : "; ") + part.reason;
            }
            // Only the first non-empty reason code is kept.
            if (merged.reasonCode.empty()) merged.reasonCode = part.reasonCode;
        }
        state.files.push_back(std::move(merged));
    }
    return state;
}

void UnstoredChanges::setListener(std::function<void()> listener) {
    std::lock_guard lock(listenerMutex_);
    listener_ = std::move(listener);
}

void UnstoredChanges::announce() {
    // Holding listenerMutex_ during the call makes setListener wait for a call that is still under
    // way.
    std::lock_guard lock(listenerMutex_);
    if (!listener_) return;
    try {
        listener_();
    } catch (...) {
        // Telling the browsers is a courtesy; the writer that reported goes on whatever it met.
    }
}

} // namespace vantorel
