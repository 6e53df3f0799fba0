// Every number field of every message in the dispatcher's table, sent with something that is no number,
// against real sockets (support/DispatcherFixture.h) with a plug-in in slot 1: the message is refused with
// one warning naming the field, nothing of the service's state changes and nobody is sent anything (but
// the device list that the two configuration messages always send). The same message with a number in
// that field changes the state, so a refusal is never the message failing for another reason.
#include "web/messages/MessageDispatcher.h"

#include "streaming/StreamManager.h"
#include "vst/VstManager.h"

#include "support/DispatcherFixture.h"
#include "support/LogRecorder.h"
#include "support/TestPlugin.h"

#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {
namespace message_number_fields_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

std::string compactText(const Poco::JSON::Object::Ptr& object) {
    if (!object) return "null";
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// The message with "$" replaced by `value`.
std::string filled(std::string message, const std::string& value) {
    const std::size_t at = message.find('$');
    EXPECT_NE(at, std::string::npos) << message;
    if (at != std::string::npos) message.replace(at, 1, value);
    return message;
}

class MessageNumberFields : public DispatcherFixture {
protected:
    void SetUp() override {
        DispatcherFixture::SetUp();
        control.setParams(4);
        control.setPrograms(4);
        ASSERT_TRUE(plugins().loadPlugin(1, TestPlugin::withVstPluginMain()));
        // Away from what a message without the field would set (wet 1.0, program 0), so that taking the
        // default instead of refusing would show.
        plugins().setWetDry(1, 0.5f);
        plugins().setPreset(1, 1);
        plugins().setParam(1, 0, 0.75f);
    }

    VstManager& plugins() { return *engine.vstManager(); }
    StreamManager& streams() { return *engine.streamManager(); }

    // Everything the messages below could change, in one text.
    std::string state() {
        std::string text = engine.paramsSnapshot() + engine.soloJson();
        for (const char* kind : {"mbagc", "mbc", "autoeq", "dehiss"}) {
            text += registry.soloOwner(kind) != nullptr ? " owned" : " free";
        }
        text += " frames " + std::to_string(engine.config.bufferFrames);
        text += streams().configsJson() + compactText(streams().metadataJson());
        text += plugins().vstConfigJson() + " program " + std::to_string(control.program());
        for (int i = 0; i < 4; ++i) text += " " + std::to_string(control.parameter(i));
        text += settings->vstJson() + settings->streamsJson() + settings->metadataConfigJson();
        text += settings->bankMeta("music").modified ? " modified" : " loaded";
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

    TestPlugin control;
};

TEST_F(MessageNumberFields, EveryNumberFieldRefusesWhatIsNoNumberAndChangesNothing) {
    struct Field {
        std::string message;    // "$" is the field's value
        const char* field;      // as the warning names it
        const char* number;     // a value that is taken and changes the state; nullptr: none that is harmless
        bool deviceListFollows; // the message sends the device list whatever becomes of its fields
    };
    const std::string otherPlugin = TestPlugin::withMain();
    const std::vector<Field> fields = {
        // Stage parameters, bands and sides.
        {R"({"type":"vantorel.params.set","kind":"glue","key":"threshold_db","value":$})", "value", "-21.5", false},
        {R"({"type":"vantorel.params.set","kind":"glue","key":"ratio","value":$})", "value", "3.5", false},
        {R"({"type":"vantorel.params.set","kind":"glue","key":"detector_mode","value":$})", "value", "1", false},
        {R"({"type":"vantorel.eq.band.set","band":$,"key":"gain_db","value":2})", "band", "1", false},
        {R"({"type":"vantorel.eq.band.set","band":1,"key":"gain_db","value":$})", "value", "\"-3\"", false},
        {R"({"type":"vantorel.mbagc.band.set","band":$,"key":"target_dbfs","value":-31.5})", "band", "2", false},
        {R"({"type":"vantorel.mbagc.band.set","band":2,"key":"target_dbfs","value":$})", "value", "-29.5", false},
        {R"({"type":"vantorel.dyneq.band.set","band":$,"key":"threshold_db","value":-41.5})", "band", "3", false},
        {R"({"type":"vantorel.dyneq.band.set","band":3,"key":"threshold_db","value":$})", "value", "-39.5", false},
        {R"({"type":"vantorel.autoeq.band.set","band":$,"key":"target_rel_db","value":-5.5})", "band", "0", false},
        {R"({"type":"vantorel.autoeq.band.set","band":0,"key":"target_rel_db","value":$})", "value", "-4.5", false},
        {R"({"type":"vantorel.dehiss.band.set","band":$,"key":"freq","value":2650})", "band", "2", false},
        {R"({"type":"vantorel.dehiss.band.set","band":2,"key":"freq","value":$})", "value", "2750", false},
        {R"({"type":"vantorel.mbc.band.set","band":$,"key":"threshold_db","value":-34.5})", "band", "4", false},
        {R"({"type":"vantorel.mbc.band.set","band":4,"key":"threshold_db","value":$})", "value", "-35.5", false},
        {R"({"type":"vantorel.msc.side.set","side":$,"key":"threshold_db","value":-26.5})", "side", "1", false},
        {R"({"type":"vantorel.msc.side.set","side":1,"key":"threshold_db","value":$})", "value", "-27.5", false},
        {R"({"type":"vantorel.eq.band.enabled.set","band":$,"on":false})", "band", "2", false},
        // Solo and the audio device.
        {R"({"type":"vantorel.solo.set","kind":"mbc","band":$})", "band", "2", false},
        {R"({"type":"vantorel.buffer.set","frames":$})", "frames", "512", false},
        // Stream outputs and title sources.
        {R"({"type":"vantorel.stream.set","config":{"id":$,"name":"Changed","port":8010}})", "config.id", "4", true},
        {R"({"type":"vantorel.stream.set","config":{"id":4,"name":"Changed","port":$}})", "config.port", "8020", true},
        {R"({"type":"vantorel.stream.set","config":{"id":4,"stream_id":$}})", "config.stream_id", "3", true},
        {R"({"type":"vantorel.stream.set","config":{"id":4,"bitrate":$}})", "config.bitrate", "96", true},
        {R"({"type":"vantorel.stream.set","config":{"id":4,"sample_rate":$}})", "config.sample_rate", "44100", true},
        {R"({"type":"vantorel.stream.set","config":{"id":4,"channels":$}})", "config.channels", "1", true},
        // Switching an output on would start its connection: only the refusal is shown for the switch.
        {R"({"type":"vantorel.stream.toggle","id":$,"enabled":true})", "id", nullptr, false},
        {R"({"type":"vantorel.stream.reset","id":$})", "id", "4", false},
        {R"({"type":"vantorel.metadata.config.set","config":{"file_poll_ms":$,"udp_port":9200}})",
         "config.file_poll_ms", "500", true},
        {R"({"type":"vantorel.metadata.config.set","config":{"file_poll_ms":500,"udp_port":$}})", "config.udp_port",
         "9201", true},
        // Plug-in slots; the load and unload last but one and last, as their numbers change the slots.
        {R"({"type":"vantorel.vst.slot.bypass","slot":$,"bypass":true})", "slot", "1", false},
        {R"({"type":"vantorel.vst.slot.wetDry","slot":$,"value":0.3})", "slot", "1", false},
        {R"({"type":"vantorel.vst.slot.wetDry","slot":1,"value":$})", "value", "0.2", false},
        {R"({"type":"vantorel.vst.slot.param.set","slot":$,"paramId":0,"value":0.25})", "slot", "1", false},
        {R"({"type":"vantorel.vst.slot.param.set","slot":1,"paramId":$,"value":0.25})", "paramId", "1", false},
        {R"({"type":"vantorel.vst.slot.param.set","slot":1,"paramId":0,"value":$})", "value", "\"0.5\"", false},
        {R"({"type":"vantorel.vst.slot.preset.set","slot":$,"presetIndex":2})", "slot", "1", false},
        {R"({"type":"vantorel.vst.slot.preset.set","slot":1,"presetIndex":$})", "presetIndex", "3", false},
        {R"({"type":"vantorel.vst.slot.load","slot":$,"path":")" + otherPlugin + R"("})", "slot", "2", false},
        {R"({"type":"vantorel.vst.slot.unload","slot":$})", "slot", "2", false},
    };
    // What a lenient reader once took for a number (or for the field's default) in one place or another.
    const std::vector<std::string> notNumbers = {R"("NaN")", R"("inf")", R"("1e400")", R"("abc")", "null",
                                                 R"("0,5")", "true",      "[1]",         R"("")"};
    for (const Field& f : fields) {
        const std::string type = typeOf(filled(f.message, "0"));
        for (const std::string& value : notNumbers) {
            const std::string message = filled(f.message, value);
            SCOPED_TRACE(message);
            const std::string before = state();
            LogRecorder log({kWsLog});
            fromA(message);
            EXPECT_EQ(log.texts(kWsLog, P_WARN),
                      std::vector<std::string>{type + " from " + peerA + ": \"" + f.field + "\" is not a number (" +
                                               value + ") -- nothing changed"});
            EXPECT_EQ(state(), before);
            if (f.deviceListFollows) {
                EXPECT_EQ(typeOf(nextA()), "vantorel.devices.list");
                EXPECT_EQ(typeOf(nextB()), "vantorel.devices.list");
            }
            expectNothingMoreForA();
            expectNothingMoreForB();
        }
        if (f.number != nullptr) {
            const std::string message = filled(f.message, f.number);
            SCOPED_TRACE(message);
            const std::string before = state();
            LogRecorder log({kWsLog});
            fromA(message);
            EXPECT_TRUE(log.texts(kWsLog, P_WARN).empty()) << log.texts(kWsLog, P_WARN).front();
            EXPECT_NE(state(), before) << "a number in the field is taken";
            drain(clientA, *browserA, peerA);
            drain(clientB, *browserB, peerB);
        }
    }
}

} // namespace

} // namespace message_number_fields_test
} // namespace
