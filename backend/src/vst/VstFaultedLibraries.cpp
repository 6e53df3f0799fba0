#include "vst/VstFaultedLibraries.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace vantorel {

namespace {

struct Faulted {
    std::string file;
    std::optional<platform::FileIdentity> identity;
};

std::mutex mutex;
std::vector<Faulted> faulted;
std::atomic<bool> anyFaulted{false};

} // namespace

void VstFaultedLibraries::add(const std::string& file, const std::optional<platform::FileIdentity>& identity) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool known = std::any_of(faulted.begin(), faulted.end(), [&](const Faulted& f) {
        return f.file == file && f.identity == identity;
    });
    if (!known) faulted.push_back({file, identity});
    anyFaulted.store(true, std::memory_order_release);
}

bool VstFaultedLibraries::holds(const std::string& file) {
    if (!any()) return false;
    const std::optional<platform::FileIdentity> identity = platform::fileIdentity(file);
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(faulted.begin(), faulted.end(), [&](const Faulted& f) {
        return f.file == file || (identity && f.identity == identity);
    });
}

bool VstFaultedLibraries::any() noexcept { return anyFaulted.load(std::memory_order_acquire); }

} // namespace vantorel
