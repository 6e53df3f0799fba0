#pragma once

#include <string>
#include <vector>

namespace vantorel::platform {

// One network interface as the kernel lists it under sys/class/net.
struct NetworkInterface {
    std::string name;
    std::string address;   // link-layer address as the kernel writes it (untrimmed); empty when unreadable
    bool hardware = false; // has a "device" link: backed by a (possibly para-virtual) device, not a bridge,
                           // veth, ifb or tun interface made up by software
};

// Hardware facts of the machine, read from the kernel's pseudo files below a root folder: "/" on the
// running machine, a fixture tree in tests. A fact that cannot be read is empty; nothing throws.
class MachineFacts {
public:
    explicit MachineFacts(std::string root = "/");

    const std::string& root() const { return root_; }

    // The text after the colon of the first "model name" line of proc/cpuinfo, untrimmed.
    std::string cpuModelName() const;
    // sys/class/dmi/id/board_serial (readable by root only on most systems) and board_name, untrimmed.
    std::string boardSerial() const;
    std::string boardName() const;
    // Every interface under sys/class/net in the order of its "ifindex" (interfaces without a readable
    // index last, by name).
    std::vector<NetworkInterface> networkInterfaces() const;

private:
    std::string path(const std::string& relative) const;

    std::string root_;
};

} // namespace vantorel::platform
