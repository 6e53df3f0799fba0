#pragma once

#include "platform/audio/AudioLibrary.h"

#include <Poco/JSON/Array.h>

#include <string>

namespace vantorel {

// The two device arrays one "vantorel.devices.list" message fills.
struct DeviceListContext {
    Poco::JSON::Array::Ptr inputs = new Poco::JSON::Array;
    Poco::JSON::Array::Ptr outputs = new Poco::JSON::Array;
};

// Appends the library's devices to the arrays: those with input channels to the inputs when collecting
// inputs, those with output channels to the outputs when collecting outputs. Devices whose name holds
// "default" or "pulse" (any letter case) are aliases of real devices and are left out, as is a device
// whose record cannot be read. Nothing for no library.
void listDevices(DeviceListContext& context, platform::AudioLibrary* library, bool collectInputs, bool collectOutputs);

// The API name of one side as the operator configured it: the side's own text unless it is empty or
// "default", else the common one, else "wasapi".
std::string configuredApiName(const std::string& sideApi, const std::string& commonApi);

} // namespace vantorel
