#pragma once

#include <Poco/JSON/Object.h>

#include <string>

namespace vantorel {

// What one automatic title source (the watched file, the UDP listener) is doing, so that an operator sees
// a source that delivers nothing, and why, rather than a switch that is on.
struct TitleSourceState {
    enum class Status {
        Off,       // switched off
        Starting,  // started, its first look at the file or its bind not done yet
        On,        // watching a readable file, or listening
        Failed,    // switched on and delivering nothing: `problem` says why
    };
    Status status = Status::Off;
    // Failed only. The watched file: "no_path" (switched on without a path), "missing", "unreadable",
    // "not_regular" (a folder, a device or a pipe), "too_large"; the listener: "no_port", "not_an_address"
    // (the bind address is no IP address, as a host name is not), "address_not_here" (no interface of this
    // machine has it), "port_in_use", "no_permission", "bind_failed"; either: "stopped" (its thread ended
    // on an error or could not be started).
    std::string problem;
    // Failed only, where the system's or library's text says more than the problem: one line of valid
    // UTF-8, cut to a few hundred bytes.
    std::string detail;
    // Failed only: the source tries again by itself every this many seconds (a listener whose port another
    // program held, or whose address is not up yet); 0 when only a change of the settings tries again.
    int retrySeconds = 0;

    bool operator==(const TitleSourceState&) const = default;
};

struct TitleSourcesState {
    TitleSourceState file;
    TitleSourceState udp;

    bool operator==(const TitleSourcesState&) const = default;
};

// {"file": {...}, "udp": {...}}, each {"state": "off" | "starting" | "on" | "failed"} with "problem" and,
// when there is one, "detail" and "retry_s" while failed; the keys come out sorted.
Poco::JSON::Object::Ptr titleSourcesToJson(const TitleSourcesState& state);

} // namespace vantorel
