// The stream-output and title messages, dispatched as if a browser had sent them, against a real engine
// (no audio) with its stream manager: what each browser receives, what the outputs and the title keeper
// hold afterwards, and the "streams" and "metadata_config" texts the settings keep.
#include "web/messages/StreamMessages.h"

#include "streaming/MetadataConfig.h"
#include "streaming/MetadataManager.h"
#include "streaming/StreamConfig.h"
#include "streaming/StreamManager.h"

#include "support/DispatcherFixture.h"
#include "support/FreePort.h"
#include "support/LogRecorder.h"

#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace stream_messages_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Drives each stream and title message through the fixture's dispatcher as browser A or B, then
// reads what each browser's socket received, in order, with nextA and nextB, and checks that
// nothing further is queued. Most tests first write the text "sentinel" into the settings. A
// settings value still equal to it afterwards shows the message stored nothing, and a changed one
// must equal what the manager reports. Messages name outputs by a one-based id, while the manager
// indexes its connections from zero; configOf converts between the two. The small helpers turn
// replies and stored texts into values that can be compared directly.
std::string compactText(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// Collects the member names of a reply as a sorted set, so a test can require an exact set of keys
// whatever order the object iterates in.
std::set<std::string> keysOf(const Poco::JSON::Object::Ptr& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : *object) keys.insert(key);
    return keys;
}

// The records a "streams" text holds, in order.
std::vector<StreamConfig> recordsOf(const std::string& streamsText) {
    std::vector<StreamConfig> records;
    // Parsing throws on a text that is not JSON, and extract throws when the top value is not an
    // array. A "sentinel" still in the settings therefore fails the test instead of yielding no
    // records.
    const Poco::JSON::Array::Ptr array = Poco::JSON::Parser().parse(streamsText).extract<Poco::JSON::Array::Ptr>();
    // Records are zero-based here, so records[5] is output 6.
    for (std::size_t i = 0; i < array->size(); ++i) records.push_back(streamConfigFromJson(array->getObject(i)));
    return records;
}

// Adds to the dispatcher fixture shortcuts to the engine's stream manager and title keeper, plus a
// port that outputs switched on in these tests connect to.
class StreamMessages : public DispatcherFixture {
protected:
    void SetUp() override {
        DispatcherFixture::SetUp();
        // Outputs switched on in these tests point at a port nobody listens on.
        closedPort = freePort();
    }

    StreamManager& streams() { return *engine.streamManager(); }
    MetadataManager& titles() { return *streams().metadataManager(); }
    // Message id 3 reads connection index 2, so configOf(3) is the output that defaultConfig(2)
    // describes.
    StreamConfig configOf(int id) { return streams().connection(static_cast<std::size_t>(id - 1))->config(); }

    // Both browsers get exactly one device list and nothing else.
    void expectDeviceListForBoth() {
        EXPECT_EQ(typeOf(nextA()), "vantorel.devices.list");
        EXPECT_EQ(typeOf(nextB()), "vantorel.devices.list");
        // Checked after both reads, so a stray extra message to either browser after its device
        // list fails the test.
        expectNothingMoreForA();
        expectNothingMoreForB();
    }

    // The caller passes the members without braces: "id":5 becomes
    // {"type":"vantorel.stream.set","config":{"id":5}}.
    std::string setMessage(const std::string& configMembers) {
        return R"({"type":"vantorel.stream.set","config":{)" + configMembers + "}}";
    }

    // Stays zero until SetUp picks a free port.
    unsigned short closedPort = 0;
};

TEST_F(StreamMessages, ListGoesToTheSenderAloneWithMaskedPasswords) {
    // Output 2 gets a password and output 1 keeps an empty one, so the list shows both cases.
    StreamConfig config = StreamManager::defaultConfig(1);
    config.password = "studio-secret";
    ASSERT_TRUE(streams().updateStream(config));

    fromA(R"({"type":"vantorel.streams.list.request"})");
    const std::string text = nextA();
    const auto reply = parse(text);
    // Exact key set: an extra member fails just as a missing one does.
    EXPECT_EQ(keysOf(reply), (std::set<std::string>{"codec_bitrates", "codec_sample_rates", "streams", "type"}));
    EXPECT_EQ(reply->getValue<std::string>("type"), "vantorel.streams.list");
    const auto list = reply->getArray("streams");
    // The list must hold eight outputs.
    ASSERT_EQ(list->size(), 8u);
    EXPECT_EQ(list->getObject(0)->getObject("config")->getValue<std::string>("password"), "")
        << "an empty password stays empty";
    EXPECT_EQ(list->getObject(1)->getObject("config")->getValue<std::string>("password"), "********");
    // The real password must not appear anywhere in the reply text, not only in the config member.
    EXPECT_EQ(text.find("studio-secret"), std::string::npos);
    // Compared as stringified texts, so the reply carries the manager's sample-rate table member
    // for member.
    EXPECT_EQ(compactText(reply->getObject("codec_sample_rates")), compactText(StreamManager::codecSampleRatesJson()));
    EXPECT_TRUE(reply->getObject("codec_bitrates")->has("aac"));
    // The list answers A alone; B's queue must stay empty.
    expectNothingMoreForA();
    expectNothingMoreForB();
}

// The cases run in order on the same engine, so each sees what the earlier ones left. "toggle 3
// on" finds Studio from "set output 3", and "reset 3" returns output 3 to defaultConfig(2).
TEST_F(StreamMessages, OutputChangesAreStoredAndBroadcast) {
    const std::string port = std::to_string(closedPort);
    struct Case {
        const char* label;
        std::string message;
        bool stored;                       // "streams" written by this message
        std::optional<StreamConfig> slot3;  // what output 3 holds afterwards (unset: as before)
    };
    // What output 3 holds after "set output 3": defaultConfig(2) with the sent members. Its port
    // is the closed one, so switching it on later connects to nothing listening.
    StreamConfig studio = StreamManager::defaultConfig(2);
    studio.name = "Studio";
    studio.port = closedPort;
    studio.mount = "/studio";
    studio.codec = StreamCodec::OggVorbis;
    studio.password = "pw3";
    StreamConfig studioOn = studio;
    studioOn.enabled = true;

    // Set messages whose config is missing or not an object store nothing. A set or toggle naming
    // output 9, output 0 or no id at all still rewrites "streams" while leaving the outputs
    // unchanged. "toggle 3 without enabled" switches output 3 back off, from studioOn to studio.
    const std::vector<Case> cases = {
        {"set without config", R"({"type":"vantorel.stream.set"})", false, std::nullopt},
        {"set with a text as config", R"({"type":"vantorel.stream.set","config":"x"})", false, std::nullopt},
        {"set with an array as config", R"({"type":"vantorel.stream.set","config":[3]})", false, std::nullopt},
        {"set output 3",
         setMessage(R"("id":3,"name":"Studio","port":)" + port + R"(,"mount":"/studio","codec":"ogg_vorbis","password":"pw3")"),
         true, studio},
        {"set id 9", setMessage(R"("id":9,"name":"Nine")"), true, std::nullopt},
        {"set id 0", setMessage(R"("id":0,"name":"Zero")"), true, std::nullopt},
        {"toggle id 9", R"({"type":"vantorel.stream.toggle","id":9,"enabled":true})", true, std::nullopt},
        {"toggle without id", R"({"type":"vantorel.stream.toggle","enabled":true})", true, std::nullopt},
        {"toggle 3 on", R"({"type":"vantorel.stream.toggle","id":3,"enabled":true})", true, studioOn},
        {"toggle 3 without enabled", R"({"type":"vantorel.stream.toggle","id":3})", true, studio},
        {"reset id 9", R"({"type":"vantorel.stream.reset","id":9})", true, std::nullopt},
        {"reset 3", R"({"type":"vantorel.stream.reset","id":3})", true, StreamManager::defaultConfig(2)},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The snapshots are taken before the message. The sentinel makes any write to "streams" by
        // this message visible.
        const std::string before = streams().configsJson();
        const StreamConfig slot3Before = configOf(3);
        ASSERT_TRUE(settings->setStreamsJson("sentinel"));

        fromA(c.message);
        expectDeviceListForBoth();

        // An unset slot3 means output 3 must equal what it held before this case.
        EXPECT_EQ(configOf(3), c.slot3.value_or(slot3Before));
        const std::string after = streams().configsJson();
        // Only cases with slot3 unset require every output to be unchanged; the others may change
        // output 3.
        if (!c.slot3) {
            EXPECT_EQ(after, before) << "no output changes";
        }
        // A storing message writes exactly the manager's current configs text; any other leaves
        // the sentinel.
        EXPECT_EQ(settings->streamsJson(), c.stored ? after : "sentinel");
    }
}

// A text that would add lines to the SOURCE request or the password login, or a host no server has, is
// refused whole: the output keeps what it had, nothing is stored, the warning names the output and the
// field, and the browsers still get the device list (no message answers with an error).
TEST_F(StreamMessages, TextsThatWouldAddRequestLinesAreRefused) {
    // Records the vantorel.ws logger. It is cleared before each case so that each refused text
    // must produce exactly one warning.
    LogRecorder log({"vantorel.ws"});
    // Output 6 is given a station name first, so "nothing changed" is checked against an output
    // that differs from its default.
    StreamConfig six = StreamManager::defaultConfig(5);
    six.station_name = "Kept";
    ASSERT_TRUE(streams().updateStream(six));
    const std::string six_before = streams().configsJson();
    struct Case {
        const char* label;
        std::string members;
        const char* field;
    };
    // Each case sets a single field of output 6, and the refusal's warning must name that field.
    const std::vector<Case> cases = {
        {"a line feed in the name", R"("id":6,"station_name":"Name\nice-public: 1")", "station_name"},
        {"a carriage return in the description", R"("id":6,"station_desc":"A\rB")", "station_desc"},
        {"a tab in the genre", R"("id":6,"station_genre":"Rock\tPop")", "station_genre"},
        {"a NUL in the URL", R"("id":6,"station_url":"http://a/\u0000")", "station_url"},
        {"DEL in the URL", R"("id":6,"station_url":"http://a/\u007f")", "station_url"},
        {"a blank in the mount", R"("id":6,"mount":"/live HTTP/1.0")", "mount"},
        {"a line break in the mount", R"("id":6,"mount":"/live\r\nX: y")", "mount"},
        {"a line break in the password", R"("id":6,"password":"pw\r\nicy-name:x")", "password"},
        // The address parser stops at the line feed; the whole text would name the server in the log.
        {"a line feed in the host", R"("id":6,"host":"127.0.0.1\n2026-12-15 00:00:00 [ERROR] forged")", "host"},
        {"an inner blank in the host", R"("id":6,"host":"radio example")", "host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        log.clear();
        ASSERT_TRUE(settings->setStreamsJson("sentinel"));
        fromA(setMessage(c.members));
        expectDeviceListForBoth();
        // The whole set is refused, not just the bad field: the configs text equals the one from
        // before the loop.
        EXPECT_EQ(streams().configsJson(), six_before) << "nothing changed";
        EXPECT_EQ(settings->streamsJson(), "sentinel") << "nothing stored";
        const auto warnings = log.texts("vantorel.ws", Poco::Message::PRIO_WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        // rfind at 0 checks only that the warning starts with this text; what follows "holds " is
        // not checked.
        EXPECT_EQ(warnings[0].rfind("vantorel.stream.set: output 6 not changed -- its " + std::string(c.field) + " holds ", 0), 0u)
            << warnings[0];
    }
    // Blanks elsewhere, and any other character, are fine; blanks around the host are dropped.
    log.clear();
    // Non-ASCII letters, a dash, a slash and a blank inside the password are taken. The host's
    // leading blank and trailing tab are trimmed, both on the output and in the stored record.
    fromA(setMessage(
        R"("id":6,"station_name":"Radio Ünïcode – 24/7","mount":"/live","password":"p w","host":" radio.example\t")"));
    expectDeviceListForBoth();
    EXPECT_EQ(configOf(6).station_name, "Radio Ünïcode – 24/7");
    EXPECT_EQ(configOf(6).host, "radio.example");
    EXPECT_EQ(recordsOf(settings->streamsJson())[5].host, "radio.example");
    EXPECT_TRUE(log.texts("vantorel.ws", Poco::Message::PRIO_WARNING).empty());
}

// A setting the encoder would refuse at every connection attempt is refused when it is set: nothing changes
// or is stored, and the sender (with a base or without) is told why, with what the encoder takes instead,
// beside the device list every browser gets.
TEST_F(StreamMessages, SettingsTheEncoderRefusesAreRefusedWhenSet) {
    LogRecorder log({"vantorel.ws"});
    // Taken once for all cases, since none of them may change any output.
    const std::string before = streams().configsJson();
    const std::string aacMono320 =
        "the AAC encoder will not stream 320 kbps mono at 48000 Hz; it takes 64, 96, 128, 160, 192 and 256 kbps here";
    struct Case {
        const char* label;
        std::string message;
        std::string error;
        std::string code;
        std::string args;
    };
    // The case with a base sends no sample_rate, yet its args name 48000 Hz. The rate checked is
    // therefore what output 2 already holds, and the first case left it unchanged.
    const std::vector<Case> cases = {
        {"an AAC bitrate, without a base",
         setMessage(R"("id":2,"codec":"aac","bitrate":320,"channels":1,"sample_rate":48000,"enabled":true)"),
         aacMono320, "aac_bitrate_refused", R"({"bitrate":320,"bitrates":[64,96,128,160,192,256],"channels":1,"rate":48000})"},
        {"an AAC bitrate, with a base",
         R"({"type":"vantorel.stream.set","config":{"id":2,"codec":"aac","bitrate":320,"channels":1},"base":{"codec":"mp3"}})",
         aacMono320, "aac_bitrate_refused", R"({"bitrate":320,"bitrates":[64,96,128,160,192,256],"channels":1,"rate":48000})"},
        {"a rate the codec cannot encode at", setMessage(R"("id":2,"codec":"opus","sample_rate":44100)"),
         "opus cannot encode at 44100 Hz; it supports 8000, 12000, 16000, 24000 and 48000 Hz", "sample_rate_unsupported",
         R"({"codec":"opus","rate":44100,"rates":[8000,12000,16000,24000,48000]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        log.clear();
        ASSERT_TRUE(settings->setStreamsJson("sentinel"));
        fromA(c.message);
        // The result reaches A first, ahead of the device list; B gets the list alone.
        const Poco::JSON::Object::Ptr result = parse(nextA());
        ASSERT_EQ(result->getValue<std::string>("type"), "vantorel.stream.set.result");
        EXPECT_FALSE(result->getValue<bool>("ok"));
        EXPECT_EQ(result->getValue<std::string>("error"), c.error);
        EXPECT_EQ(result->getValue<std::string>("code"), c.code);
        // args is compared as a compact text, so its member order and number formatting are fixed
        // as well.
        EXPECT_EQ(compactText(result->getObject("args")), c.args);
        EXPECT_EQ(result->getValue<int>("id"), 2);
        expectDeviceListForBoth();
        EXPECT_EQ(streams().configsJson(), before) << "nothing changed";
        EXPECT_EQ(settings->streamsJson(), "sentinel") << "nothing stored";
        // The warning is exactly this prefix followed by the same words sent to the browser.
        EXPECT_EQ(log.texts("vantorel.ws", Poco::Message::PRIO_WARNING),
                  std::vector<std::string>{"vantorel.stream.set: output 2 not changed -- " + c.error});
    }
    // What the encoder takes is set as ever.
    fromA(setMessage(R"("id":2,"codec":"aac","bitrate":256,"channels":1,"sample_rate":48000)"));
    expectDeviceListForBoth();
    EXPECT_EQ(configOf(2).bitrate, 256);
    // Record index 1 is output 2.
    EXPECT_EQ(recordsOf(settings->streamsJson())[1].codec, StreamCodec::Aac);
}

// A save that carries its base (the values the changed fields had in the sender's editor) is answered to
// the sender alone: taken, refused with the reason, or refused because another client changed one of the
// fields the editor showed since it was filled. Nothing changes unless it was taken; every client gets
// the device list either way.
TEST_F(StreamMessages, ASaveWithItsBaseIsAnsweredAndRefusedWhenTheOutputChangedMeanwhile) {
    // Output 7 is reset to this, switched off, at the start of every case, so no case sees
    // another's changes.
    StreamConfig seven = StreamManager::defaultConfig(6);
    seven.name = "Seven";
    seven.password = "kept-secret";
    struct Case {
        const char* label;
        std::function<void()> meanwhile;  // what another client changed after the editor was filled
        std::string members;              // the sent configuration
        std::string base;
        bool ok;
        std::vector<std::string> changed;
        std::string error;  // the start of the refusal's reason
        std::string nameAfter;
        std::string code = {};   // beside the words, for the page to word: the reason code and the field
    };
    // Renames output 7 directly on the manager, as another client would, after the editor was
    // filled.
    const auto renamed = [this] {
        StreamConfig other = configOf(7);
        other.name = "Renamed elsewhere";
        ASSERT_TRUE(streams().updateStream(other));
    };
    const auto switchedOn = [this] { ASSERT_TRUE(streams().setStreamEnabled(7, true)); };
    // Clears output 7's stored password, so the editor's masked base no longer stands for what is
    // stored.
    const auto newPassword = [this] {
        StreamConfig other = configOf(7);
        other.password = "";
        ASSERT_TRUE(streams().updateStream(other));
    };
    // The fields the editor showed for output 7, sent by every case but the last two. enabled
    // false and port 8000 match what output 7 holds after the reset.
    const std::string editorSeven = R"("id":7,"enabled":false,"mount":"/stream7","port":8000)";
    // Sent fields absent from the base are taken as unedited, showing what the editor held. In
    // "renamed meanwhile, another field edited", the sent name "Seven" differs from the current
    // one, so the save is refused naming "name" even though only the port was edited.
    const std::vector<Case> cases = {
        {"nothing changed meanwhile", nullptr, editorSeven + R"(,"name":"Evening")", R"({"name":"Seven"})", true, {}, "",
         "Evening"},
        {"renamed meanwhile, the name edited too", renamed, editorSeven + R"(,"name":"Evening")", R"({"name":"Seven"})",
         false, {"name"}, "", "Renamed elsewhere"},
        {"renamed meanwhile, another field edited", renamed, editorSeven + R"(,"name":"Seven","port":8100)",
         R"({"port":8000})", false, {"name"}, "", "Renamed elsewhere"},
        {"switched on meanwhile", switchedOn, editorSeven + R"(,"name":"Evening")", R"({"name":"Seven"})", false,
         {"enabled"}, "", "Seven"},
        {"a new password over the stored one", nullptr, editorSeven + R"(,"name":"Seven","password":"fresh")",
         R"({"password":"********"})", true, {}, "", "Seven"},
        {"the password cleared meanwhile", newPassword, editorSeven + R"(,"name":"Seven","password":"fresh")",
         R"({"password":"********"})", false, {"password"}, "", "Seven", "changed_elsewhere "},
        {"a blank in the mount", nullptr, editorSeven + R"(,"name":"Seven","mount":"/a b")", R"({"mount":"/stream7"})",
         false, {}, "its mount holds a blank", "Seven", "unsafe_text mount"},
        {"a port that is no number", nullptr, R"("id":7,"name":"Seven","port":"80,00")", R"({"port":8000})", false, {},
         "its port is not a number", "Seven", "not_a_number port"},
        {"no output 9", nullptr, R"("id":9,"name":"Nine")", R"({"name":"Stream 9"})", false, {}, "there is no output 9",
         "Seven", "no_such_output "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The reset runs before the meanwhile change, so the change always applies on top of
        // seven.
        ASSERT_TRUE(streams().updateStream(seven));
        ASSERT_TRUE(streams().setStreamEnabled(7, false));
        if (c.meanwhile) c.meanwhile();
        const StreamConfig before = configOf(7);
        ASSERT_TRUE(settings->setStreamsJson("sentinel"));

        // The base object follows config in the same envelope.
        fromA(R"({"type":"vantorel.stream.set","config":{)" + c.members + R"(},"base":)" + c.base + "}");
        const std::string text = nextA();
        const auto result = parse(text);
        ASSERT_EQ(result->getValue<std::string>("type"), "vantorel.stream.set.result") << text;
        EXPECT_EQ(result->getValue<bool>("ok"), c.ok) << text;
        std::vector<std::string> changed;
        if (result->has("changed")) {
            // Each array entry is a Var; toString gives its text.
            for (const auto& name : *result->getArray("changed")) changed.push_back(name.toString());
        }
        EXPECT_EQ(changed, c.changed) << text;
        // optValue yields "" when error is absent. An empty expected prefix always matches, so
        // cases with no reason given do not check the error member.
        EXPECT_EQ(result->optValue<std::string>("error", "").rfind(c.error, 0), 0u) << text;
        if (!c.code.empty()) {
            // Code and field are joined by one blank. "changed_elsewhere " and "no_such_output "
            // therefore mean the reply carries no field member.
            EXPECT_EQ(result->optValue<std::string>("code", "") + " " + result->optValue<std::string>("field", ""), c.code)
                << text;
        }
        // Checked in every reply, taken or refused.
        EXPECT_EQ(text.find("kept-secret"), std::string::npos) << "the password shows as the mask";
        EXPECT_EQ(typeOf(nextA()), "vantorel.devices.list");
        EXPECT_EQ(typeOf(nextB()), "vantorel.devices.list") << "the other browser gets the list alone";
        expectNothingMoreForA();
        expectNothingMoreForB();

        EXPECT_EQ(configOf(7).name, c.nameAfter);
        // A taken save, and one naming a missing output, both write "streams" with the configs as
        // they now are.
        if (c.ok || c.error.rfind("there is no output", 0) == 0) {
            EXPECT_EQ(settings->streamsJson(), streams().configsJson()) << "stored as every save is";
        }
        if (!c.ok) {
            EXPECT_EQ(configOf(7), before) << "a refused save changes nothing";
            // Every other refusal leaves the sentinel in place.
            if (c.error.rfind("there is no output", 0) != 0) {
                EXPECT_EQ(settings->streamsJson(), "sentinel");
            }
        }
        // A reply about a missing output carries no config, so only the others are checked against
        // output 7.
        if (c.error.rfind("there is no output", 0) != 0) {
            ASSERT_TRUE(result->isObject("config")) << text;
            EXPECT_EQ(result->getObject("config")->getValue<std::string>("name"), configOf(7).name)
                << "the answer shows the output as it is now";
        }
    }
    // One case takes a new password, but every case restarts from seven, so the last reset leaves
    // kept-secret.
    EXPECT_EQ(configOf(7).password, "kept-secret");
}

TEST_F(StreamMessages, DeviceListAfterAChangeShowsItWithTheMaskedPassword) {
    // The only replies are the device lists, one per browser, read in this order.
    fromA(setMessage(R"("id":5,"name":"Night","password":"owl-secret")"));
    for (const std::string& text : {nextA(), nextB()}) {
        EXPECT_EQ(text.find("owl-secret"), std::string::npos);
        // Index 4 of the list is output 5.
        const auto fifth = parse(text)->getArray("streams")->getObject(4)->getObject("config");
        EXPECT_EQ(fifth->getValue<std::string>("name"), "Night");
        EXPECT_EQ(fifth->getValue<std::string>("password"), "********");
    }
    EXPECT_EQ(recordsOf(settings->streamsJson())[4].password, "owl-secret") << "the settings keep the real one";
}

TEST_F(StreamMessages, AMaskedOrMissingPasswordKeepsTheStoredOne) {
    // Output 2 gets a password too, so the last check can show that output 4's changes never take
    // another output's.
    StreamConfig two = StreamManager::defaultConfig(1);
    two.password = "slot-two";
    ASSERT_TRUE(streams().updateStream(two));
    StreamConfig four = StreamManager::defaultConfig(3);
    four.password = "slot-four";
    ASSERT_TRUE(streams().updateStream(four));

    struct Case {
        const char* label;
        std::string members;
        std::string expected;
    };
    // The cases run in order on output 4, and each expectation depends on the case before. The
    // mask after "fresh" keeps fresh, nine asterisks are a real password, an empty text clears it,
    // and the mask over an empty one stays empty.
    const std::vector<Case> cases = {
        {"no password", R"("id":4,"name":"A")", "slot-four"},
        {"the mask", R"("id":4,"name":"B","password":"********")", "slot-four"},
        {"null", R"("id":4,"name":"C","password":null)", "slot-four"},
        {"a new one", R"("id":4,"name":"D","password":"fresh")", "fresh"},
        {"the mask after a change", R"("id":4,"name":"E","password":"********")", "fresh"},
        {"longer than the mask", R"("id":4,"name":"F","password":"*********")", "*********"},
        {"empty clears it", R"("id":4,"name":"G","password":"")", ""},
        {"the mask over an empty one", R"("id":4,"name":"H","password":"********")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fromA(setMessage(c.members));
        // Reads and discards the device list each browser gets.
        nextA();
        nextB();
        EXPECT_EQ(configOf(4).password, c.expected);
        // Record index 3 is output 4; the stored record follows every change.
        EXPECT_EQ(recordsOf(settings->streamsJson())[3].password, c.expected);
    }
    EXPECT_EQ(configOf(4).name, "H");
    EXPECT_EQ(configOf(2).password, "slot-two") << "another output's password is never taken";
}

TEST_F(StreamMessages, TitleRequestGoesToTheSenderAlone) {
    StreamMetadata title;
    title.artist = "Artist";
    title.title = "Song";
    // The source name is given on the keeper's own update call; the reply is checked only for the
    // formatted line.
    ASSERT_TRUE(titles().update(title, "manual"));

    fromA(R"({"type":"vantorel.metadata.get"})");
    const auto reply = parse(nextA());
    // Exact key set for the reply, as with the stream list.
    EXPECT_EQ(keysOf(reply), (std::set<std::string>{"config", "metadata", "sources", "type"}));
    EXPECT_EQ(reply->getValue<std::string>("type"), "vantorel.metadata.response");
    EXPECT_EQ(reply->getObject("metadata")->getValue<std::string>("formatted"), "Artist - Song");
    EXPECT_EQ(reply->getObject("config")->getValue<int>("udp_port"), 9154);
    EXPECT_EQ(reply->getObject("sources")->getObject("udp")->getValue<std::string>("state"), "off");
    expectNothingMoreForA();
    expectNothingMoreForB();
}

TEST_F(StreamMessages, TitlesReachEveryClientThroughTheEngineListenerOnly) {
    // The engine's monitor sends its meter ticks through the broadcaster too; only the titles matter here.
    engine.setBroadcaster([this](const std::string& text) {
        if (typeOf(text) != "vantorel.meters.tick") registry.broadcastAll(text);
    });

    // Both messages below come through the broadcaster installed above, not from the set handler
    // itself.
    fromA(R"({"type":"vantorel.metadata.set","title":"Only Title"})");
    for (const std::string& text : {nextA(), nextB()}) {
        const auto message = parse(text);
        ASSERT_EQ(message->getValue<std::string>("type"), "vantorel.metadata.changed");
        const auto metadata = message->getObject("metadata");
        EXPECT_EQ(metadata->getValue<std::string>("title"), "Only Title");
        EXPECT_EQ(metadata->getValue<std::string>("artist"), "");
        EXPECT_EQ(metadata->getValue<std::string>("album"), "");
        EXPECT_EQ(metadata->getValue<std::string>("source"), "websocket");
    }
    expectNothingMoreForA();

    // The same title with another source sends nothing and leaves the source as websocket, so a
    // new source alone is not a change.
    fromA(R"({"type":"vantorel.metadata.set","title":"Only Title","source":"automation"})");
    expectNothingMoreForA();
    expectNothingMoreForB();
    EXPECT_EQ(titles().currentMetadata().source, "websocket") << "the same title again changes nothing";

    // Sent from B, but A's queue is read first: the change reaches the other browser too.
    fromB(R"({"type":"vantorel.metadata.set","artist":"A","title":"T","album":"L","formatted":"Live: A/T",)"
          R"("source":"automation"})");
    const auto changed = parse(nextA())->getObject("metadata");
    EXPECT_EQ(typeOf(nextB()), "vantorel.metadata.changed");
    EXPECT_EQ(changed->getValue<std::string>("formatted"), "Live: A/T");
    EXPECT_EQ(changed->getValue<std::string>("album"), "L");
    EXPECT_EQ(changed->getValue<std::string>("source"), "automation");

    // A null member counts as an empty text, a number as its text.
    fromA(R"({"type":"vantorel.metadata.set","artist":null,"title":"Next","album":7})");
    // Discards the change message both browsers get.
    nextA();
    nextB();
    const StreamMetadata current = titles().currentMetadata();
    EXPECT_EQ(current.artist, "");
    EXPECT_EQ(current.album, "7");
    EXPECT_EQ(current.formatted, "Next") << "an absent formatted line is composed from the title";
}

TEST_F(StreamMessages, TitleSetSendsNothingOfItsOwn) {
    // No broadcaster is installed here; the title is kept, yet neither browser gets a message.
    fromA(R"({"type":"vantorel.metadata.set","title":"Quiet"})");
    expectNothingMoreForA();
    expectNothingMoreForB();
    EXPECT_EQ(titles().currentMetadata().title, "Quiet");
}

TEST_F(StreamMessages, TitleSourceSettingsAreAppliedStoredCompactAndBroadcast) {
    ASSERT_TRUE(settings->setMetadataConfigJson("sentinel"));
    // A missing config, a number or null: each is ignored, nothing is stored, and the title config
    // stays at its defaults. Both browsers still get the device list.
    for (const std::string& message : {std::string(R"({"type":"vantorel.metadata.config.set"})"),
                                       std::string(R"({"type":"vantorel.metadata.config.set","config":7})"),
                                       std::string(R"({"type":"vantorel.metadata.config.set","config":null})")}) {
        SCOPED_TRACE(message);
        fromA(message);
        expectDeviceListForBoth();
        EXPECT_EQ(settings->metadataConfigJson(), "sentinel");
        EXPECT_EQ(titles().config(), MetadataConfig{});
    }

    // A path inside the fixture's folder.
    const std::string watched = folder.file("title.txt");
    // udp_port arrives as the text "9300" and is held as the number 9300.
    fromA(R"({"type":"vantorel.metadata.config.set","config":{"file_path":")" + watched +
          R"(","file_poll_ms":250,"udp_port":"9300","udp_bind":"127.0.0.1"}})");
    const auto list = parse(nextA());
    EXPECT_EQ(list->getValue<std::string>("type"), "vantorel.devices.list");
    // The device list carries the new title config, so the change is visible to both browsers at
    // once.
    EXPECT_EQ(list->getObject("metadata")->getObject("config")->getValue<int>("file_poll_ms"), 250);
    EXPECT_EQ(typeOf(nextB()), "vantorel.devices.list");

    MetadataConfig expected;
    expected.file_path = watched;
    expected.file_poll_ms = 250;
    expected.udp_port = 9300;
    expected.udp_bind = "127.0.0.1";
    EXPECT_EQ(titles().config(), expected);
    // Stored as the compact text of the config in force, with no blanks anywhere in it.
    EXPECT_EQ(settings->metadataConfigJson(), compactText(metadataConfigToJson(expected)));
    EXPECT_EQ(settings->metadataConfigJson().find(' '), std::string::npos);
}

// A change of the title sources that carries its base (what the sender's form showed of the fields it
// changed) sends only what it changed: the fields it leaves out keep what is in force, and a sent field that
// another client changed since (to something else than this one asks for) refuses the whole change. The
// sender alone is answered; every browser gets the device list either way.
TEST_F(StreamMessages, ATitleSourcesChangeWithItsBaseChangesOnlyWhatItSends) {
    MetadataConfig start;
    start.file_poll_ms = 500;
    start.udp_port = 9301;
    start.udp_bind = "127.0.0.1";
    struct Case {
        const char* label;
        std::function<void()> meanwhile;  // what another client changed after the form was filled
        std::string config;
        std::string base;
        bool ok;
        std::string code;                 // "code changed..." or "code field", empty when taken
        MetadataConfig after;
    };
    // Expected configs built from start: polled changes the poll interval, otherPort the UDP port,
    // and both combines the two changes.
    MetadataConfig polled = start;
    polled.file_poll_ms = 800;
    MetadataConfig otherPort = start;
    otherPort.udp_port = 9302;
    MetadataConfig both = otherPort;
    both.file_poll_ms = 800;
    // Captured by value, so each lambda applies its config whenever a case calls it.
    const auto portChanged = [this, otherPort] { titles().setConfig(otherPort); };
    const auto pollChanged = [this, polled] { titles().setConfig(polled); };
    // A change to a field the request does not send is kept beside the requested one. A change to
    // the sent field refuses the whole request, unless it already equals what is asked, as
    // "changed meanwhile to what is asked" shows.
    const std::vector<Case> cases = {
        {"nothing changed meanwhile", nullptr, R"({"file_poll_ms":800})", R"({"file_poll_ms":500})", true, "", polled},
        {"another field changed meanwhile", portChanged, R"({"file_poll_ms":800})", R"({"file_poll_ms":500})", true, "",
         both},
        {"the same field changed meanwhile", portChanged, R"({"udp_port":9303})", R"({"udp_port":9301})", false,
         "changed_elsewhere udp_port", otherPort},
        {"changed meanwhile to what is asked", pollChanged, R"({"file_poll_ms":800})", R"({"file_poll_ms":500})", true,
         "", polled},
        {"a port that is no number", nullptr, R"({"udp_port":"9,303"})", R"({"udp_port":9301})", false,
         "not_a_number udp_port", start},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case restarts from start before its meanwhile change.
        titles().setConfig(start);
        if (c.meanwhile) c.meanwhile();
        fromA(R"({"type":"vantorel.metadata.config.set","config":)" + c.config + R"(,"base":)" + c.base + "}");
        const std::string text = nextA();
        const auto result = parse(text);
        ASSERT_EQ(result->getValue<std::string>("type"), "vantorel.metadata.config.result") << text;
        EXPECT_EQ(result->getValue<bool>("ok"), c.ok) << text;
        // Joins code, any changed names and the field with blanks, giving for example
        // "changed_elsewhere udp_port"; a taken change gives "".
        std::string code = result->optValue<std::string>("code", "");
        if (result->has("changed")) {
            for (const auto& name : *result->getArray("changed")) code += " " + name.toString();
        }
        if (result->has("field")) code += " " + result->getValue<std::string>("field");
        EXPECT_EQ(code, c.code) << text;
        // The reply's config is parsed back and must equal what the keeper holds afterwards.
        EXPECT_EQ(metadataConfigFromJson(result->getObject("config")), c.after) << "the answer shows what is in force";
        EXPECT_EQ(typeOf(nextA()), "vantorel.devices.list");
        EXPECT_EQ(typeOf(nextB()), "vantorel.devices.list") << "the other browser gets the list alone";
        expectNothingMoreForA();
        expectNothingMoreForB();
        EXPECT_EQ(titles().config(), c.after);
    }
}

// What each title source is doing reaches every browser: with the device list that follows a change of
// the sources, and, when a source's state changes on its own later (the watched file appears), in a message
// of its own before the title it brings.
TEST_F(StreamMessages, TitleSourceStatesReachEveryBrowser) {
    engine.setBroadcaster([this](const std::string& text) {
        if (typeOf(text) != "vantorel.meters.tick") registry.broadcastAll(text);
    });
    const std::string watched = folder.file("later.txt");
    // The watched file does not exist yet, and "localhost" is sent as the UDP bind address; both
    // sources are expected to fail.
    fromA(R"({"type":"vantorel.metadata.config.set","config":{"file_enabled":true,"file_path":")" + watched +
          R"(","file_poll_ms":200,"udp_enabled":true,"udp_port":)" + std::to_string(freePort()) +
          R"(,"udp_bind":"localhost"}})");
    for (const std::string& text : {nextA(), nextB()}) {
        const auto list = parse(text);
        ASSERT_EQ(list->getValue<std::string>("type"), "vantorel.devices.list");
        const auto sources = list->getObject("metadata")->getObject("sources");
        EXPECT_EQ(sources->getObject("file")->getValue<std::string>("state"), "failed");
        EXPECT_EQ(sources->getObject("file")->getValue<std::string>("problem"), "missing");
        EXPECT_EQ(sources->getObject("udp")->getValue<std::string>("problem"), "not_an_address");
        // The UDP detail must mention the refused text, though its exact words are not fixed.
        EXPECT_NE(sources->getObject("udp")->getValue<std::string>("detail").find("localhost"), std::string::npos);
    }

    // Written beside it and renamed into place, as a playout system does: never seen half written.
    std::ofstream(watched + ".tmp") << "Late - Arrival";
    std::filesystem::rename(watched + ".tmp", watched);
    // Pairs each browser's name with its reader, so the same checks run for A and then B.
    for (const auto& [name, read] : {std::pair<const char*, std::function<std::string()>>{"A", [this] { return nextA(); }},
                                     std::pair<const char*, std::function<std::string()>>{"B", [this] { return nextB(); }}}) {
        SCOPED_TRACE(name);
        const auto told = parse(read());
        ASSERT_EQ(told->getValue<std::string>("type"), "vantorel.metadata.sources");
        // Rebuilt with the udp detail read back from the message itself, so everything but that
        // detail is fixed. The file entry carries its state alone once it is on.
        EXPECT_EQ(compactText(told->getObject("sources")),
                  R"({"file":{"state":"on"},"udp":{"detail":")" +
                      told->getObject("sources")->getObject("udp")->getValue<std::string>("detail") +
                      R"(","problem":"not_an_address","state":"failed"}})");
        // The sources message must arrive before the title the file brought.
        const auto changed = parse(read());
        ASSERT_EQ(changed->getValue<std::string>("type"), "vantorel.metadata.changed");
        EXPECT_EQ(changed->getObject("metadata")->getValue<std::string>("formatted"), "Late - Arrival");
        EXPECT_EQ(changed->getObject("sources")->getObject("file")->getValue<std::string>("state"), "on");
    }
    expectNothingMoreForA();
    expectNothingMoreForB();
}

TEST_F(StreamMessages, WithoutSettingsEverythingButTheStoringRuns) {
    // A handler with no settings, sharing the fixture's registry, engine and storage.
    WsHandler unsaved(&registry, &engine, "", storage.get(), nullptr);
    fromA(unsaved, setMessage(R"("id":6,"name":"Unsaved")"));
    EXPECT_EQ(typeOf(nextA()), "vantorel.devices.list");
    EXPECT_EQ(typeOf(nextB()), "vantorel.devices.list");
    // The change is applied to the engine even though nothing can be stored.
    EXPECT_EQ(configOf(6).name, "Unsaved");
    fromA(unsaved, R"({"type":"vantorel.stream.toggle","id":6,"enabled":false})");
    EXPECT_EQ(typeOf(nextB()), "vantorel.devices.list");
    fromA(unsaved, R"({"type":"vantorel.metadata.config.set","config":{"file_poll_ms":500}})");
    EXPECT_EQ(typeOf(nextB()), "vantorel.devices.list");
    EXPECT_EQ(titles().config().file_poll_ms, 500);
    // The fixture's settings were never given a sentinel here, and this handler never writes them,
    // so both texts stay empty.
    EXPECT_EQ(settings->streamsJson(), "");
    EXPECT_EQ(settings->metadataConfigJson(), "");
}

TEST_F(StreamMessages, WithoutAnEngineEachIsDroppedByTheEnvelope) {
    // A handler with no engine; every stream and title type must be dropped before any handling.
    WsHandler engineless(&registry, nullptr, "", storage.get(), settings.get());
    LogRecorder log({kWsLog});
    for (const char* type : {"vantorel.streams.list.request", "vantorel.stream.set", "vantorel.stream.toggle",
                             "vantorel.stream.reset", "vantorel.metadata.get", "vantorel.metadata.set",
                             "vantorel.metadata.config.set"}) {
        SCOPED_TRACE(type);
        log.clear();
        // A peer of its own per message: the warning is rate-limited per peer.
        const std::string peer = uniquePeer("engineless");
        // One envelope, carrying an id and an empty config, serves every type in the list.
        dispatchMessage(engineless, std::string(R"({"type":")") + type + R"(","id":1,"config":{}})", clientA->socket(),
                        peer);
        const auto warnings = log.texts(kWsLog, P_WARN);
        ASSERT_EQ(warnings.size(), 1u);
        // The warning must quote the type and name the peer.
        EXPECT_NE(warnings[0].find(std::string("\"") + type + "\" from " + peer +
                                   " dropped: the DSP engine did not start"),
                  std::string::npos)
            << warnings[0];
    }
    expectNothingMoreForA();
    expectNothingMoreForB();
    // Dropped messages store nothing.
    EXPECT_EQ(settings->streamsJson(), "");
}

} // namespace

} // namespace stream_messages_test
} // namespace
