/*
 * Checks a fixed update server for a newer installer and, on request, downloads, verifies and
 * starts it. checkForUpdate fetches a three-line manifest (version, installer URL, SHA-256),
 * validates each line and compares versions as numbers. runUpdate passes a newer entry to
 * installUpdate. installUpdate downloads into a private folder, hashes the file, makes it
 * executable only on a match and starts it in the first logged-in non-root user session. Each
 * entry point has an argument-less form that uses the process-wide options: the defaults, unless
 * setProcessUpdateOverride replaced them under overrideMutex.
 */
#include "web/UpdateCheck.h"

#include "core/Version.h"
#include "platform/update/DetachedLauncher.h"
#include "platform/update/HttpsTransfer.h"
#include "platform/update/UserSessions.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/DigestEngine.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vantorel {

namespace {

// Caps the manifest body at 1 MiB; the error text reports it as 1048576 / 1024 = 1024 KiB.
constexpr std::size_t kManifestLimitBytes = 1048576;
// Caps an installer at 128 MiB (134217728 / 1048576). It is checked against Content-Length before
// any byte is written and against the running total while writing.
constexpr std::int64_t kDownloadLimitBytes = 134217728;
constexpr const char* kNoSessionText =
    "no interactive user session found to launch the installer in (log in on the console or via Remote "
    "Desktop, then retry)";

// Guards overrideOptions; both accessors lock it, so a test may swap options while request
// handlers read them.
std::mutex overrideMutex;
// Empty means the defaults of UpdateOptions.
std::optional<UpdateOptions> overrideOptions;

// The user agent carries the running version; an empty caFile selects the system's CA store.
platform::HttpsSettings httpsSettings(const UpdateOptions& options) {
    return {std::string("Quillbrook-Vantorel/") + kVersion, options.caFile};
}

// Accepts only digits around one dot, with exactly four digits after it: "3.0415" passes, "3.415"
// fails on length and "3.04a5" on the letter.
bool isVersionText(const std::string& version) {
    const auto dot = version.find('.');
    if (dot == std::string::npos || version.size() - dot - 1 != 4) return false;
    for (std::size_t i = 0; i < version.size(); ++i) {
        if (i != dot && !std::isdigit(static_cast<unsigned char>(version[i]))) return false;
    }
    return true;
}

// Digests are compared in lower case, because sha256File yields lower-case hex while the manifest
// may carry upper case.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads one line ending in a line feed, or the rest of the text; false when nothing is left.
bool nextLine(const std::string& body, std::size_t& position, std::string& line) {
    if (position >= body.size()) return false;
    const auto end = body.find('\n', position);
    if (end == std::string::npos) {
        line = body.substr(position);
        position = body.size();
    } else {
        line = body.substr(position, end - position);
        position = end + 1;
    }
    return true;
}

// Parents are created too, owned by the service and not writable by others, so nobody else can place or
// swap a file in it.
void createFolder(const std::string& folder) {
    // Creates each prefix ending before a slash, then the full path: "/var/lib/x" gives "/var",
    // "/var/lib", "/var/lib/x". The search starts at index 1 so a leading slash yields no empty
    // name, and mkdir failures such as an existing folder are ignored.
    for (std::size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
        const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
        ::mkdir(part.c_str(), 0755);
        if (slash == std::string::npos) break;
    }
}

// Collects every name ending in ".exe" first and unlinks only after closedir, so the folder is not
// changed while it is being read; a missing folder does nothing.
void deleteLeftoverInstallers(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) names.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : names) ::unlink((folder + "/" + name).c_str());
}

// The boot-time clock keeps counting through suspend. The millisecond count is cut to 32 bits, so
// it only serves to tell file names apart.
std::uint32_t millisecondsSinceBoot() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1000000u);
}

} // namespace

// Returns a copy, so a caller keeps consistent options even if an override is set afterwards.
UpdateOptions processUpdateOptions() {
    std::lock_guard<std::mutex> lock(overrideMutex);
    return overrideOptions ? *overrideOptions : UpdateOptions{};
}

void setProcessUpdateOverride(std::optional<UpdateOptions> options) {
    std::lock_guard<std::mutex> lock(overrideMutex);
    overrideOptions = std::move(options);
}

// Turns "X.MMDD" into X*10000 + MM*100 + DD for ordering: "2.0315" gives 20315. A short fraction
// is left-padded, so "2.315" becomes "0315" and also gives 20315. Empty text, a missing dot or
// digits that stoll rejects give 0.
std::int64_t versionNumber(const std::string& version) {
    const auto dot = version.find('.');
    if (version.empty() || dot == std::string::npos) return 0;
    try {
        const std::int64_t major = std::stoll(version.substr(0, dot));
        std::string fraction = version.substr(dot + 1);
        if (fraction.size() < 4) fraction.insert(0, 4 - fraction.size(), '0');
        const std::int64_t month = std::stoll(fraction.substr(0, 2));
        const std::int64_t day = std::stoll(fraction.substr(2, 2));
        return major * 10000 + month * 100 + day;
    } catch (const std::exception&) {
        return 0;
    }
}

// Strips leading and trailing whitespace, including the carriage return that a CRLF manifest
// leaves at each line end; text of only spaces becomes empty.
void trimInPlace(std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    std::size_t end = text.size();
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    text = text.substr(begin, end - begin);
}

// Takes hex digits of either case; the case is made uniform only at the comparison in
// installUpdate.
bool is64Hex(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool isInstallerUrl(const std::string& url) { return isInstallerUrl(url, kUpdateBaseUrl); }

// The URL must start with baseUrl and end in ".exe" with at least one character before it (hence
// size + 5). The part after the base may hold only letters, digits, '_', '-' and '.':
// "setup-1.exe" passes, "sub/setup.exe" fails on the slash and "a..exe" on the double dot.
bool isInstallerUrl(const std::string& url, const std::string& baseUrl) {
    if (url.size() < baseUrl.size() + 5 || url.compare(0, baseUrl.size(), baseUrl) != 0) return false;
    if (url.compare(url.size() - 4, 4, ".exe") != 0) return false;
    const std::string name = url.substr(baseUrl.size());
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
    }
    return name.find("..") == std::string::npos;
}

// Hashes in 64 KiB chunks; an open or read error yields empty, which installUpdate reports as a
// failed computation rather than a mismatch.
std::string sha256File(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return {};
    Poco::Crypto::DigestEngine engine("SHA256");
    std::vector<char> buffer(65536);
    std::size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) engine.update(buffer.data(), got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return {};
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Reads 8 KiB pieces until readBody returns 0. Going over the limit discards what was read and
// closes the handles before returning; otherwise ok is set with the body read so far.
FetchResult fetchManifest(const std::string& url, const UpdateOptions& options) {
    FetchResult result;
    platform::HttpHandles handles;
    if (!platform::httpGet(url, options.manifestTimeoutMs, httpsSettings(options), handles, result.error)) {
        return result;
    }
    std::vector<char> piece(8192);
    for (;;) {
        const std::size_t got = platform::readBody(handles, piece.data(), piece.size());
        if (got == 0) break;
        if (result.body.size() + got > kManifestLimitBytes) {
            result.body.clear();
            result.error = "response exceeds " + std::to_string(kManifestLimitBytes / 1024) + " KiB manifest limit";
            platform::closeHttpHandles(handles);
            return result;
        }
        result.body.append(piece.data(), got);
    }
    platform::closeHttpHandles(handles);
    result.ok = true;
    return result;
}

DownloadResult downloadFile(const std::string& url, const std::string& path, const UpdateOptions& options) {
    DownloadResult result;
    platform::HttpHandles handles;
    if (!platform::httpGet(url, options.downloadTimeoutMs, httpsSettings(options), handles, result.error)) {
        return result;
    }
    // Poco gives a negative value when the response declares no length, so only the running total
    // below limits such a download.
    const std::int64_t declared = handles.response.getContentLength64();
    if (declared > kDownloadLimitBytes) {
        result.error = "download exceeds " + std::to_string(kDownloadLimitBytes / 1048576) +
                       " MiB limit (Content-Length: " + std::to_string(declared) + ")";
        platform::closeHttpHandles(handles);
        return result;
    }
    // Not executable yet: it becomes so only once its digest matched.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        result.error = "cannot create " + path + " (" + std::to_string(errno) + ")";
        platform::closeHttpHandles(handles);
        return result;
    }
    // Each 64 KiB piece is checked against the limit before it is written; an oversized transfer
    // closes and deletes the file.
    std::vector<char> piece(65536);
    std::int64_t total = 0;
    bool writeFailed = false;
    for (;;) {
        const std::size_t got = platform::readBody(handles, piece.data(), piece.size());
        if (got == 0) break;
        if (total + static_cast<std::int64_t>(got) > kDownloadLimitBytes) {
            ::close(fd);
            ::unlink(path.c_str());
            result.error = "download exceeds " + std::to_string(kDownloadLimitBytes / 1048576) + " MiB limit";
            platform::closeHttpHandles(handles);
            return result;
        }
        std::size_t written = 0;
        // Loops until the whole piece is written, retrying after EINTR; any other error or a
        // zero-byte write stops the loop.
        while (written < got) {
            const ssize_t n = ::write(fd, piece.data() + written, got - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeFailed = true;
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        total += static_cast<std::int64_t>(written);
        // A short write (a full disk) ends the transfer like a failing read: the digest check that follows
        // rejects the incomplete file.
        if (writeFailed) break;
    }
    ::close(fd);
    platform::closeHttpHandles(handles);
    // bytes counts what reached the file, which after a failed write is less than what was
    // received.
    result.bytes = total;
    result.ok = true;
    return result;
}

// PROGRAMDATA is used only when set and non-empty; otherwise the root is /var/lib.
std::string updateDownloadFolder() {
    const char* programData = std::getenv("PROGRAMDATA");
    const std::string root = programData != nullptr && *programData != '\0' ? programData : "/var/lib";
    return root + "/Orrisfield/Quillbrook/Vantorel";
}

UpdateCheckResult checkForUpdate() { return checkForUpdate(processUpdateOptions()); }

// Version, URL and digest must be the first three lines, and any later lines are ignored. All
// three are trimmed before validation. A valid manifest whose version is equal to or older than
// the running one yields updateAvailable false with no error.
UpdateCheckResult checkForUpdate(const UpdateOptions& options) {
    UpdateCheckResult result;
    result.current = kVersion;
    const FetchResult fetched = fetchManifest(options.baseUrl + "windows_version.txt", options);
    if (!fetched.ok) {
        result.error = fetched.error.empty() ? "fetch failed" : fetched.error;
        return result;
    }
    std::size_t position = 0;
    std::string version, url, sha256;
    if (!nextLine(fetched.body, position, version)) {
        result.error = "manifest: missing version";
        return result;
    }
    if (!nextLine(fetched.body, position, url)) {
        result.error = "manifest: missing url";
        return result;
    }
    if (!nextLine(fetched.body, position, sha256)) {
        result.error = "manifest: missing sha256";
        return result;
    }
    trimInPlace(version);
    trimInPlace(url);
    trimInPlace(sha256);
    if (!isVersionText(version)) {
        result.error = "manifest: version is not X.MMDD";
        return result;
    }
    if (!isInstallerUrl(url, options.baseUrl)) {
        result.error = "manifest: installer URL is not a file under " + options.baseUrl;
        return result;
    }
    if (!is64Hex(sha256)) {
        result.error = "manifest: SHA-256 is not 64 hex characters";
        return result;
    }
    result.latest = version;
    result.url = url;
    result.sha256 = sha256;
    result.updateAvailable = versionNumber(result.current) < versionNumber(result.latest);
    return result;
}

std::string runUpdate() { return runUpdate(processUpdateOptions()); }

// An empty result means the installer was started; a failed check or an up-to-date manifest
// returns a message instead.
std::string runUpdate(const UpdateOptions& options) {
    const UpdateCheckResult check = checkForUpdate(options);
    if (!check.error.empty()) return "update check failed: " + check.error;
    if (check.updateAvailable) return installUpdate(check.url, check.sha256, options);
    return "no newer version to install (running " + check.current + ", manifest " + check.latest + ")";
}

std::string installUpdate(const std::string& url, const std::string& expectedSha256) {
    return installUpdate(url, expectedSha256, processUpdateOptions());
}

std::string installUpdate(const std::string& url, const std::string& expectedSha256, const UpdateOptions& options) {
    // Checked again here because callers may pass a URL and digest that did not come through
    // checkForUpdate.
    if (!isInstallerUrl(url, options.baseUrl) || !is64Hex(expectedSha256)) {
        return "refusing to install: the manifest entry is not a verifiable installer";
    }
    const std::string folder = updateDownloadFolder();
    createFolder(folder);
    // Installers left by earlier runs are removed before each download, so they do not pile up in
    // the folder.
    deleteLeftoverInstallers(folder);
    // The process id plus the milliseconds since boot keep the names of successive downloads
    // apart.
    const std::string destination = folder + "/quillbrook_vantorel_update_" + std::to_string(::getpid()) + "_" +
                                    std::to_string(millisecondsSinceBoot()) + ".exe";

    const DownloadResult downloaded = downloadFile(url, destination, options);
    if (!downloaded.ok) return "download failed: " + downloaded.error;

    const std::string expected = lower(expectedSha256);
    const std::string computed = sha256File(destination);
    // The file is deleted on any failed check, so only a file whose digest matched reaches the
    // chmod to 0755.
    if (computed.empty() || computed != expected) {
        ::unlink(destination.c_str());
        if (computed.empty()) return "SHA-256 computation failed";
        return "SHA-256 mismatch: expected " + expected + " got " + computed;
    }
    ::chmod(destination.c_str(), 0755);

    // The installer never runs as root: a session of uid 0 is passed over.
    platform::LogindSessionSource logind;
    // Test options may supply their own session source; otherwise logind is asked. The first
    // non-root session in the source's order is chosen.
    const platform::SessionSource& source = options.sessions != nullptr ? *options.sessions : logind;
    std::optional<platform::UserSession> chosen;
    for (const auto& session : source.activeUserSessions()) {
        if (session.uid != 0) {
            chosen = session;
            break;
        }
    }
    if (!chosen) return kNoSessionText;

    // A nonzero result is the launch error, reported together with the chosen session's id.
    const int error = platform::launchDetached(destination, chosen->uid, chosen->display);
    if (error != 0) return "CreateProcessAsUser failed (session " + chosen->id + "): " + std::to_string(error);
    return {};
}

} // namespace vantorel
