/*
 * Keeps one JSON marker file per slot in the data folder and, under one mutex, a map of the loads
 * under way. beginLoad writes a marker and records the load; endLoad removes both, unless write or
 * remove has since taken the slot over by dropping its map entry. dropLoadsInFlight, for a run
 * about to be replaced, removes the markers of recent loads, rewrites those past kHangBound with
 * the hang reason and stops all later marking. hungLoad reads only the map, while find and reason
 * read only the files, without the lock.
 */
#include "vst/VstLoadMarkers.h"

#include "core/LogSanitizer.h"
#include "platform/files/DurableFile.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vantorel {

namespace {

Poco::Logger& vstLogger() { return Poco::Logger::get("vantorel.vst"); }

} // namespace

std::string VstLoadMarkers::hangReason() {
    return "loading did not return within " + std::to_string(kHangBound.count()) + " s";
}

VstLoadMarkers::VstLoadMarkers(std::string folder) : folder_(std::move(folder)) {}

std::string VstLoadMarkers::fileOf(int slot) const {
    return folder_ + "/vst-loading-slot" + std::to_string(slot) + ".json";
}

bool VstLoadMarkers::write(int slot, const std::string& path, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Dropping the load from the map hands the slot to this marker: that load's endLoad then finds
    // nothing and leaves the marker in place.
    loadsUnderWay_.erase(slot);
    return writeMarker(slot, path, reason);
}

void VstLoadMarkers::remove(int slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadsUnderWay_.erase(slot);
    removeMarker(slot);
}

void VstLoadMarkers::beginLoad(int slot, const std::string& path, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After dropLoadsInFlight neither a marker nor a map entry is made, so hungLoad does not watch
    // such a load.
    if (dropped_) return;
    const bool marked = writeMarker(slot, path, std::string());
    // Whatever marker is there names an earlier load of another plug-in, not this one.
    if (!marked) removeMarker(slot);
    // marked says whether the file is this load's, so endLoad removes only a marker this load
    // wrote.
    loadsUnderWay_[slot] = LoadUnderWay{path, now, marked};
}

void VstLoadMarkers::endLoad(int slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto load = loadsUnderWay_.find(slot);
    if (load == loadsUnderWay_.end()) return;
    const bool marked = load->second.marked;
    loadsUnderWay_.erase(load);
    if (marked) removeMarker(slot);
}

std::vector<VstLoadMarkers::HungLoad> VstLoadMarkers::dropLoadsInFlight(Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ = true;
    std::vector<HungLoad> hung;
    for (const auto& [slot, load] : loadsUnderWay_) {
        // A load begun at 0 s and dropped at 5 s has its marker removed; one dropped at 25 s gets
        // the hang reason and is returned, 25 s under way.
        if (now - load.since < kHangBound) {
            if (load.marked) removeMarker(slot);
            continue;
        }
        // Tried even for a load whose marker could not be written at its start: the disk may take it now.
        // Should the reason not be written (logged), a marker without it still holds the plug-in back.
        writeMarker(slot, load.path, hangReason());
        hung.push_back(HungLoad{slot, load.path, now - load.since});
    }
    // Cleared, so a later endLoad finds nothing and leaves the hang markers in place.
    loadsUnderWay_.clear();
    return hung;
}

std::optional<VstLoadMarkers::HungLoad> VstLoadMarkers::hungLoad(Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<HungLoad> hung;
    for (const auto& [slot, load] : loadsUnderWay_) {
        const Clock::duration underWay = now - load.since;
        // A tie in time under way keeps the load found first, the lowest slot, as the map is
        // ordered by slot.
        if (underWay < kHangBound || (hung && hung->underWay >= underWay)) continue;
        hung = HungLoad{slot, load.path, underWay};
    }
    return hung;
}

bool VstLoadMarkers::writeMarker(int slot, const std::string& path, const std::string& reason) {
    Poco::JSON::Object marker;
    marker.set("path", path);
    marker.set("slot", slot);
    // No "reason" key for a start marker, which reason() then reads as empty.
    if (!reason.empty()) marker.set("reason", reason);
    std::ostringstream text;
    marker.stringify(text);
    try {
        // The folder is made again on each write, so a removed data folder does not stop the
        // marking.
        Poco::File(folder_).createDirectories();
        platform::replaceFileDurably(fileOf(slot), text.str(), platform::FileAccess::OwnerOnly);
        return true;
    } catch (const Poco::Exception& e) {
        poco_warning(vstLogger(), "VST slot " + std::to_string(slot) + ": cannot write the load marker '" +
                                      sanitizeForLog(fileOf(slot), kLoggedPathBytes) + "' (" +
                                      sanitizeForLog(e.displayText(), kLoggedPathBytes) +
                                      (reason.empty() ? "); a crash while loading would repeat at the next start"
                                                      : "); only a new run in place of this one holds the slot "
                                                        "back, a later start would load it again"));
        return false;
    }
}

void VstLoadMarkers::removeMarker(int slot) {
    const std::string file = fileOf(slot);
    try {
        // Synced: a removal lost to a power cut would hold a working plug-in back at the next start.
        platform::removeFileSynced(file);
    } catch (const Poco::Exception& e) {
        poco_warning(vstLogger(), "VST slot " + std::to_string(slot) + ": cannot remove the load marker '" +
                                      sanitizeForLog(file, kLoggedPathBytes) + "' (" +
                                      sanitizeForLog(e.displayText(), kLoggedPathBytes) + ")");
    }
}

// Reads the file alone, without the lock or the map.
std::optional<std::string> VstLoadMarkers::find(int slot) const {
    std::ifstream in(fileOf(slot));
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    try {
        Poco::JSON::Parser parser;
        const auto root = parser.parse(text.str()).extract<Poco::JSON::Object::Ptr>();
        // A parsed marker without a "path" gives an empty path, the same as a damaged one.
        return root ? root->optValue<std::string>("path", "") : std::string();
    } catch (...) {
        // Cut short by the crash, or damaged: the load it marked still never returned.
        return std::string();
    }
}

std::string VstLoadMarkers::reason(int slot) const {
    std::ifstream in(fileOf(slot));
    if (!in) return std::string();
    std::stringstream text;
    text << in.rdbuf();
    try {
        Poco::JSON::Parser parser;
        const auto root = parser.parse(text.str()).extract<Poco::JSON::Object::Ptr>();
        return root ? root->optValue<std::string>("reason", "") : std::string();
    } catch (...) {
        // A damaged marker gives no reason, so the slot reads as a load that never returned.
        return std::string();
    }
}

} // namespace vantorel
