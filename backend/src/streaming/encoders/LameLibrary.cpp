#include "streaming/encoders/LameLibrary.h"

#include <lame.h>

#include <Poco/Logger.h>

#include <type_traits>
#include <utility>

namespace vantorel {

namespace {

// The entry points are reached by name without LAME's header: these checks keep the table's types the
// ones LAME declares.
template <typename Declared, typename Ours>
constexpr bool sameType = std::is_same_v<Declared, Ours>;
using Table = LameEntryPoints;
static_assert(sameType<decltype(&::lame_init), decltype(Table::lame_init)>);
static_assert(sameType<decltype(&::lame_set_errorf), decltype(Table::lame_set_errorf)>);
static_assert(sameType<decltype(&::lame_set_debugf), decltype(Table::lame_set_debugf)>);
static_assert(sameType<decltype(&::lame_set_msgf), decltype(Table::lame_set_msgf)>);
static_assert(sameType<decltype(&::lame_set_in_samplerate), decltype(Table::lame_set_in_samplerate)>);
static_assert(sameType<decltype(&::lame_set_out_samplerate), decltype(Table::lame_set_out_samplerate)>);
static_assert(sameType<decltype(&::lame_set_num_channels), decltype(Table::lame_set_num_channels)>);
static_assert(sameType<decltype(&::lame_set_brate), decltype(Table::lame_set_brate)>);
// LAME takes the mode as its enumeration, which is passed as an int.
static_assert(sizeof(MPEG_mode) == sizeof(int) && STEREO == 0 && MONO == 3);
static_assert(sameType<decltype(&::lame_set_quality), decltype(Table::lame_set_quality)>);
static_assert(sameType<decltype(&::lame_set_bWriteVbrTag), decltype(Table::lame_set_bWriteVbrTag)>);
static_assert(sameType<decltype(&::lame_init_params), decltype(Table::lame_init_params)>);
static_assert(sameType<decltype(&::lame_encode_buffer_interleaved_ieee_float),
                       decltype(Table::lame_encode_buffer_interleaved_ieee_float)>);
static_assert(sameType<decltype(&::lame_encode_buffer_ieee_float), decltype(Table::lame_encode_buffer_ieee_float)>);
static_assert(sameType<decltype(&::lame_encode_flush_nogap), decltype(Table::lame_encode_flush_nogap)>);
static_assert(sameType<decltype(&::lame_close), decltype(Table::lame_close)>);
static_assert(sameType<decltype(&::get_lame_version), decltype(Table::get_lame_version)>);

// glibc's text for a file that is not there, whether the library itself or one it depends on.
constexpr const char* kMissingFileText = "No such file or directory";

} // namespace

LameLibrary& LameLibrary::processLibrary() {
    // Never destroyed: stream workers may still encode while static objects are torn down.
    static LameLibrary* const library = new LameLibrary(kFileName);
    return *library;
}

LameLibrary::LameLibrary(std::string fileName) : fileName_(std::move(fileName)) {}

bool LameLibrary::usable() {
    ensureLoaded();
    return usable_;
}

const std::string& LameLibrary::error() {
    ensureLoaded();
    return error_;
}

const LameEntryPoints& LameLibrary::entryPoints() {
    ensureLoaded();
    return entryPoints_;
}

void LameLibrary::ensureLoaded() {
    std::call_once(loaded_, [this] {
        load();
        logLoadResult();
    });
}

void LameLibrary::load() {
    library_ = platform::SharedLibrary(fileName_);
    if (!library_.isOpen()) {
        error_ = fileName_ + " could not be loaded (dlerror: " + library_.loaderError() + ")";
        if (library_.loaderError().find(kMissingFileText) != std::string::npos)
            error_ += " -- the file, or a shared library it depends on, is missing";
        return;
    }
    // Encoders keep pointers into the library for as long as they live.
    library_.keepLoaded();

    // Every missing entry point is named, in the order the encoder uses them.
    auto resolve = [this](auto& slot, const char* name) {
        slot = library_.function<std::remove_reference_t<decltype(slot)>>(name);
        if (slot) return;
        if (error_.empty()) error_ = fileName_ + " lacks entry point(s):";
        error_ += ' ';
        error_ += name;
    };
    LameEntryPoints& e = entryPoints_;
    resolve(e.lame_init, "lame_init");
    resolve(e.lame_set_errorf, "lame_set_errorf");
    resolve(e.lame_set_debugf, "lame_set_debugf");
    resolve(e.lame_set_msgf, "lame_set_msgf");
    resolve(e.lame_set_in_samplerate, "lame_set_in_samplerate");
    resolve(e.lame_set_out_samplerate, "lame_set_out_samplerate");
    resolve(e.lame_set_num_channels, "lame_set_num_channels");
    resolve(e.lame_set_brate, "lame_set_brate");
    resolve(e.lame_set_mode, "lame_set_mode");
    resolve(e.lame_set_quality, "lame_set_quality");
    resolve(e.lame_set_bWriteVbrTag, "lame_set_bWriteVbrTag");
    resolve(e.lame_init_params, "lame_init_params");
    resolve(e.lame_encode_buffer_interleaved_ieee_float, "lame_encode_buffer_interleaved_ieee_float");
    resolve(e.lame_encode_buffer_ieee_float, "lame_encode_buffer_ieee_float");
    resolve(e.lame_encode_flush_nogap, "lame_encode_flush_nogap");
    resolve(e.lame_close, "lame_close");
    usable_ = error_.empty();
    // Optional: without it only the load line lacks the version.
    e.get_lame_version = library_.function<decltype(e.get_lame_version)>("get_lame_version");
}

void LameLibrary::logLoadResult() const {
    // A line that cannot be written must not make the library unusable.
    try {
        Poco::Logger& logger = Poco::Logger::get("vantorel.stream");
        if (usable_) {
            const char* version = entryPoints_.get_lame_version ? entryPoints_.get_lame_version() : nullptr;
            poco_information(logger, std::string("libmp3lame loaded, version ") + (version ? version : "unknown") +
                                         " (LGPL, replaceable shared library)");
        } else {
            poco_error(logger, "MP3 encoding unavailable: " + error_);
        }
    } catch (...) {
    }
}

std::string mp3UnavailableReason(LameLibrary& library) {
    return library.error();
}

} // namespace vantorel
