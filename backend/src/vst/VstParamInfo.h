#pragma once

#include <string>

namespace vantorel {

// One plug-in parameter as last read from the plug-in. Values are the plug-in's normalised 0..1.
struct VstParamInfo {
    int id = 0;
    std::string name;
    std::string label;
    float value = 0.0f;
    std::string display;
    float default_value = 0.0f;
    int step_count = 0;
    bool is_switch = false;
};

} // namespace vantorel
