#pragma once

#include "engines/stages/Agc.h"
#include "engines/stages/Autoeq.h"
#include "engines/stages/BassMono.h"
#include "engines/stages/Bassdrive.h"
#include "engines/stages/Bassmax.h"
#include "engines/stages/Brickwall.h"
#include "engines/stages/Declip.h"
#include "engines/stages/Dehiss.h"
#include "engines/stages/Dehum.h"
#include "engines/stages/Delos.h"
#include "engines/stages/Desser.h"
#include "engines/stages/Dyneq.h"
#include "engines/stages/Eq.h"
#include "engines/stages/Exciter.h"
#include "engines/stages/Expander.h"
#include "engines/stages/Glue.h"
#include "engines/stages/Mbagc.h"
#include "engines/stages/Mbc.h"
#include "engines/stages/Msc.h"
#include "engines/stages/Natdyn.h"
#include "engines/stages/Phase.h"
#include "engines/stages/Softclip.h"
#include "engines/stages/Stereo.h"
#include "engines/stages/Subsonic.h"
#include "engines/stages/Truebass.h"

#include <cstdint>
#include <string>

namespace vantorel {

// Everything the engine is configured with: the device and thread section, then one parameter record
// per processing stage, each named by its stage id. The service fills the device section and moves the
// record into the engine, which keeps its own copy; from then on only the engine's setters change it.
// A default-constructed record wants audio but has every stage switched off.
//
// The audio thread reads a few fields without a lock (channels, declip.threshold, agc and eq enabled,
// the agc, mbagc and autoeq values of their slow control steps): each is one aligned value of at most
// 64 bits, read whole through the AtomicAccess helpers.
struct EngineConfig {
    struct FileWriterConfig {
        bool enabled = false;     // recorder on
        std::string path;         // recorder base folder; empty = the recorder's default

        bool operator==(const FileWriterConfig&) const = default;
    };

    // Device and thread section.
    bool enabled = true;                          // audio wanted; device setters restart streams only while set
    std::string api = "default";                  // API of both sides ("wasapi", "asio", "ds")
    std::string apiIn = "default";                // empty or "default" = api
    std::string apiOut = "default";               // empty or "default" = api
    std::string deviceIn;                         // empty = system default input
    std::string deviceOut;                        // empty = system default output
    uint32_t sampleRate = 48000;                  // Hz
    uint32_t bufferFrames = 256;                  // frames per block
    uint32_t channels = 2;                        // engine start runs 0 as 2 and above 8 as 8
    bool exclusive = false;                       // exclusive (hog) device mode
    bool realtime = true;                         // real-time scheduling of the audio threads
    int32_t wasapiBuffers = 4;                    // Windows-side buffer count asked of the audio library
    std::string processPriority = "high";         // "realtime"; anything else = high
    std::string threadPriority = "time_critical"; // "highest", "above_normal", "normal"; else time-critical
    std::string asrc = "auto";                    // "on", "off" or "auto"
    FileWriterConfig fileWriter;

    // Stage records, in this fixed order.
    SubsonicParams subsonic;
    DehumParams dehum;
    DeclipParams declip;
    DehissParams dehiss;
    PhaseParams phase;
    ExpanderParams expander;
    DesserParams desser;
    DyneqParams dyneq;
    BrickwallParams brickwall;
    GlueParams glue;
    SoftclipParams softclip;
    MbcParams mbc;
    MscParams msc;
    BassMonoParams bassmono;
    StereoParams stereo;
    MbagcParams mbagc;
    AutoeqParams autoeq;
    AgcParams agc;
    DelosParams delos;
    BassmaxParams bassmax;
    BassdriveParams bassdrive;
    NatdynParams natdyn;
    TruebassParams truebass;
    ExciterParams exciter;
    EqParams eq;

    EngineConfig();
    EngineConfig(const EngineConfig& other);
    // Both moves take over the nine texts, leaving them empty in the source, and copy everything else.
    EngineConfig(EngineConfig&& other) noexcept;
    EngineConfig& operator=(const EngineConfig& other);
    EngineConfig& operator=(EngineConfig&& other) noexcept;
    ~EngineConfig();

    bool operator==(const EngineConfig&) const = default;
};

} // namespace vantorel
