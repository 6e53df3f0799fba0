/*
 * Hands the content to the synced file writer with owner-only access, so permissions and
 * durability come from one place.
 */
#include "platform/OwnerOnlyFile.h"

#include "platform/DurableFile.h"

namespace vantorel::platform {

void writeOwnerOnlyFile(const std::string& path, const std::string& content) {
    writeSyncedFile(path, content, FileAccess::OwnerOnly);
}

} // namespace vantorel::platform
