#include "persistence/Settings.h"

#include "core/JsonText.h"
#include "core/LogSanitizer.h"
#include "core/MessageFields.h"

#include "core/ThreadGuard.h"
#include "persistence/UnstoredChanges.h"
#include "platform/files/DurableFile.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/StreamCopier.h>

#include <algorithm>
#include <array>
#include <map>
#include <sstream>

#include <string_view>

#include <sys/stat.h>

namespace vantorel {

namespace {

// A preset name is an operator's free text; in a log line it is cut to this many bytes.
constexpr std::size_t kLoggedNameBytes = 64;

// The file's path and the library's complaints, which may quote the file's own bytes: each stays on
// its one log line.
std::string shown(const std::string& text) { return sanitizeForLog(text, kLoggedPathBytes); }


using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

constexpr auto kChangeDelay = std::chrono::milliseconds(300);
constexpr auto kSnapshotDelay = std::chrono::milliseconds(500);

constexpr std::array<const char*, 3> kBankNames{"music", "speech", "temp"};

// Texts are parsed with parseJson (core/JsonText.h): object members ordered by name, so every text
// written from them has sorted keys, and integers beyond 64 bits kept as the huge numbers they are.

std::string compact(const Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out, 0);
    return out.str();
}

std::string compact(const Array::Ptr& array) {
    std::ostringstream out;
    array->stringify(out, 0);
    return out.str();
}

// The member as text by the JSON library's conversion; `fallback` when it is missing, null or does not
// convert.
std::string textMember(const Object::Ptr& object, const std::string& key, const std::string& fallback) {
    if (!object->has(key) || object->isNull(key)) return fallback;
    try {
        return object->get(key).convert<std::string>();
    } catch (const Poco::Exception&) {
        return fallback;
    }
}

// Runs one loading block; a failure is logged as `message`, followed by the display text when it is a
// library error, and `onFailure` then restores what the message promises.
template <class Block, class OnFailure>
void loadBlock(Poco::Logger& logger, const std::string& message, Block&& block, OnFailure&& onFailure) {
    try {
        block();
    } catch (const Poco::Exception& e) {
        poco_warning(logger, message + ": " + shown(e.displayText()));
        onFailure();
    } catch (...) {
        poco_warning(logger, message);
        onFailure();
    }
}

// The top-level members in which two texts of the file differ (a member only one of them has included),
// in name order. A text that does not parse counts as holding no member.
std::vector<std::string> changedMembers(const std::string& before, const std::string& after) {
    const auto membersOf = [](const std::string& text) {
        std::map<std::string, std::string> members;
        try {
            const Object::Ptr object = parseJson(text).extract<Object::Ptr>();
            for (const auto& [name, value] : *object) {
                std::ostringstream out;
                Poco::JSON::Stringifier::stringify(value, out, 0);
                members[name] = out.str();
            }
        } catch (const Poco::Exception&) {
            // Nothing of it is on the disk as a member.
        }
        return members;
    };
    const std::map<std::string, std::string> old = membersOf(before);
    const std::map<std::string, std::string> now = membersOf(after);
    std::vector<std::string> changed;
    for (const auto& [name, value] : now) {
        const auto stored = old.find(name);
        if (stored == old.end() || stored->second != value) changed.push_back(name);
    }
    for (const auto& entry : old) {
        if (!now.count(entry.first)) changed.push_back(entry.first);
    }
    std::sort(changed.begin(), changed.end());
    return changed;
}

std::string joined(const std::vector<std::string>& names) {
    // The text differs but no member does: what is not written is the file's layout, no setting.
    if (names.empty()) return "no setting (only the file's layout differs)";
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

} // namespace

std::string canonicalBankName(const std::string& name) {
    if (name == "music" || name == "M" || name == "mus") return "music";
    if (name == "speech" || name == "S" || name == "sp") return "speech";
    if (name == "temp" || name == "T") return "temp";
    return name;
}

Settings::Settings(std::string filePath)
    : logger_(Poco::Logger::get("vantorel.settings")), path(std::move(filePath)) {
    // A save that a run did not finish (its disk full, the process ended part way) left its copy behind.
    try {
        platform::removeTemporary(platform::saveTarget(path) + ".tmp");
    } catch (const Poco::Exception&) {
        // A link that cannot be followed: no copy of ours lies behind it, and loading says the rest.
    }
    load();
    writerThread = std::thread([this] { settingsWriterThread(*this); });
}

Settings::~Settings() {
    flush();
    {
        std::lock_guard lock(writerMutex);
        stopping = true;
    }
    writerWake.notify_all();
    if (writerThread.joinable()) writerThread.join();
    // The writer's last pass normally leaves nothing; when the writer had died, a change made after the
    // flush above would otherwise be lost.
    flush();
}

// ---- bank addressing --------------------------------------------------------------------------------

std::string* Settings::bankText(const std::string& canonical) {
    return const_cast<std::string*>(std::as_const(*this).bankText(canonical));
}

const std::string* Settings::bankText(const std::string& canonical) const {
    if (canonical == "music") return &bankMusic;
    if (canonical == "speech") return &bankSpeech;
    if (canonical == "temp") return &bankTemp;
    return nullptr;
}

BankMeta* Settings::bankMetaRecord(const std::string& canonical) {
    return const_cast<BankMeta*>(std::as_const(*this).bankMetaRecord(canonical));
}

const BankMeta* Settings::bankMetaRecord(const std::string& canonical) const {
    if (canonical == "music") return &metaMusic;
    if (canonical == "speech") return &metaSpeech;
    if (canonical == "temp") return &metaTemp;
    return nullptr;
}

std::string Settings::activeBankName() const {
    return activeBank_.empty() ? std::string("music") : activeBank_;
}

// ---- loading ----------------------------------------------------------------------------------------

void Settings::load() {
    try {
        if (!Poco::File(path).exists()) {
            struct stat info {};
            if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
                // A link into a folder not there yet (a disk mounted later) or a loop: the file it leads to
                // is the operator's, which this run has not read and must not replace with its defaults.
                notReadAtStart_ = true;
                poco_warning(logger_, "settings: '" + shown(path) +
                                          "' is a link that cannot be followed now -- using defaults; the file it "
                                          "leads to is not written over should it appear while the service runs "
                                          "(the next start reads it)");
                return;
            }
            poco_information(logger_, "settings: '" + shown(path) + "' does not exist yet -- using defaults");
            return;
        }
    } catch (const Poco::Exception& e) {
        poco_warning(logger_, "settings: cannot stat '" + shown(path) + "': " + shown(e.displayText()));
        return;
    }

    std::string content;
    try {
        // A folder, a pipe or a device in its place is not read: a pipe would block the start-up.
        if (platform::existsAndIsNotRegularFile(path)) throw Poco::OpenFileException(path, "not a regular file");
        content = platform::readStoredFile(path);
    } catch (const Poco::Exception& e) {
        // A read that fails says nothing about what the file holds (a file left owned by another user, a
        // disk error): it stays as it is, and this run, which does not know it, never writes over it. The
        // service runs on the defaults rather than waiting, so that the programme goes on.
        const StorageFailure cause = storageFailureOf(e);
        refusedReason_ = {"it could not be read at the start (" + cause.text +
                              ") and is kept as it is: nothing is written over it until the service restarts",
                          cause.code.empty() ? std::string("unusable_at_start") : cause.code};
        savingRefused_ = true;
        poco_error(logger_, "settings: cannot read '" + shown(path) + "': " + shown(e.displayText()) +
                                " -- running on the defaults; the file is kept as it is and nothing is written over "
                                "it until the service restarts (mend its owner or permissions, then restart)");
        if (UnstoredChanges::instance().notStored(path, {"settings.json"}, refusedReason_.text, refusedReason_.code)) {
            UnstoredChanges::instance().announce();
        }
        return;
    }

    // The byte order mark an editor may write in front of UTF-8 text is no part of the JSON: without it the
    // operator's file would not parse and be moved aside. A save of changes writes the file without it.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (content.compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
        content.erase(0, kByteOrderMark.size());
        storedPrefixBytes_ = kByteOrderMark.size();
    }

    Object::Ptr root;
    try {
        root = parseJson(content).extract<Object::Ptr>();
        // What the file holds now: a save that fails later names the members that differ from it.
        storedText_ = content;
    } catch (const Poco::Exception& e) {
        poco_warning(logger_, "settings: '" + shown(path) + "' is not valid JSON (" + shown(e.displayText()) +
                                  ") -- using defaults");
        setAsideUnusableFile();
        return;
    } catch (const std::exception& e) {
        poco_warning(logger_, std::string("settings: parse failed: ") + shown(e.what()));
        setAsideUnusableFile();
        return;
    }

    try {
        loadBlock(
            logger_, "settings: chainOrder is malformed, the default order is used",
            [&] {
                if (!root->isArray("chainOrder")) return;
                const Array::Ptr order = root->getArray("chainOrder");
                std::vector<std::string> ids;
                for (std::size_t i = 0; i < order->size(); ++i) {
                    const Var& element = order->get(static_cast<unsigned>(i));
                    if (element.isString()) ids.push_back(element.extract<std::string>());
                }
                chainOrder_ = std::move(ids);
            },
            [] {});

        activePreset = textMember(root, "activePreset", "");
        masterBypass = false;
        if (readFlag(root, "masterBypass", masterBypass) == FlagField::NotAFlag) {
            // A word such as "no" must not start the programme in bypass.
            poco_warning(logger_, "settings: \"masterBypass\" is not a flag (" +
                                      valueForLog(root->get("masterBypass"), kLoggedNameBytes) +
                                      ") -- the master bypass starts off");
        }

        loadBlock(
            logger_, "settings: the presets block is malformed, no user preset was loaded",
            [&] {
                if (!root->isObject("presets")) return;
                const Object::Ptr block = root->getObject("presets");
                for (auto it = block->begin(); it != block->end(); ++it) {
                    try {
                        if (!block->isObject(it)) continue;
                        presetIndex.emplace(it->first, presets.size());
                        presets.emplace_back(it->first, compact(block->getObject(it->first)));
                    } catch (const Poco::Exception&) {
                        // A member that cannot be converted is passed over like one of the wrong type.
                    }
                }
            },
            [&] {
                presets.clear();
                presetIndex.clear();
            });

        if (root->isObject("banks")) {
            loadBlock(
                logger_, "settings: the banks block is malformed, the banks start empty",
                [&] {
                    const Object::Ptr banks = root->getObject("banks");
                    activeBank_ = canonicalBankName(textMember(banks, "active", "music"));
                    for (const char* name : kBankNames) {
                        try {
                            if (banks->isObject(name)) *bankText(name) = compact(banks->getObject(name));
                        } catch (...) {
                            // A bank that cannot be read starts empty; the rest of the block still loads.
                        }
                    }
                    // Older files named the banks by their initials.
                    const std::array<std::pair<const char*, const char*>, 3> legacy{
                        {{"S", "speech"}, {"M", "music"}, {"T", "temp"}}};
                    for (const auto& [letter, name] : legacy) {
                        std::string& text = *bankText(name);
                        if (!text.empty()) continue;
                        try {
                            if (banks->isObject(letter)) text = compact(banks->getObject(letter));
                        } catch (...) {
                            poco_warning(logger_, std::string("settings: legacy bank ") + letter +
                                                      " could not be read -- it starts empty");
                            text.clear();
                        }
                    }
                    for (const char* name : kBankNames) {
                        BankMeta& meta = *bankMetaRecord(name);
                        const std::string prefix(name);
                        meta.presetName = textMember(banks, prefix + "_preset", "");
                        meta.build = textMember(banks, prefix + "_build", "");
                        const std::string modifiedKey = prefix + "_modified";
                        if (!banks->has(modifiedKey)) {
                            // Files from before the flag existed: a named preset may have been changed since.
                            meta.modified = !meta.presetName.empty();
                        } else if (readFlag(banks, modifiedKey, meta.modified) == FlagField::NotAFlag) {
                            // Counted as changed: the bank is never taken for its unchanged preset.
                            meta.modified = true;
                            poco_warning(logger_, "settings: \"" + modifiedKey + "\" is not a flag (" +
                                                      valueForLog(banks->get(modifiedKey), kLoggedNameBytes) +
                                                      ") -- the bank counts as modified");
                        }
                    }
                },
                [&] {
                    activeBank_ = "music";
                    bankMusic.clear();
                    bankSpeech.clear();
                    bankTemp.clear();
                    metaMusic = metaSpeech = metaTemp = BankMeta{};
                });
        } else if (root->isObject("ab")) {
            loadBlock(
                logger_, "settings: the legacy ab block is malformed, both banks start empty",
                [&] {
                    const Object::Ptr ab = root->getObject("ab");
                    activeBank_ = textMember(ab, "active", "A") == "B" ? "speech" : "music";
                    const std::array<std::pair<const char*, std::string*>, 2> slots{
                        {{"A", &bankMusic}, {"B", &bankSpeech}}};
                    for (const auto& [slot, text] : slots) {
                        try {
                            if (ab->isObject(slot)) *text = compact(ab->getObject(slot));
                        } catch (...) {
                            poco_warning(logger_, std::string("settings: legacy A/B slot ") + slot +
                                                      " could not be read -- it starts empty");
                            text->clear();
                        }
                    }
                },
                [&] {
                    activeBank_ = "music";
                    bankMusic.clear();
                    bankSpeech.clear();
                });
        }

        // Bring older contents into the present form; the next save writes them that way.
        if (activeBank_.empty()) activeBank_ = "music";
        if (metaMusic.presetName.empty() && metaSpeech.presetName.empty() && metaTemp.presetName.empty() &&
            !activePreset.empty()) {
            if (BankMeta* meta = bankMetaRecord(activeBank_)) {
                meta->presetName = activePreset;
                meta->modified = true;
            }
        }
        if (bankSpeech.empty() && !bankMusic.empty()) {
            bankSpeech = bankMusic;
            metaSpeech = metaMusic;
        }
        if (const BankMeta* meta = bankMetaRecord(activeBank_)) activePreset = meta->presetName;

        loadBlock(
            logger_, "settings: the streams block is malformed, no stream was restored",
            [&] {
                if (root->isArray("streams")) streams = compact(root->getArray("streams"));
            },
            [&] { streams.clear(); });
        loadBlock(
            logger_, "settings: metadata_config is malformed, the metadata sources fall back to the defaults",
            [&] {
                if (root->isObject("metadata_config")) metadataConfig = compact(root->getObject("metadata_config"));
            },
            [&] { metadataConfig.clear(); });
        loadBlock(
            logger_, "settings: the vst block is malformed, the insert slots start empty",
            [&] {
                if (root->isObject("vst")) vst = compact(root->getObject("vst"));
            },
            [&] { vst.clear(); });

        streamsMemory_.lastGood = streams;
        metadataConfigMemory_.lastGood = metadataConfig;
        vstMemory_.lastGood = vst;

        poco_information(logger_, "settings: loaded '" + shown(path) + "' (chainOrder: " +
                                      std::to_string(chainOrder_.size()) + " entries, presets: " +
                                      std::to_string(presets.size()) + ", active: '" +
                                      sanitizeForLog(activePreset, kLoggedNameBytes) + "')");
    } catch (const Poco::Exception& e) {
        poco_warning(logger_, "settings: '" + shown(path) + "' is not valid JSON (" + shown(e.displayText()) +
                                  ") -- using defaults");
    } catch (const std::exception& e) {
        poco_warning(logger_, std::string("settings: parse failed: ") + shown(e.what()));
    }
}

// The operator's presets, banks and streams are in that file even when this build cannot read it: the
// first save would replace it with the defaults, so it is moved aside first. When even that fails,
// nothing is saved over it while the service runs.
void Settings::setAsideUnusableFile() {
    try {
        const std::string copy = platform::moveAside(path);
        poco_error(logger_, "settings: '" + shown(path) + "' could not be used and was moved aside to '" +
                                shown(copy) + "' -- starting from defaults");
    } catch (const Poco::Exception& e) {
        savingRefused_ = true;
        poco_error(logger_, "settings: '" + shown(path) + "' could not be used nor moved aside (" +
                                shown(e.displayText()) + ") -- settings are not saved until the service restarts");
    }
}

// ---- writing ----------------------------------------------------------------------------------------

std::string Settings::serialise() const {
    try {
        Object::Ptr root = new Object;

        Array::Ptr order = new Array;
        for (const std::string& id : chainOrder_) order->add(id);
        root->set("chainOrder", order);

        const BankMeta* activeMeta = bankMetaRecord(activeBankName());
        root->set("activePreset", activeMeta ? activeMeta->presetName : std::string());
        root->set("masterBypass", masterBypass);

        Object::Ptr presetsObject = new Object;
        for (const auto& [name, text] : presets) {
            try {
                presetsObject->set(name, parseJson(text).extract<Object::Ptr>());
            } catch (const Poco::Exception& e) {
                poco_warning(logger_, "settings: user preset '" + sanitizeForLog(name, kLoggedNameBytes) +
                                          "' is not valid JSON and is NOT saved: " +
                                          shown(e.displayText()));
            } catch (...) {
                poco_warning(logger_, "settings: user preset '" + sanitizeForLog(name, kLoggedNameBytes) +
                                          "' is not valid JSON and is NOT saved");
            }
        }
        root->set("presets", presetsObject);

        Object::Ptr banks = new Object;
        banks->set("active", activeBankName());
        for (const char* name : kBankNames) {
            const BankMeta& meta = *bankMetaRecord(name);
            if (meta.presetName.empty()) continue;
            const std::string prefix(name);
            banks->set(prefix + "_preset", meta.presetName);
            banks->set(prefix + "_modified", meta.modified);
            if (!meta.build.empty()) banks->set(prefix + "_build", meta.build);
        }
        for (const char* name : kBankNames) {
            const std::string& text = *bankText(name);
            if (text.empty()) continue;
            try {
                banks->set(name, parseJson(text).extract<Object::Ptr>());
            } catch (const Poco::Exception&) {
                // A bank that does not parse is left out; the engine stores it again on the next snapshot.
            }
        }
        root->set("banks", banks);

        // A block that does not parse as the JSON it must be (a number JSON cannot hold got into it, say)
        // is written as its last good text, so that a bad change never costs the operator the whole
        // block at the next start; its owner hands in its whole state again on its next change.
        const auto setBlock = [&](const char* key, const std::string& text, bool wantArray, BlockMemory& memory) {
            if (text.empty()) return;
            std::string reason;
            try {
                const Var value = parseJson(text);
                if (wantArray ? value.type() == typeid(Array::Ptr) : value.type() == typeid(Object::Ptr)) {
                    root->set(key, value);
                    memory.lastGood = text;
                    memory.lastRefused.clear();
                    return;
                }
                reason = wantArray ? "not an array" : "not an object";
            } catch (const Poco::Exception& e) {
                reason = e.displayText();
            }
            if (memory.lastRefused != text) {
                memory.lastRefused = text;
                poco_error(logger_, std::string("settings: the ") + key + " block cannot be written as JSON (" +
                                        shown(reason) + ") -- settings.json keeps its last good text");
            }
            if (memory.lastGood.empty()) return;
            try {
                root->set(key, parseJson(memory.lastGood));
            } catch (const Poco::Exception&) {
                // Parsed once already: cannot happen.
            }
        };
        setBlock("streams", streams, true, streamsMemory_);
        setBlock("metadata_config", metadataConfig, false, metadataConfigMemory_);
        setBlock("vst", vst, false, vstMemory_);

        std::ostringstream out;
        root->stringify(out, 2);
        out << '\n';
        return out.str();
    } catch (const Poco::Exception& e) {
        poco_error(logger_, "settings: cannot serialise: " + shown(e.displayText()));
    } catch (const std::exception& e) {
        poco_error(logger_, std::string("settings: cannot serialise: ") + shown(e.what()));
    }
    return {};
}

// The caller holds fileMutex.
std::optional<std::string> Settings::saveFile(const std::string& text, StorageFailure& reason) {
    if (savingRefused_) {
        reason = refusedReason_.empty()
                     ? StorageFailure{"the file could not be used nor moved aside at the start", "unusable_at_start"}
                     : refusedReason_;
        return "settings: '" + shown(path) + "' is not written: " + reason.text;
    }

    // Through a symbolic link to the file it leads to: the next start reads that file, and the operator
    // who keeps the settings elsewhere keeps them there.
    std::string file;
    try {
        file = platform::saveTarget(path);
    } catch (const Poco::Exception& e) {
        reason = storageFailureOf(e);
        return "settings: cannot follow the link '" + shown(path) + "': " + shown(e.displayText());
    }

    // The settings' own folder is made again when it went; a folder a link leads into is never made: it may
    // be a disk not mounted yet, and what was written there would be hidden once it is. Such a save fails
    // like any other and is tried again.
    struct stat info {};
    if (notReadAtStart_ && ::stat(file.c_str(), &info) == 0) {
        reason = {"it appeared after the start, which could not read it: it is not written over", {}};
        return "settings: '" + shown(file) + "' is not written: " + reason.text;
    }

    const std::size_t slash = file.find_last_of('/');
    if (file == path && slash != std::string::npos && slash > 0) {
        try {
            Poco::File(file.substr(0, slash)).createDirectories();
        } catch (const Poco::Exception& e) {
            reason = storageFailureOf(e);
            return "settings: cannot create directory for '" + shown(file) + "': " + shown(e.displayText());
        }
    }

    // The file holds stream passwords in the clear, so neither it nor its temporary copy may be readable
    // by other users. The copy is on the disk before it replaces the file, and the folder after, so a
    // power cut leaves the old or the new settings, never an empty file.
    const std::string temporary = file + ".tmp";
    try {
        platform::writeSyncedFile(temporary, text, platform::FileAccess::OwnerOnly);
    } catch (const Poco::Exception& e) {
        reason = storageFailureOf(e);
        return "settings: cannot write '" + shown(temporary) + "': " + shown(e.displayText());
    }

    try {
        platform::renameSynced(temporary, file);
    } catch (const Poco::Exception& e) {
        reason = storageFailureOf(e);
        // The old file is still in place; the copy that could not replace it goes.
        platform::removeTemporary(temporary);
        return "settings: cannot replace '" + shown(file) + "': " + shown(e.displayText());
    }
    return std::nullopt;
}

// Serialises and saves under one hold of fileMutex: two savers (the writer and a flush) could otherwise
// serialise in one order and write in the other, leaving the older state on disk.
Settings::SaveResult Settings::writeState(bool retrying) {
    SaveResult result = SaveResult::Written;
    UnstoredChanges& unstored = UnstoredChanges::instance();
    // Recorded in the order of the saves, under the file lock; announced after it is given up, since the
    // listener sends to browsers, which may take a while.
    bool announce = false;
    {
        std::lock_guard fileLock(fileMutex);
        std::string text;
        {
            std::lock_guard stateLock(stateMutex);
            text = serialise();
        }
        if (text.empty()) return SaveResult::Nothing;
        // The file already holds these very bytes: writing them again changes nothing, and on a disk
        // without room it would report a loss where there is none. A file that went is written again.
        struct stat held {};
        if (failedSaves_ == 0 && !storedText_.empty() && text == storedText_ && ::stat(path.c_str(), &held) == 0 &&
            S_ISREG(held.st_mode) && static_cast<std::size_t>(held.st_size) == storedPrefixBytes_ + text.size()) {
            return SaveResult::Nothing;
        }
        if (saveHooks.beforeWrite) saveHooks.beforeWrite();
        StorageFailure reason;
        const std::optional<std::string> failure = saveFile(text, reason);
        if (saveHooks.afterWrite) saveHooks.afterWrite(!failure);
        if (!failure) {
            if (failedSaves_ > 0) {
                poco_information(logger_, "settings: '" + shown(path) + "' written after " +
                                              std::to_string(failedSaves_) + " failed attempt(s)");
                failedSaves_ = 0;
                lastFailureLogged_.clear();
                announce = unstored.stored(path);
            }
            storedText_ = std::move(text);
            storedPrefixBytes_ = 0;
        } else if (!lostAt_.empty()) {
            // The run ends now: what this save could not write is lost, and said so once. What the file
            // holds stays as it is; a later save names only what changed after this one.
            result = SaveResult::Nothing;
            poco_error(logger_, *failure + " -- lost at " + lostAt_ + ": " + joined(changedMembers(storedText_, text)));
            storedText_ = std::move(text);
            failedSaves_ = 0;
            lastFailureLogged_.clear();
            announce = unstored.stored(path);
        } else {
            result = SaveResult::Failed;
            std::vector<std::string> members = changedMembers(storedText_, text);
            const std::string line = *failure + " -- not stored yet: " + joined(members);
            ++failedSaves_;
            // A disk that stays full would repeat the same line every few seconds: the writer's own attempts
            // log it again only when something differs (the members, the cause); a flush (a restart) always
            // does.
            if (!retrying || line != lastFailureLogged_) {
                poco_error(logger_, line);
                lastFailureLogged_ = line;
            }
            announce = unstored.notStored(path, std::move(members), reason.text, reason.code);
        }
    }
    if (announce) unstored.announce();
    return result;
}

void Settings::retryLater() {
    {
        std::lock_guard lock(writerMutex);
        // While stopping, the destructor's last flush is the last attempt: a full disk must not keep the
        // writer trying for ever.
        if (stopping) return;
        // A change made meanwhile is already due sooner, and its save carries this state with it.
        if (!dirty) {
            dirty = true;
            deadline = std::chrono::steady_clock::now() + retryDelay_;
        }
    }
    writerWake.notify_one();
}

void Settings::setRetryDelayForTesting(std::chrono::milliseconds delay) {
    std::lock_guard lock(writerMutex);
    retryDelay_ = delay;
}

void Settings::setSaveHooksForTesting(SaveHooks hooks) {
    std::lock_guard fileLock(fileMutex);
    saveHooks = std::move(hooks);
}

// ---- write-behind -----------------------------------------------------------------------------------

bool Settings::markDirty() {
    {
        std::lock_guard lock(writerMutex);
        dirty = true;
        deadline = std::chrono::steady_clock::now() + kChangeDelay;
    }
    writerWake.notify_one();
    return true;
}

void Settings::requestSnapshot() {
    {
        std::lock_guard lock(writerMutex);
        snapshotPending = true;
        dirty = true;
        deadline = std::chrono::steady_clock::now() + kSnapshotDelay;
    }
    writerWake.notify_one();
}

void Settings::setSnapshotProvider(SnapshotProvider provider) {
    std::lock_guard lock(providerMutex);
    snapshotProvider = std::move(provider);
}

void Settings::captureSnapshot() {
    std::string text;
    {
        std::lock_guard lock(providerMutex);
        if (snapshotProvider) {
            try {
                text = snapshotProvider();
            } catch (const std::exception& e) {
                poco_warning(logger_, std::string("settings: bank snapshot failed: ") + e.what());
                text.clear();
            } catch (...) {
                poco_warning(logger_, "settings: bank snapshot failed");
                text.clear();
            }
        }
    }
    if (text.empty()) return;
    std::lock_guard lock(stateMutex);
    if (std::string* target = bankText(activeBankName())) *target = std::move(text);
}

void Settings::writerLoop() {
    for (;;) {
        std::unique_lock lock(writerMutex);
        writerWake.wait(lock, [this] { return stopping || dirty; });
        if (!stopping && std::chrono::steady_clock::now() < deadline) {
            // The deadline is read again on the next pass, so a later change moves the save.
            writerWake.wait_until(lock, deadline);
            continue;
        }
        if (stopping && !dirty && !snapshotPending) return;
        dirty = false;
        const bool takeSnapshot = snapshotPending;
        snapshotPending = false;
        writerSaving = true;
        lock.unlock();

        // Ended however the pass ends: a writer that dies inside it must not hold up every later flush.
        struct SavingPass {
            Settings& settings;
            ~SavingPass() {
                {
                    std::lock_guard ended(settings.writerMutex);
                    settings.writerSaving = false;
                }
                settings.writerSaved.notify_all();
            }
        } pass{*this};
        if (takeSnapshot) captureSnapshot();
        if (writeState(true) == SaveResult::Failed) retryLater();
    }
}

void Settings::flush() {
    bool takeSnapshot = false;
    {
        std::unique_lock lock(writerMutex);
        writerSaved.wait(lock, [this] { return !writerSaving; });
        if (!dirty && !snapshotPending) return;
        takeSnapshot = snapshotPending;
        dirty = false;
        snapshotPending = false;
    }
    if (takeSnapshot) captureSnapshot();
    if (writeState(false) == SaveResult::Failed) retryLater();
}

void Settings::finish(const std::string& occasion) {
    {
        std::lock_guard fileLock(fileMutex);
        lostAt_ = occasion;
    }
    {
        std::lock_guard lock(writerMutex);
        stopping = true;
    }
    writerWake.notify_all();
    // The writer's pass under way ends first (its failure is worded for the end already); what it leaves
    // pending is written below.
    if (writerThread.joinable()) writerThread.join();
    flush();
}

void settingsWriterThread(Settings& settings) {
    runGuarded("settings writer", [&settings] { settings.writerLoop(); });
}

// ---- operations -------------------------------------------------------------------------------------

std::vector<std::string> Settings::chainOrder() const {
    std::lock_guard lock(stateMutex);
    return chainOrder_;
}

bool Settings::setChainOrder(std::vector<std::string> order) {
    std::lock_guard lock(stateMutex);
    chainOrder_ = std::move(order);
    return markDirty();
}

bool Settings::getMasterBypass() const {
    std::lock_guard lock(stateMutex);
    return masterBypass;
}

void Settings::setMasterBypass(bool bypassed) {
    std::lock_guard lock(stateMutex);
    if (masterBypass == bypassed) return;
    masterBypass = bypassed;
    markDirty();
}

std::string Settings::activeBank() const {
    std::lock_guard lock(stateMutex);
    return activeBankName();
}

std::string Settings::activeBankPreset() const {
    std::lock_guard lock(stateMutex);
    const BankMeta* meta = bankMetaRecord(activeBankName());
    return meta ? meta->presetName : std::string();
}

bool Settings::setActivePreset(const std::string& presetName, const std::string& build) {
    std::lock_guard lock(stateMutex);
    if (BankMeta* meta = bankMetaRecord(activeBankName())) *meta = BankMeta{presetName, false, build};
    activePreset = presetName;
    return markDirty();
}

BankMeta Settings::bankMeta(const std::string& bankName) const {
    std::lock_guard lock(stateMutex);
    const BankMeta* meta = bankMetaRecord(canonicalBankName(bankName));
    return meta ? *meta : BankMeta{};
}

bool Settings::setBankMeta(const std::string& bankName, const BankMeta& meta) {
    const std::string canonical = canonicalBankName(bankName);
    std::lock_guard lock(stateMutex);
    BankMeta* record = bankMetaRecord(canonical);
    if (!record) return false;
    *record = meta;
    if (canonical == activeBankName()) activePreset = meta.presetName;
    return markDirty();
}

bool Settings::markActiveBankModified() {
    std::lock_guard lock(stateMutex);
    BankMeta* meta = bankMetaRecord(activeBankName());
    if (!meta || meta->modified) return false;
    meta->modified = true;
    return markDirty();
}

std::size_t Settings::markFactoryBanksOfOtherBuilds(const std::function<bool(const std::string&)>& isFactoryPreset,
                                                    const std::string& build) {
    std::lock_guard lock(stateMutex);
    std::size_t marked = 0;
    for (const char* bankName : kBankNames) {
        BankMeta& meta = *bankMetaRecord(bankName);
        if (meta.presetName.empty() || meta.modified || meta.build == build) continue;
        if (!isFactoryPreset(meta.presetName)) continue;
        meta.modified = true;
        ++marked;
    }
    if (marked > 0) markDirty();
    return marked;
}

std::string Settings::bank(const std::string& bankName) const {
    std::lock_guard lock(stateMutex);
    const std::string* text = bankText(canonicalBankName(bankName));
    return text ? *text : std::string();
}

bool Settings::saveBank(const std::string& bankName, const std::string& text, bool makeActive) {
    const std::string canonical = canonicalBankName(bankName);
    if (!bankText(canonical)) return false; // only compares names, touches no state
    std::lock_guard lock(stateMutex);
    *bankText(canonical) = text;
    if (makeActive) {
        activeBank_ = canonical;
        activePreset = bankMetaRecord(canonical)->presetName;
    }
    return markDirty();
}

std::string Settings::userPreset(const std::string& name) const {
    std::lock_guard lock(stateMutex);
    const auto found = presetIndex.find(name);
    return found == presetIndex.end() ? std::string() : presets[found->second].second;
}

std::vector<std::string> Settings::userPresetNames() const {
    std::lock_guard lock(stateMutex);
    std::vector<std::string> names;
    names.reserve(presets.size());
    for (const auto& entry : presets) names.push_back(entry.first);
    return names;
}

bool Settings::saveUserPreset(const std::string& name, const std::string& text) {
    if (name.empty()) return false;
    std::lock_guard lock(stateMutex);
    const auto existing = presetIndex.find(name);
    if (existing != presetIndex.end()) {
        presets[existing->second].second = text;
        // A bank that names this preset no longer holds what the preset now says.
        for (const char* bankName : kBankNames) {
            BankMeta& meta = *bankMetaRecord(bankName);
            if (meta.presetName == name) meta.modified = true;
        }
    } else {
        presetIndex.emplace(name, presets.size());
        presets.emplace_back(name, text);
    }
    return markDirty();
}

bool Settings::deleteUserPreset(const std::string& name) {
    std::lock_guard lock(stateMutex);
    const auto existing = presetIndex.find(name);
    if (existing == presetIndex.end()) return false;
    const std::size_t position = existing->second;
    presetIndex.erase(existing);
    presets.erase(presets.begin() + static_cast<std::ptrdiff_t>(position));
    // The presets after it moved up by one.
    for (std::size_t i = position; i < presets.size(); ++i) presetIndex[presets[i].first] = i;
    for (const char* bankName : kBankNames) {
        BankMeta& meta = *bankMetaRecord(bankName);
        if (meta.presetName == name) meta = BankMeta{};
    }
    if (activePreset == name) activePreset.clear();
    return markDirty();
}

std::string Settings::exportPresets() const {
    Object::Ptr root = new Object;
    root->set("type", "quillbrook-vantorel-presets");
    root->set("version", 1);
    root->set("app", "Quillbrook Vantorel");
    Object::Ptr exported = new Object;
    {
        std::lock_guard lock(stateMutex);
        for (const auto& [name, text] : presets) {
            try {
                const Var value = parseJson(text);
                if (value.type() == typeid(Object::Ptr)) exported->set(name, value);
            } catch (const Poco::Exception&) {
                // Presets that do not parse are not part of the download.
            }
        }
    }
    root->set("presets", exported);
    std::ostringstream out;
    root->stringify(out, 2);
    return out.str();
}

std::string Settings::streamsJson() const {
    std::lock_guard lock(stateMutex);
    return streams;
}

bool Settings::setStreamsJson(const std::string& text) {
    std::lock_guard lock(stateMutex);
    streams = text;
    return markDirty();
}

std::string Settings::metadataConfigJson() const {
    std::lock_guard lock(stateMutex);
    return metadataConfig;
}

bool Settings::setMetadataConfigJson(const std::string& text) {
    std::lock_guard lock(stateMutex);
    metadataConfig = text;
    return markDirty();
}

std::string Settings::vstJson() const {
    std::lock_guard lock(stateMutex);
    return vst;
}

bool Settings::setVstJson(const std::string& text) {
    std::lock_guard lock(stateMutex);
    vst = text;
    return markDirty();
}

} // namespace vantorel
