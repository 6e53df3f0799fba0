#include "platform/shell/SystemdServiceRegistrar.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <fstream>

namespace vantorel::platform {

namespace {

// Unit and service names: what systemd accepts, and nothing that could leave the unit folder.
void checkServiceName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name.front() == '.') {
        throw Poco::InvalidArgumentException("invalid service name", name);
    }
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == '_' || c == '.' || c == ':' || c == '@';
        if (!allowed) throw Poco::InvalidArgumentException("invalid service name", name);
    }
}

// A line break or other control character in a command-line text would start a new directive in the
// unit file (an ExecStartPre= of the caller's choosing, say): refuse such texts outright.
void checkSingleLine(const std::string& what, const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) throw Poco::InvalidArgumentException(what + " must be one line of text", text);
    }
}

// systemd expands "%x" specifiers in most settings; "%%" is a literal percent sign.
std::string escapeSpecifiers(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// ExecStart= splits on blanks and expands "$NAME" and "%x": quote the path and escape what it may hold.
std::string quoteCommand(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    out += '"';
    return out;
}

} // namespace

SystemdServiceRegistrar::SystemdServiceRegistrar(std::unique_ptr<SystemctlRunner> systemctl, std::string unitFolder)
    : systemctl_(std::move(systemctl)), unitFolder_(std::move(unitFolder)) {}

std::string SystemdServiceRegistrar::unitText(const ServiceRegistration& r) {
    checkServiceName(r.name);
    checkSingleLine("the display name", r.displayName);
    checkSingleLine("the description", r.description);
    checkSingleLine("the executable path", r.executablePath);
    std::string text;
    text += "[Unit]\n";
    text += "Description=" + escapeSpecifiers(r.displayName) + "\n";
    // systemd has one descriptive text per unit; the longer description rides along as an extension key,
    // which systemd keeps and ignores.
    text += "X-Description=" + escapeSpecifiers(r.description) + "\n";
    text += "After=network.target sound.target\n";
    // A station must not stay off air for good: systemd starts the service again after every failure, for
    // as long as it fails, at the pace RestartSec gives, so that it comes back by itself once what stopped
    // it is mended (a disk freed, a server port given back). No start limit: systemd would otherwise give
    // up after a few failed starts and leave the station off air until someone acts. (systemd 252, the one
    // of Debian 12, has no growing delay between restarts: RestartSteps= came later.)
    text += "StartLimitIntervalSec=0\n";
    text += "\n[Service]\n";
    // The service tells systemd when it serves (READY=1), and meanwhile what it waits for (STATUS=): a
    // service that waits for its configuration or data root, or fails, is never shown as running.
    text += "Type=notify\n";
    text += "ExecStart=" + quoteCommand(r.executablePath) + "\n";
    // A wait for the configuration or the data root (a disk mounted later) may last: systemd must not end
    // it as a start that took too long, which would only start the same wait again.
    text += "TimeoutStartSec=infinity\n";
    // Above the stop's own bound (handlers 5 s, the last saves and the database a few seconds more): the
    // stop ends by itself and names what it loses, never by systemd's SIGKILL.
    text += "TimeoutStopSec=30\n";
    // Only after a failure (an exit code other than 0, a fatal signal): a clean stop stays stopped.
    text += "Restart=on-failure\n";
    // One start every 5 s: soon back on air, and a start that keeps failing costs little and logs 12
    // lines a minute, not hundreds.
    text += "RestartSec=5\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

std::string SystemdServiceRegistrar::unitPath(const std::string& name) const {
    return unitFolder_ + "/" + name + ".service";
}

void SystemdServiceRegistrar::systemctl(const std::vector<std::string>& arguments) {
    const int code = systemctl_->run(arguments);
    if (code != 0) {
        std::string command = "systemctl";
        for (const auto& argument : arguments) command += " " + argument;
        throw Poco::SystemException(command + " failed with exit code " + std::to_string(code));
    }
}

void SystemdServiceRegistrar::registerService(const ServiceRegistration& registration) {
    const std::string text = unitText(registration);
    const std::string path = unitPath(registration.name);
    if (Poco::File(path).exists()) throw Poco::ExistsException("the service is already registered", path);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) throw Poco::CreateFileException("cannot write the service unit", path);
    }
    try {
        systemctl({"daemon-reload"});
        if (registration.automaticStart) systemctl({"enable", registration.name + ".service"});
    } catch (...) {
        // Leave no half-registered service behind: the unit file goes again.
        try {
            Poco::File(path).remove();
            systemctl_->run({"daemon-reload"});
        } catch (...) {
        }
        throw;
    }
}

void SystemdServiceRegistrar::unregisterService(const std::string& name) {
    checkServiceName(name);
    const std::string path = unitPath(name);
    if (!Poco::File(path).exists()) throw Poco::NotFoundException("the service is not registered", path);
    systemctl({"disable", name + ".service"});
    Poco::File(path).remove();
    systemctl({"daemon-reload"});
}

} // namespace vantorel::platform
