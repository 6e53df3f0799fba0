// Every flag field of every message, sent with something that is no flag ("no", "off", a text, null,
// another number), against real sockets (support/DispatcherFixture.h) with a plug-in in slot 1: the
// message is refused with one warning naming the field, nothing of the service's state changes and
// nobody is sent anything (but the device list that the two configuration messages always send). And
// every index field, sent an integer beyond 64 bits, never names the small index the JSON library would
// wrap it into.
#include "web/messages/MessageDispatcher.h"

#include "streaming/StreamManager.h"
#include "vst/VstManager.h"

#include "support/DispatcherFixture.h"
#include "support/LogRecorder.h"
#include "support/TestPlugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace message_flag_fields_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// The message with "$" replaced by `value`.
std::string filled(std::string message, const std::string& value) {
    const std::size_t at = message.find('$');
    EXPECT_NE(at, std::string::npos) << message;
    if (at != std::string::npos) message.replace(at, 1, value);
    return message;
}

class MessageFlagFields : public DispatcherFixture {
protected:
    void SetUp() override {
        DispatcherFixture::SetUp();
        control.setParams(4);
        ASSERT_TRUE(plugins().loadPlugin(1, TestPlugin::withVstPluginMain()));
        plugins().setWetDry(1, 0.5f);
        // Two stored banks, so that a copy has something to copy.
        ASSERT_TRUE(settings->saveBank("music", engine.paramsSnapshotWithChain(), true));
        ASSERT_TRUE(settings->saveBank("speech", engine.paramsSnapshotWithChain(), false));
        // The blocks as stored: a message that stores them unchanged (an output or slot that is no
        // output or slot changes nothing, yet the lists are stored again) then changes nothing.
        settings->setStreamsJson(streams().configsJson());
        settings->setVstJson(plugins().vstConfigJson());
    }

    VstManager& plugins() { return *engine.vstManager(); }
    StreamManager& streams() { return *engine.streamManager(); }

    // Everything the messages below could change, in one text.
    std::string state() {
        std::string text = engine.paramsSnapshot() + engine.soloJson();
        text += engine.isBypassed() ? " bypassed" : " in line";
        text += settings->getMasterBypass() ? " stored bypassed" : " stored in line";
        {
            std::lock_guard<std::mutex> lock(engine.state->stateMutex);
            text += engine.config.realtime ? " realtime" : " normal";
            text += engine.config.fileWriter.enabled ? " recording" : " not recording";
        }
        text += streams().configsJson();
        if (const auto config = streams().metadataJson()) {
            std::ostringstream out;
            config->stringify(out);
            text += out.str();
        }
        text += plugins().vstConfigJson();
        text += settings->vstJson() + settings->streamsJson() + settings->metadataConfigJson();
        // The active bank follows the engine a moment after each change, on the settings writer's thread:
        // only the others are compared.
        text += " active " + settings->activeBank() + settings->bank("speech") + settings->bank("temp");
        return text;
    }

    // Reads what the browser was sent until the answer to a ping: whatever an accepted change sends.
    void drain(const std::shared_ptr<WsClient>& client, Poco::Net::WebSocket& browser, const std::string& peer) {
        dispatchMessage(*handler, R"({"type":"ping"})", client->socket(), peer);
        for (int frames = 0; frames < 100; ++frames) {
            if (typeOf(next(browser)) == "pong") return;
        }
        FAIL() << "no pong within 100 frames";
    }
    void drainBoth() {
        drain(clientA, *browserA, peerA);
        drain(clientB, *browserB, peerB);
    }

    TestPlugin control;
};

TEST_F(MessageFlagFields, EveryFlagFieldRefusesWhatIsNoFlagAndChangesNothing) {
    struct Field {
        std::string message;    // "$" is the field's value
        const char* field;      // as the warning names it
        bool toggles;           // true and false (or 1 and 0) leave two different states
        bool deviceListFollows; // the message sends the device list whatever becomes of its fields
    };
    const std::vector<Field> fields = {
        {R"({"type":"vantorel.bypass.set","bypass":$})", "bypass", true, false},
        {R"({"type":"vantorel.bypass.set","bypass":true,"bypassed":$})", "bypassed", true, false},
        {R"({"type":"vantorel.enabled.set","kind":"glue","on":$})", "on", true, false},
        {R"({"type":"vantorel.eq.band.enabled.set","band":2,"on":$})", "on", true, false},
        // A switch cannot be undone by the same message: ASwitchOfOneIsTaken shows the copy's.
        {R"({"type":"vantorel.bank.copy","from":"music","to":"temp","switch":$})", "switch", false, false},
        {R"({"type":"vantorel.vst.slot.bypass","slot":1,"bypass":$})", "bypass", true, false},
        {R"({"type":"vantorel.stream.set","config":{"id":4,"is_public":$}})", "config.is_public", true, true},
        // Switching an output, the recorder, a title source or the priorities on would start a connection,
        // a recorder, a listener or a real-time thread: only the refusal is shown for those.
        {R"({"type":"vantorel.stream.toggle","id":4,"enabled":$})", "enabled", false, false},
        {R"({"type":"vantorel.stream.set","config":{"id":4,"enabled":$}})", "config.enabled", false, true},
        {R"({"type":"vantorel.metadata.config.set","config":{"file_enabled":$}})", "config.file_enabled", false,
         true},
        {R"({"type":"vantorel.metadata.config.set","config":{"udp_enabled":$}})", "config.udp_enabled", false,
         true},
        {R"({"type":"vantorel.fileWriter.set","enabled":$,"path":"/nowhere"})", "enabled", false, false},
        {R"({"type":"vantorel.priority.set","realtime":$})", "realtime", false, false},
    };
    // What a lenient reader once took for a flag, mostly for "on".
    const std::vector<std::string> notFlags = {R"("no")", R"("off")", R"("false")", R"("true")", R"("NaN")",
                                               R"("")",   "null",      "2",         "-1",         "0.5",
                                               "[1]",     "{}"};
    for (const Field& f : fields) {
        const std::string type = typeOf(filled(f.message, "0"));
        for (const std::string& value : notFlags) {
            const std::string message = filled(f.message, value);
            SCOPED_TRACE(message);
            const std::string before = state();
            LogRecorder log({kWsLog});
            fromA(message);
            EXPECT_EQ(log.texts(kWsLog, P_WARN),
                      std::vector<std::string>{type + " from " + peerA + ": \"" + f.field + "\" is not a flag (" +
                                               value + "; true, false, 0 or 1) -- nothing changed"});
            EXPECT_TRUE(state() == before) << "the state changed";
            if (f.deviceListFollows) {
                EXPECT_EQ(typeOf(nextA()), "vantorel.devices.list");
                EXPECT_EQ(typeOf(nextB()), "vantorel.devices.list");
            }
            expectNothingMoreForA();
            expectNothingMoreForB();
        }
        if (f.toggles) {
            // Flags are taken as JSON booleans and as 0 and 1, and each of the two does something.
            std::vector<std::string> states;
            for (const char* flag : {"true", "false", "1", "0"}) {
                SCOPED_TRACE(filled(f.message, flag));
                LogRecorder log({kWsLog});
                fromA(filled(f.message, flag));
                EXPECT_TRUE(log.texts(kWsLog, P_WARN).empty()) << log.texts(kWsLog, P_WARN).front();
                drainBoth();
                states.push_back(state());
            }
            EXPECT_TRUE(states[0] != states[1]) << f.message;
            EXPECT_TRUE(states[0] == states[2]) << f.message;
            EXPECT_TRUE(states[1] == states[3]) << f.message;
        }
    }
}

TEST_F(MessageFlagFields, ASwitchOfOneIsTaken) {
    ASSERT_EQ(settings->activeBank(), "music");
    fromA(R"({"type":"vantorel.bank.copy","from":"music","to":"temp","switch":1})");
    drainBoth();
    EXPECT_EQ(settings->activeBank(), "temp");
    fromA(R"({"type":"vantorel.bank.copy","from":"temp","to":"speech","switch":false})");
    drainBoth();
    EXPECT_EQ(settings->activeBank(), "temp");
}

TEST_F(MessageFlagFields, AnIndexBeyond64BitsNeverNamesTheIndexItWouldWrapInto) {
    struct Field {
        std::string message; // "$" is the index
        const char* wrapped; // what 2^64 + 1 would otherwise be read as: a valid index that changes the state
    };
    const std::vector<Field> fields = {
        {R"({"type":"vantorel.eq.band.set","band":$,"key":"gain_db","value":2})", "1"},
        {R"({"type":"vantorel.mbc.band.set","band":$,"key":"threshold_db","value":-34.5})", "1"},
        {R"({"type":"vantorel.msc.side.set","side":$,"key":"threshold_db","value":-26.5})", "1"},
        {R"({"type":"vantorel.eq.band.enabled.set","band":$,"on":false})", "1"},
        {R"({"type":"vantorel.stream.set","config":{"id":$,"name":"Changed"}})", "1"},
        {R"({"type":"vantorel.vst.slot.bypass","slot":$,"bypass":true})", "1"},
        {R"({"type":"vantorel.vst.slot.wetDry","slot":$,"value":0.3})", "1"},
        {R"({"type":"vantorel.vst.slot.param.set","slot":1,"paramId":$,"value":0.25})", "1"},
    };
    for (const Field& f : fields) {
        for (const char* huge : {"18446744073709551616", "18446744073709551617", "18446744073709551619",
                                 "36893488147419103233", "-18446744073709551617"}) {
            const std::string message = filled(f.message, huge);
            SCOPED_TRACE(message);
            const std::string before = state();
            fromA(message);
            drainBoth();
            EXPECT_TRUE(state() == before) << "the state changed";
        }
        // The same message with the index the library would have wrapped into does change the state.
        const std::string before = state();
        fromA(filled(f.message, f.wrapped));
        drainBoth();
        EXPECT_TRUE(state() != before) << filled(f.message, f.wrapped);
    }
}

TEST_F(MessageFlagFields, ASoloOnBand2To64Plus1SolosNoBand) {
    const std::string none = engine.soloJson();
    for (const char* huge : {"18446744073709551617", "18446744073709551618"}) {
        fromA(std::string(R"({"type":"vantorel.solo.set","kind":"mbagc","band":)") + huge + "}");
        drainBoth();
        EXPECT_EQ(engine.soloJson(), none) << huge;
    }
    fromA(R"({"type":"vantorel.solo.set","kind":"mbagc","band":2})");
    drainBoth();
    EXPECT_NE(engine.soloJson(), none) << "band 2 is a band that can be soloed";
}

} // namespace

} // namespace message_flag_fields_test
} // namespace
