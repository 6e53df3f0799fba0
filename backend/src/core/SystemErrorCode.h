#pragma once

#include <string>

namespace vantorel {

// A system error number as a short reason code that a browser words in its own language:
// "not_found", "permission", "read_only", "no_space", "not_a_folder", "is_a_folder", "exists",
// "link_loop", "io", "name_too_long", "too_many_files"; empty for any other number, which the browser
// then shows in the system's own words. The service's texts stay in the system's words (its log, and
// every client that reads them); the code goes beside them.
std::string systemErrorCode(int error);

} // namespace vantorel
