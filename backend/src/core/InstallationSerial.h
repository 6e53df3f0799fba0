#pragma once

#include "platform/files/MachineFacts.h"

#include <string>

namespace vantorel {

// The installation serial: a short, stable identifier of the machine, "VANT" followed by 24 lower-case
// hex digits of a SHA-256 over the CPU model name, the mainboard identifier and the first network
// adapter address. It is only reported, never checked, and computed afresh on every call.
//
// The machine is read through `machine`, the running machine ("/") unless a caller (a test) passes a
// fixture tree. None of these functions throws; a fact that cannot be read is the empty text.

// A copy without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string trim(const std::string& text);

// The model name of the first CPU, trimmed.
std::string cpuName(const platform::MachineFacts& machine = platform::MachineFacts());

// The mainboard serial, trimmed; the board's product name instead when the serial is empty or a
// firmware placeholder ("to be filled", "default string" in any letter case), unless that name is empty.
std::string boardId(const platform::MachineFacts& machine = platform::MachineFacts());

// The first usable adapter address (not empty, not all zero), upper case. Interfaces backed by a
// device come first: virtual ones (bridges, veth, ifb, tun) often precede them in index order and
// some get a new random address at every boot. Only when no device-backed interface has a usable
// address are the others taken, in index order.
std::string macAddress(const platform::MachineFacts& machine = platform::MachineFacts());

// SHA-256 of cpu + "|" + board + "|" + address, as 64 lower-case hex digits.
std::string machineHash(const std::string& cpu, const std::string& board, const std::string& address);

// "VANT" + the first 24 digits of machineHash; the empty text when all three facts are empty.
std::string installationSerial(const platform::MachineFacts& machine = platform::MachineFacts());

} // namespace vantorel
