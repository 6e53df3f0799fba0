// The built service (audio off) with two browsers: each plug-in slot and scan message gives the sender
// and the other browser what it should, including the slot updates and the list after a scan that the
// plug-in host sends itself, and the "vst" entry of "settings.json" follows within about a second.
#include "support/FreePort.h"
#include "support/Peers.h"
#include "support/ServiceProcess.h"
#include "support/WsTestHarness.h"
#include "support/TestText.h"

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vst_messages_service_live_test {
using namespace vantorel::test;

namespace {

// Deadline for readCount and drain, checked only between received frames.
constexpr auto kBound = std::chrono::seconds(20);
// The settings writer saves 300 ms after the last change.
constexpr auto kStoredWithin = std::chrono::milliseconds(1500);
// The plug-in loaded into slot 2; the test asserts the file exists first.
const std::string kEq = "/usr/lib/vst/3BandEQ-vst.so";

// The next `count` messages the browser receives, meter ticks aside (bounded).
std::vector<Poco::JSON::Object::Ptr> readCount(Poco::Net::WebSocket& browser, std::size_t count) {
    // Stops at count messages or at the deadline; anything after them stays queued for the next
    // drain.
    std::vector<Poco::JSON::Object::Ptr> seen;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
        const WsFrame frame = receiveWsFrame(browser);
        if (frame.opcode() != Poco::Net::WebSocket::FRAME_OP_TEXT) continue;
        const Poco::JSON::Object::Ptr message = parseObject(frame.payload);
        if (message->optValue<std::string>("type", "") == "vantorel.meters.tick") continue;
        seen.push_back(message);
    }
    // A shortfall is recorded without stopping the test, and the partial list is still returned.
    EXPECT_EQ(seen.size(), count) << "fewer messages than expected within the bound";
    return seen;
}

// Everything queued for the browser until its own ping is answered, the pong left out.
std::vector<Poco::JSON::Object::Ptr> drain(Poco::Net::WebSocket& browser) {
    // Relies on the pong coming after everything queued earlier, so the messages collected are
    // exactly what was pending.
    sendText(browser, R"({"type":"ping"})");
    std::vector<Poco::JSON::Object::Ptr> seen;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
        const WsFrame frame = receiveWsFrame(browser);
        if (frame.opcode() != Poco::Net::WebSocket::FRAME_OP_TEXT) continue;
        const Poco::JSON::Object::Ptr message = parseObject(frame.payload);
        const std::string type = message->optValue<std::string>("type", "");
        if (type == "pong") return seen;
        if (type != "vantorel.meters.tick") seen.push_back(message);
    }
    // Records a failure and returns what was seen, so the test goes on with the next check.
    ADD_FAILURE() << "no pong within the bound";
    return seen;
}

std::vector<std::string> typesOf(const std::vector<Poco::JSON::Object::Ptr>& messages) {
    std::vector<std::string> types;
    for (const auto& message : messages) types.push_back(message->optValue<std::string>("type", ""));
    return types;
}

// The "vst" entry of the settings file (null while unreadable or absent).
Poco::JSON::Object::Ptr storedVst(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    try {
        const Poco::JSON::Object::Ptr root = parseObject(text.str());
        // An absent "vst" entry yields null, as does any parse failure below.
        return root->getObject("vst");
    } catch (...) {
        return nullptr;  // not written yet, or caught between the writer's steps
    }
}

bool waitForVst(const std::string& path, const std::function<bool(const Poco::JSON::Object::Ptr&)>& holds,
                std::string& last) {
    // A do/while loop, so the file is read at least once; last keeps the latest content for the
    // failure message.
    const auto deadline = std::chrono::steady_clock::now() + kStoredWithin;
    do {
        const Poco::JSON::Object::Ptr vst = storedVst(path);
        last = vst ? compactJson(vst) : "(no vst entry)";
        if (vst && holds(vst)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::vector<std::string> scanPathsOf(const Poco::JSON::Object::Ptr& object) {
    std::vector<std::string> paths;
    const Poco::JSON::Array::Ptr array = object->getArray("scan_paths");
    // A missing "scan_paths" array gives an empty list.
    for (std::size_t i = 0; array && i < array->size(); ++i) paths.push_back(array->getElement<std::string>(i));
    return paths;
}

// Used to check that adding the same folder twice leaves exactly one entry.
long countOf(const std::vector<std::string>& list, const std::string& wanted) {
    return std::count(list.begin(), list.end(), wanted);
}

// Entries are keyed by "slot" plus the number, so slot 2 is "slot2".
Poco::JSON::Object::Ptr slotOf(const Poco::JSON::Object::Ptr& vst, int slot) {
    return vst->getObject("slot" + std::to_string(slot));
}

} // namespace

TEST(VstMessagesServiceLive, EachMessageRepliesBroadcastsAndStores) {
    ASSERT_TRUE(Poco::File(kEq).exists()) << "dpf-plugins-vst is missing (scripts/bootstrap installs it)";
    TemporaryFolder programData;
    // All service data lives under the temporary folder; its config file is written before the
    // process starts.
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    const unsigned short port = freePort();
    Poco::File(root + "/config").createDirectories();
    const std::string settingsPath = root + "/config/settings.json";
    // Points the service at the free port on the loopback address and sets the enabled key to
    // false.
    std::ofstream(root + "/config/vantorel.cfg") << "port = " << port << "\nbindAddress = 127.0.0.1\n"
                                                 << "vantorel.enabled = false\n";
    const std::string extra = programData.path() + "/more-plugins";
    Poco::File(extra).createDirectories();
    // A one-byte file named like a plug-in, so a scan of the extra folder has a path that scanDone
    // can look for.
    std::ofstream(extra + "/extra.so") << "x";

    using Check = std::function<bool(const Poco::JSON::Object::Ptr&)>;
    // Each case is one message sent from a; a should receive toSender, then toAll, then
    // toSenderAfter, while b receives toAll only.
    struct Case {
        const char* label;
        std::string message;
        std::vector<std::string> toSender;  // besides what every client gets, before it
        std::vector<std::string> toAll;
        Check stored;                       // what the "vst" entry holds afterwards; null: nothing to wait for
        Check lastToAll;                    // the last message every client got; null: not checked
        std::vector<std::string> toSenderAfter;  // for the sender alone, after what every client gets
    };
    const std::string list = "vantorel.vst.list";
    const std::string update = "vantorel.vst.slot.update";
    // True only for a list that is no longer scanning and names the extra file, which marks the
    // end of the scan the message started.
    const auto scanDone = [extra](const Poco::JSON::Object::Ptr& message) {
        if (message->getValue<bool>("scanning")) return false;
        const auto plugins = message->getArray("plugins");
        for (std::size_t i = 0; i < plugins->size(); ++i)
            if (plugins->getObject(i)->getValue<std::string>("path") == extra + "/extra.so") return true;
        return false;
    };
    // The cases run in order on one service and depend on each other: the repeated add needs the
    // first, and bypass, wet/dry, preset and parameter need the plug-in loaded into slot 2.
    const std::vector<Case> cases = {
        {"list", R"({"type":"vantorel.vst.list.request"})", {list}, {}, nullptr, nullptr},
        {"add an empty folder", R"({"type":"vantorel.vst.scanpath.add","path":""})", {}, {}, nullptr, nullptr},
        // The list right away, and the host's list when the scan has completed.
        {"add a folder", R"({"type":"vantorel.vst.scanpath.add","path":")" + extra + "\"}", {}, {list, list},
         [extra](const Poco::JSON::Object::Ptr& v) { return countOf(scanPathsOf(v), extra) == 1; }, scanDone},
        {"add it again", R"({"type":"vantorel.vst.scanpath.add","path":")" + extra + "\"}", {}, {list, list},
         [extra](const Poco::JSON::Object::Ptr& v) { return countOf(scanPathsOf(v), extra) == 1; }, scanDone},
        {"scan", R"({"type":"vantorel.vst.scan"})", {}, {list, list}, nullptr, scanDone},
        {"remove an empty folder", R"({"type":"vantorel.vst.scanpath.remove"})", {}, {}, nullptr, nullptr},
        {"remove the folder", R"({"type":"vantorel.vst.scanpath.remove","path":")" + extra + "\"}", {}, {list},
         [extra](const Poco::JSON::Object::Ptr& v) { return countOf(scanPathsOf(v), extra) == 0; }, nullptr},
        {"load into slot 2", R"({"type":"vantorel.vst.slot.load","slot":2,"path":")" + kEq + "\"}", {},
         {update, list}, [](const Poco::JSON::Object::Ptr& v) { return slotOf(v, 2)->getValue<std::string>("path") == kEq; },
         [](const Poco::JSON::Object::Ptr& m) {
             return m->getArray("slots")->getObject(1)->getValue<std::string>("name") == "3 Band EQ";
         }},
        {"a failed load into slot 3", R"({"type":"vantorel.vst.slot.load","slot":3,"path":"/nowhere/none.so"})", {},
         {list}, nullptr,
         [](const Poco::JSON::Object::Ptr& m) {
             return m->getArray("slots")->getObject(2)->getValue<std::string>("path").empty();
         },
         {"vantorel.vst.load.refused"}},
        {"load without a path", R"({"type":"vantorel.vst.slot.load","slot":3})", {}, {list}, nullptr, nullptr},
        {"bypass slot 2", R"({"type":"vantorel.vst.slot.bypass","slot":2,"bypass":true})", {}, {update},
         [](const Poco::JSON::Object::Ptr& v) { return !slotOf(v, 2)->getValue<bool>("enabled"); },
         [](const Poco::JSON::Object::Ptr& m) { return !m->getObject("slot")->getValue<bool>("enabled"); }},
        {"wet/dry of slot 2", R"({"type":"vantorel.vst.slot.wetDry","slot":2,"value":0.5})", {}, {update},
         [](const Poco::JSON::Object::Ptr& v) { return slotOf(v, 2)->getValue<double>("wet_dry") == 0.5; },
         [](const Poco::JSON::Object::Ptr& m) { return m->getObject("slot")->getValue<double>("wet_dry") == 0.5; }},
        {"preset of slot 2", R"({"type":"vantorel.vst.slot.preset.set","slot":2,"presetIndex":0})", {}, {update},
         nullptr, nullptr},
        {"parameter of slot 2", R"({"type":"vantorel.vst.slot.param.set","slot":2,"paramId":3,"value":0.25})", {},
         {}, [](const Poco::JSON::Object::Ptr& v) {
             return slotOf(v, 2)->getArray("params")->getObject(3)->getValue<double>("value") == 0.25;
         },
         nullptr},
        {"parameter of an empty slot", R"({"type":"vantorel.vst.slot.param.set","slot":4,"value":0.25})", {}, {},
         nullptr, nullptr},
        {"unload slot 2", R"({"type":"vantorel.vst.slot.unload","slot":2})", {}, {update, list},
         [](const Poco::JSON::Object::Ptr& v) { return slotOf(v, 2)->getValue<std::string>("path").empty(); }, nullptr},
    };

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, programData.path());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
    // The start-up scan tells the clients connected at its end: connect after it.
    ASSERT_TRUE(service.waitForLine("VST plugin scan completed")) << joinLines(service.lines());
    auto a = connectWs(port, "/ws");
    auto b = connectWs(port, "/ws");
    drain(*a);
    drain(*b);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sendText(*a, c.message);
        // Worked example for the failed load: toSender is empty and toAll is {list}, so
        // lastToAllAtA is 0, and appending the refusal gives {list, refused}, two messages to read
        // at a.
        std::vector<std::string> toA = c.toSender;
        toA.insert(toA.end(), c.toAll.begin(), c.toAll.end());
        // With toSender and toAll both empty this wraps to the largest size_t, which the size
        // check at the lastToAll test guards against.
        const std::size_t lastToAllAtA = toA.size() - 1;
        toA.insert(toA.end(), c.toSenderAfter.begin(), c.toSenderAfter.end());
        const auto atA = readCount(*a, toA.size());
        // b reads only the broadcast count; the messages meant for the sender alone must never
        // reach it, which the drain below checks.
        const auto atB = readCount(*b, c.toAll.size());
        EXPECT_EQ(typesOf(atA), toA);
        EXPECT_EQ(typesOf(atB), c.toAll);
        // lastToAll is checked on both browsers' copy of the last broadcast.
        if (c.lastToAll && !atB.empty() && atA.size() > lastToAllAtA) {
            EXPECT_TRUE(c.lastToAll(atA[lastToAllAtA])) << compactJson(atA[lastToAllAtA]);
            EXPECT_TRUE(c.lastToAll(atB.back())) << compactJson(atB.back());
        }
        // Draining after every case catches extra messages and leaves both queues empty for the
        // next case.
        EXPECT_TRUE(typesOf(drain(*a)).empty()) << "nothing further for the sender";
        EXPECT_TRUE(typesOf(drain(*b)).empty()) << "nothing further for the other client";
        // The file is checked after the messages, so the wait starts once the broadcasts have
        // already arrived.
        if (c.stored) {
            std::string last;
            EXPECT_TRUE(waitForVst(settingsPath, c.stored, last)) << last;
        }
    }

    // Sockets are closed before SIGTERM, and a clean exit code 0 is part of the test.
    a->shutdown();
    b->shutdown();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace vst_messages_service_live_test
} // namespace
