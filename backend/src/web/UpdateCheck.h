#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantorel {

namespace platform {
class SessionSource;
}

// The fixed address below which every installer must lie; the manifest is this followed by
// "windows_version.txt". No update server exists yet: the reserved ".invalid" name fails the name
// lookup cleanly until one does.
inline constexpr const char* kUpdateBaseUrl = "https://updates.vantorel.invalid/updates/vantorel/";

struct UpdateCheckResult {
    bool updateAvailable = false;
    std::string current;
    std::string latest;
    std::string url;
    std::string sha256;
    std::string error;
};

struct FetchResult {
    bool ok = false;
    std::string body;
    std::string error;
};

struct DownloadResult {
    bool ok = false;
    std::int64_t bytes = 0;
    std::string error;
};

// What tests may change about an update: the server, its certificate authority, the time-outs and where
// user sessions come from. Nothing the service reads from outside (REST, WebSocket, "vantorel.cfg")
// reaches these; the service always runs with the defaults.
struct UpdateOptions {
    std::string baseUrl = kUpdateBaseUrl;
    std::string caFile;  // empty: the system's CA store
    int manifestTimeoutMs = 10000;
    int downloadTimeoutMs = 120000;
    const platform::SessionSource* sessions = nullptr;  // null: logind
};

// The options the argument-less calls use: the defaults, unless test code installed an override for
// the whole process (the web handlers of the update endpoints carry no data of their own).
UpdateOptions processUpdateOptions();
void setProcessUpdateOverride(std::optional<UpdateOptions> options);

UpdateCheckResult checkForUpdate();
UpdateCheckResult checkForUpdate(const UpdateOptions& options);
// Empty when the installer was started, else the message for the operator.
std::string runUpdate();
std::string runUpdate(const UpdateOptions& options);
std::string installUpdate(const std::string& url, const std::string& expectedSha256);
std::string installUpdate(const std::string& url, const std::string& expectedSha256, const UpdateOptions& options);

std::int64_t versionNumber(const std::string& version);
void trimInPlace(std::string& text);
bool is64Hex(const std::string& text);
bool isInstallerUrl(const std::string& url);
bool isInstallerUrl(const std::string& url, const std::string& baseUrl);
// 64 lower-case hex digits, or empty when the file cannot be read.
std::string sha256File(const std::string& path);

FetchResult fetchManifest(const std::string& url, const UpdateOptions& options);
DownloadResult downloadFile(const std::string& url, const std::string& path, const UpdateOptions& options);

// The folder installers are downloaded to: PROGRAMDATA (when set) + "/Orrisfield/Quillbrook/Vantorel",
// else "/var/lib/Orrisfield/Quillbrook/Vantorel".
std::string updateDownloadFolder();

} // namespace vantorel
