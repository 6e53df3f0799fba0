#include "streaming/recorder/RecordingFolders.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace vantorel {

namespace {

constexpr const char* kProductFolder = "vantorel";

// The system's text for an error number, without any path: the recorder folds its failure lines by it.
std::string systemText(int error) { return std::system_category().message(error); }

} // namespace

RecordingFolders::RecordingFolders(std::string root, bool withProductFolder)
    : root_(std::move(root)), withProductFolder_(withProductFolder) {}

bool RecordingFolders::failed(const platform::FolderHandle& folder) {
    failure_ = std::string(folder.creationFailed() ? "cannot create the folder: " : "cannot open the folder: ") +
               systemText(folder.error());
    return false;
}

bool RecordingFolders::openRoot(bool create) {
    // Links followed: a loop of them says so in the system's words.
    return rootFolder_.isOpen() || rootFolder_.open(root_, create) || failed(rootFolder_);
}

bool RecordingFolders::openBelow(platform::FolderHandle& folder, const platform::FolderHandle& parent,
                                 const std::string& name, bool create) {
    if (folder.openChild(parent, name, create)) return true;
    if (folder.error() != ELOOP) return failed(folder);
    failure_ = "the folder '" + name + "' is a symbolic link: not followed";
    return false;
}

const platform::FolderHandle* RecordingFolders::day(const std::string& date, bool create) {
    failure_.clear();
    if (dayFolder_.isOpen() && dayName_ == date) return &dayFolder_;
    dayFolder_.close();
    dayName_.clear();
    if (!openRoot(create)) return nullptr;
    const platform::FolderHandle* parent = &rootFolder_;
    if (withProductFolder_) {
        if (!productFolder_.isOpen() && !openBelow(productFolder_, rootFolder_, kProductFolder, create)) return nullptr;
        parent = &productFolder_;
    }
    if (!openBelow(dayFolder_, *parent, date, create)) return nullptr;
    dayName_ = date;
    return &dayFolder_;
}

} // namespace vantorel
