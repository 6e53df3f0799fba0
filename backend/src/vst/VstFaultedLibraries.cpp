/*
 * Keeps a process-wide, only-growing list of faulted library images, each keyed by the name it was
 * opened under and the file identity it had then, with a count of its faulted private copies. add
 * creates or updates an entry under the mutex and then raises a flag. holds and faultedCopies read
 * that flag first, so until the first fault they skip both the identity lookup and the lock. A
 * lookup matches an entry by name, or by identity when the file's current identity is known.
 */
#include "vst/VstFaultedLibraries.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <vector>

namespace vantorel {

namespace {

struct Faulted {
    std::string file;
    std::optional<platform::FileIdentity> identity;
    int faultedCopies = 0;
};

std::mutex mutex;
std::vector<Faulted> faulted;
// Only ever set to true, and only after the entry is in the list; nothing clears it.
std::atomic<bool> anyFaulted{false};

// Whether a noted file is the one `file` names, by its name or by the file it names now (`identity`).
bool names(const Faulted& noted, const std::string& file, const std::optional<platform::FileIdentity>& identity) {
    return noted.file == file || (identity && noted.identity == identity);
}

} // namespace

void VstFaultedLibraries::add(const std::string& file, const std::optional<platform::FileIdentity>& identity,
                              bool privateCopy) {
    std::lock_guard<std::mutex> lock(mutex);
    // The same image only when name and identity both match: a name whose file was since replaced
    // (a new identity) gets an entry of its own.
    auto known = std::find_if(faulted.begin(), faulted.end(),
                              [&](const Faulted& f) { return f.file == file && f.identity == identity; });
    if (known == faulted.end()) known = faulted.insert(faulted.end(), Faulted{file, identity});
    // An image that is not a private copy still makes holds true but adds nothing to
    // faultedCopies.
    if (privateCopy) ++known->faultedCopies;
    anyFaulted.store(true, std::memory_order_release);
}

bool VstFaultedLibraries::holds(const std::string& file) {
    if (!any()) return false;
    // Looked up before the lock, so the file-system call holds up no other thread; with no
    // identity only the name can match.
    const std::optional<platform::FileIdentity> identity = platform::fileIdentity(file);
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(faulted.begin(), faulted.end(), [&](const Faulted& f) { return names(f, file, identity); });
}

int VstFaultedLibraries::faultedCopies(const std::string& file) {
    if (!any()) return 0;
    const std::optional<platform::FileIdentity> identity = platform::fileIdentity(file);
    std::lock_guard<std::mutex> lock(mutex);
    // Sums every matching entry: with ("a.so", id1, 2 copies) and ("b.so", id1, 1 copy),
    // faultedCopies("a.so") is 3 while a.so still has id1.
    return std::accumulate(faulted.begin(), faulted.end(), 0, [&](int sum, const Faulted& f) {
        return sum + (names(f, file, identity) ? f.faultedCopies : 0);
    });
}

bool VstFaultedLibraries::any() noexcept { return anyFaulted.load(std::memory_order_acquire); }

} // namespace vantorel
