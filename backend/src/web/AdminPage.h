#pragma once

#include <string_view>

namespace vantorel {

// The admin page at "/admin": the audio input and output device pickers with their level meters, in
// German, self-contained (inline style and script), so it works without the web interface.
extern const std::string_view kAdminPageHtml;

} // namespace vantorel
