#pragma once

#include "platform/files/FolderHandle.h"
#include "streaming/recorder/RecorderProblem.h"

#include <string>

namespace vantorel {

// The folders the recorder keeps below its own: the product folder ("vantorel", unless the recorder's
// folder already ends in it) and one folder per day, each opened by descriptor from the folder above
// and never through a symbolic link. The recorder's folder itself is reached as configured, links
// included: where it lies is the operator's choice, while whoever can merely write it must not be able
// to redirect what the recorder creates below it (the service runs as root). The recorder makes one of
// these for every segment it opens, so that a folder swapped for a link since the last segment is
// refused. Used by one thread alone.
class RecordingFolders {
public:
    RecordingFolders(std::string root, bool withProductFolder);

    // The folder of the day `date` ("2026-03-01"), opened through the folders above it. With `create`,
    // missing folders are made, the recorder's folder with its parents too. Null when it cannot be
    // opened (without `create`, also when a folder on the way is missing); `failure` then says why, in
    // the words the recorder logs: "the folder '2026-03-01' is a symbolic link: not followed", "cannot
    // create the folder: Read-only file system", "cannot open the folder: Permission denied".
    const platform::FolderHandle* day(const std::string& date, bool create);

    const std::string& failure() const noexcept { return problem_.text; }
    // The same with its reason code and details (RecorderProblem).
    const RecorderProblem& problem() const noexcept { return problem_; }

    // Why no segment of the day `date` could be recorded below `root` now, in the words the recorder
    // logs ("cannot create the folder: Not a directory", "cannot create the file: Read-only file
    // system", "the folder 'vantorel' is a symbolic link: not followed"); empty when one could. What is
    // missing is judged by the nearest folder that is there, which must let a folder be made; what is
    // there must be a folder (below the root, not a link), and the deepest one must let a file be
    // created. Nothing is created: a folder is only made when recording needs it. The words are the
    // problem's `text`, beside its reason code.
    static RecorderProblem whyNotRecordable(const std::string& root, bool withProductFolder, const std::string& date);

private:
    bool openRoot(bool create);
    bool openBelow(platform::FolderHandle& folder, const platform::FolderHandle& parent, const std::string& name,
                   bool create);
    // Sets `failure` from a folder that could not be made or opened; false.
    bool failed(const platform::FolderHandle& folder);

    std::string root_;
    bool withProductFolder_;
    platform::FolderHandle rootFolder_;
    platform::FolderHandle productFolder_;
    platform::FolderHandle dayFolder_;
    std::string dayName_;   // the date dayFolder_ was opened for
    RecorderProblem problem_;
};

} // namespace vantorel
