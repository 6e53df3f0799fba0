#pragma once

#include <Poco/JSON/Object.h>

#include <string>

namespace vantorel {

// Why the recorder cannot record (or could not, in a folder an operator chose), as a reason code with its
// details for a browser to word in its own language, beside the words the recorder logs. Codes:
//   "cannot_create_folder", "cannot_open_folder" (`error`), "folder_is_link" (`name`),
//   "cannot_create_file" (`error`), "file_exists", "cannot_write_header" (`error`),
//   "write_error" (`path`), "no_free_name" (`path`, the first name tried), "writer_stopped" (`detail`),
//   "relative_folder" (`path`: a folder not given from the root would depend on the service's working
//   folder).
// The log line's own frame (which segment, opened at the start or at an hour) is in `text` alone.
struct RecorderProblem {
    std::string code;    // empty: nothing wrong
    std::string path;    // the segment or folder concerned, where there is one
    std::string name;    // the name of a folder on the way
    int error = 0;       // the system's error number, 0 for none
    std::string detail;  // a library's own words, where they say more than the code
    std::string text;    // the words the recorder logs

    bool empty() const noexcept { return code.empty(); }

    // The details for a browser: "path", "name", "detail" where set; "system" (systemErrorCode of the
    // error, empty when it has none) and "system_text" (the system's words) where there is an error.
    Poco::JSON::Object::Ptr args() const;

    // The system's words for an error number, without a path: the recorder folds its lines by them.
    static std::string systemText(int error);
};

} // namespace vantorel
