#pragma once

namespace vantorel {

// The version this build reports everywhere (start-up line, bank metadata, update check).
inline constexpr const char* kVersion = "35.0925";

} // namespace vantorel
