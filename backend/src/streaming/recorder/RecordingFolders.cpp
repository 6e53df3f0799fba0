#include "streaming/recorder/RecordingFolders.h"

#include <cerrno>
#include <system_error>
#include <utility>

namespace vantorel {

namespace {

constexpr const char* kProductFolder = "vantorel";

// The system's text for an error number, without any path: the recorder folds its failure lines by it.
std::string systemText(int error) { return RecorderProblem::systemText(error); }

// A folder that could not be made (or, without `created`, opened), with the system's reason.
RecorderProblem folderProblem(bool create, int error) {
    RecorderProblem problem;
    problem.code = create ? "cannot_create_folder" : "cannot_open_folder";
    problem.error = error;
    problem.text = std::string(create ? "cannot create the folder: " : "cannot open the folder: ") + systemText(error);
    return problem;
}

// The folder a path lies in, by its text: "/a/b/" and "/a/b" lie in "/a"; "/" lies in itself; a
// relative name with no folder lies in the working folder.
std::string folderAbove(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const std::size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The last name of a path, without trailing "/".
std::string lastName(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const std::size_t slash = path.rfind('/', end - 1);
    return path.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
}

} // namespace

RecordingFolders::RecordingFolders(std::string root, bool withProductFolder)
    : root_(std::move(root)), withProductFolder_(withProductFolder) {}

bool RecordingFolders::failed(const platform::FolderHandle& folder) {
    problem_ = folderProblem(folder.creationFailed(), folder.error());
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
    problem_ = {};
    problem_.code = "folder_is_link";
    problem_.name = name;
    problem_.text = "the folder '" + name + "' is a symbolic link: not followed";
    return false;
}

RecorderProblem RecordingFolders::whyNotRecordable(const std::string& root, bool withProductFolder,
                                                   const std::string& date) {
    const auto noFile = [](int error) {
        RecorderProblem problem;
        if (error == 0) return problem;
        problem.code = "cannot_create_file";
        problem.error = error;
        problem.text = "cannot create the file: " + systemText(error);
        return problem;
    };
    RecordingFolders probe(root, withProductFolder);
    if (probe.day(date, false) != nullptr) return noFile(probe.dayFolder_.creationProbe());
    // The folders that are there, from the root down: one of them failed for another reason than being
    // missing, or the deepest one must let the rest be made.
    const platform::FolderHandle* deepest = nullptr;
    if (probe.rootFolder_.isOpen()) {
        deepest = &probe.rootFolder_;
        if (probe.productFolder_.isOpen()) deepest = &probe.productFolder_;
        const platform::FolderHandle& failed = probe.productFolder_.isOpen() || !withProductFolder
                                                   ? probe.dayFolder_
                                                   : probe.productFolder_;
        if (failed.error() != ENOENT) return probe.problem_;
    } else {
        if (probe.rootFolder_.error() != ENOENT) return folderProblem(true, probe.rootFolder_.error());
        // The recorder makes its folder with every missing parent: the nearest folder that is there
        // decides, and what has the next name in it (a link to nowhere, say) is in the way.
        std::string missing = root;
        platform::FolderHandle above;
        for (;;) {
            const std::string parent = folderAbove(missing);
            if (above.open(parent, false)) break;
            if (above.error() != ENOENT || parent == missing) return folderProblem(true, above.error());
            missing = parent;
        }
        if (above.holds(lastName(missing))) return folderProblem(true, EEXIST);
        probe.rootFolder_ = std::move(above);
        deepest = &probe.rootFolder_;
    }
    const int error = deepest->creationProbe();
    return error == 0 ? RecorderProblem{} : folderProblem(true, error);
}

const platform::FolderHandle* RecordingFolders::day(const std::string& date, bool create) {
    problem_ = {};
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
