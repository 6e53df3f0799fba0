/*
 * Checks the devices list message that a stopped engine builds. It checks the exact member set,
 * the stream, metadata and codec parts copied from the stream manager, and the device arrays
 * enumerated through the fake audio back end. It also checks the recorder and counter fields read
 * from the engine state. Each test installs a device table in a FakeAudioBackend and builds the
 * engine through QuietEngine. It then parses the JSON text returned by devicesJson and inspects
 * it.
 */
#include "engines/monitor/DeviceList.h"
#include "engines/host/VantorelEngine.h"
#include "streaming/recorder/FileWriter.h"
#include "support/FakeAudioBackend.h"

#include "streaming/MetadataManager.h"
#include "streaming/StreamManager.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {
namespace device_list_test {
using namespace vantorel;
using platform::AudioApi;
using platform::FakeAudioBackend;

namespace {

// Returns a default-constructed thread, which is not joinable, so the engine gets no analyser
// thread to run or join.
std::thread noMonitor(VantorelEngine&) { return {}; }

// The engine without its monitor thread, so nothing but the test touches the state.
struct QuietEngine {
    // Captured before the constructor body swaps in noMonitor, so the destructor can put the
    // global starter back for later tests.
    VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    std::unique_ptr<VantorelEngine> engine;
    explicit QuietEngine(EngineConfig record) {
        // Set before the engine is constructed so that the replacement is already in place when
        // the engine is built.
        VantorelEngine::analyserStarter = &noMonitor;
        engine = std::make_unique<VantorelEngine>(std::move(record));
    }
    ~QuietEngine() {
        // The engine is destroyed while noMonitor is still installed; the original starter returns
        // only afterwards.
        engine.reset();
        VantorelEngine::analyserStarter = saved;
    }
};

// Serialises a JSON value to text so that two values can be compared with one string equality;
// both sides of each comparison go through this function.
std::string compact(const Poco::Dynamic::Var& value) {
    std::ostringstream text;
    Poco::JSON::Stringifier::stringify(value, text);
    return text.str();
}

// Expects a JSON object at the top level; extract throws on anything else, which fails the test.
Poco::JSON::Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Collects the "name" member of each device object in array order, so device lists compare as
// plain vectors.
std::vector<std::string> names(const Poco::JSON::Array::Ptr& devices) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < devices->size(); ++i) out.push_back(devices->getObject(i)->getValue<std::string>("name"));
    return out;
}

FakeAudioBackend::ApiTable cardTable() {
    FakeAudioBackend::ApiTable table;
    // The Line entry's 2, 8 and 44100 come back as its input_channels, output_channels and
    // current_sample_rate; the alias-named entries and "Broken" must be left out of both arrays.
    table.devices = {
        {"Speakers (USB Audio CODEC)", 0, 2},
        {"Microphone (USB Audio CODEC)", 2, 0},
        {"Line (Realtek HD Audio)", 2, 8, {44100, 48000}, 44100},
        {"Default ALSA Device", 2, 2},
        {"PulseAudio Sound Server", 2, 2},
        {"sysDEFAULT", 2, 2},
        {"Broken", 2, 2, {48000}, 48000, true},
    };
    // Index 1 is the Microphone entry and index 2 is the Line entry, which the tests expect as the
    // default input and the default output.
    table.defaultInput = 1;
    table.defaultOutput = 2;
    return table;
}

} // namespace

TEST(DeviceListTest, MessageHasExactlyItsMembers) {
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, cardTable());
    QuietEngine rig{EngineConfig{}};
    const auto message = parse(rig.engine->devicesJson());
    std::set<std::string> keys;
    // Gathers every member name, so the set comparison fails on an extra member as well as on a
    // missing one.
    for (const auto& [key, value] : *message) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"type", "api", "api_in", "api_out", "current_input", "current_output",
                                           "buffer_frames", "stream_frames", "realtime", "process_priority",
                                           "thread_priority", "priority_status", "priority_state", "xrun_underflows", "xrun_overflows",
                                           "resync_count", "asrc_mode", "asrc_active", "asrc_drift_ppm",
                                           "asrc_fill_pct", "available_apis", "inputs", "outputs", "streams",
                                           "metadata", "codec_sample_rates", "codec_bitrates", "file_writer"}));
    EXPECT_EQ(message->getValue<std::string>("type"), "vantorel.devices.list");
    // The engine was never started, so the stream frames and the resync count are still 0.
    EXPECT_EQ(message->getValue<int>("stream_frames"), 0);
    EXPECT_EQ(message->getValue<int>("resync_count"), 0);
    EXPECT_FALSE(message->getValue<bool>("asrc_active"));
    // Eight stream entries are expected even though none was configured here.
    EXPECT_EQ(message->getArray("streams")->size(), 8u);
}

TEST(DeviceListTest, CarriesTheStreamOutputsTheirTitleAndTheCodecCapabilities) {
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, cardTable());
    QuietEngine rig{EngineConfig{}};
    StreamManager& streams = *rig.engine->streamManager();
    // Targets the stream at index 2, which is the entry the masked password is read from below.
    StreamConfig guarded = StreamManager::defaultConfig(2);
    guarded.password = "secret";
    ASSERT_TRUE(streams.updateStream(guarded));
    StreamMetadata song;
    song.artist = "Artist";
    song.title = "Song";
    ASSERT_TRUE(streams.metadataManager()->update(song, "manual"));

    const std::string text = rig.engine->devicesJson();
    const auto message = parse(text);
    // Searches the whole raw text, so the password may appear nowhere in the message.
    EXPECT_EQ(text.find("secret"), std::string::npos) << "browsers get the placeholder, never the password";
    // The list must equal statusJson exactly, so the placeholder read below already comes from the
    // stream status.
    EXPECT_EQ(compact(message->getArray("streams")), compact(streams.statusJson()));
    EXPECT_EQ(message->getArray("streams")->getObject(2)->getObject("config")->getValue<std::string>("password"),
              "********");
    EXPECT_EQ(compact(message->getObject("metadata")), compact(streams.metadataJson()));
    EXPECT_EQ(message->getObject("metadata")->getObject("metadata")->getValue<std::string>("formatted"),
              "Artist - Song");
    EXPECT_EQ(compact(message->getObject("codec_sample_rates")), compact(StreamManager::codecSampleRatesJson()));
    EXPECT_EQ(compact(message->getObject("codec_bitrates")), compact(StreamManager::codecBitratesJson()));
}

TEST(DeviceListTest, StoppedEngineListsTheConfiguredApiThroughOneFreshObject) {
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, cardTable());
    EngineConfig record;
    record.api = "wasapi";
    record.deviceIn = "mic";
    QuietEngine rig{record};
    // Counts back-end objects from this point, so objects made while constructing the engine don't
    // count.
    const unsigned int before = backend.objectsCreated();
    const auto message = parse(rig.engine->devicesJson());
    // Exactly one object is made to enumerate devices, and none remains alive once devicesJson
    // returns.
    EXPECT_EQ(backend.objectsCreated(), before + 1);
    EXPECT_EQ(backend.objectsAlive(), 0u);
    EXPECT_EQ(message->getValue<std::string>("api_in"), "wasapi");
    EXPECT_EQ(message->getValue<std::string>("api_out"), "wasapi");
    // The configured name is echoed even though the table holds no device called "mic".
    EXPECT_EQ(message->getValue<std::string>("current_input"), "mic");
    // Aliases ("default", "pulse" in any case) and an unreadable device are left out.
    EXPECT_EQ(names(message->getArray("inputs")),
              (std::vector<std::string>{"Microphone (USB Audio CODEC)", "Line (Realtek HD Audio)"}));
    // Speakers has no input channels and Microphone has no output channels, so each appears only
    // in its own list; Line has both and appears in both.
    EXPECT_EQ(names(message->getArray("outputs")),
              (std::vector<std::string>{"Speakers (USB Audio CODEC)", "Line (Realtek HD Audio)"}));
    const auto line = message->getArray("inputs")->getObject(1);
    EXPECT_EQ(line->getValue<unsigned>("id"), 3u);
    EXPECT_EQ(line->getValue<int>("input_channels"), 2);
    EXPECT_EQ(line->getValue<int>("output_channels"), 8);
    EXPECT_EQ(line->getValue<int>("current_sample_rate"), 44100);
    // Line is the default output (index 2) but not the default input (index 1), so each side's
    // flag is judged on its own.
    EXPECT_FALSE(line->getValue<bool>("is_default_input"));
    EXPECT_TRUE(line->getValue<bool>("is_default_output"));
    EXPECT_TRUE(message->getArray("inputs")->getObject(0)->getValue<bool>("is_default_input"));
}

TEST(DeviceListTest, ApiNamesFallBackToTheCommonApiThenWasapi) {
    struct Case {
        const char* api;
        const char* side;
        const char* expected;
    } cases[] = {{"", "default", "wasapi"}, {"asio", "default", "asio"}, {"asio", "", "asio"},
                 {"asio", "ds", "ds"},      {"default", "", "wasapi"}};
    // The side name comes first and the common api second. An empty or "default" side falls back
    // to the common api, and an empty or "default" common api falls back to wasapi. For example,
    // ("ds", "asio") keeps "ds" because the side is set.
    for (const auto& c : cases) EXPECT_EQ(configuredApiName(c.side, c.api), c.expected) << c.api << "/" << c.side;

    // No device table is installed here, because only the api names are read.
    FakeAudioBackend backend;
    EngineConfig record;
    record.api = "";
    record.apiIn = "default";
    record.apiOut = "asio";
    QuietEngine rig{record};
    const auto message = parse(rig.engine->devicesJson());
    EXPECT_EQ(message->getValue<std::string>("api"), "wasapi");
    EXPECT_EQ(message->getValue<std::string>("api_in"), "wasapi");
    EXPECT_EQ(message->getValue<std::string>("api_out"), "asio");
}

TEST(DeviceListTest, DifferentApisListInputsFromOneAndOutputsFromTheOther) {
    FakeAudioBackend backend;
    FakeAudioBackend::ApiTable in;
    // "Both" has outputs but must not appear among the outputs, and "Both Too" has inputs but must
    // not appear among the inputs, so each side enumerates only its own api.
    in.devices = {{"Interface In", 8, 0}, {"Both", 2, 2}};
    FakeAudioBackend::ApiTable out;
    out.devices = {{"Monitor Out", 0, 2}, {"Both Too", 2, 2}};
    backend.setApi(AudioApi::Asio, in);
    backend.setApi(AudioApi::Wasapi, out);
    EngineConfig record;
    record.apiIn = "asio";
    record.apiOut = "wasapi";
    QuietEngine rig{record};
    const auto message = parse(rig.engine->devicesJson());
    EXPECT_EQ(names(message->getArray("inputs")), (std::vector<std::string>{"Interface In", "Both"}));
    EXPECT_EQ(names(message->getArray("outputs")), (std::vector<std::string>{"Monitor Out", "Both Too"}));
}

TEST(DeviceListTest, ALibraryThatCannotBeMadeLeavesTheArraysEmpty) {
    FakeAudioBackend backend;
    FakeAudioBackend::ApiTable table = cardTable();
    // Creating the back-end object fails, yet a typed message is still produced, with empty
    // arrays.
    table.failCreate = true;
    backend.setApi(AudioApi::Wasapi, table);
    EngineConfig record;
    record.api = "wasapi";
    QuietEngine rig{record};
    const auto message = parse(rig.engine->devicesJson());
    EXPECT_EQ(message->getArray("inputs")->size(), 0u);
    EXPECT_EQ(message->getArray("outputs")->size(), 0u);
    EXPECT_EQ(message->getValue<std::string>("type"), "vantorel.devices.list");
}

TEST(DeviceListTest, RecorderAndCountersComeFromTheEngine) {
    FakeAudioBackend backend;
    EngineConfig record;
    record.fileWriter.enabled = true;
    record.fileWriter.path = "/srv/rec";
    record.realtime = false;
    record.bufferFrames = 480;
    QuietEngine rig{record};
    // Written straight into the state, since no stream runs to raise these counters.
    rig.engine->state->outputUnderflows = 7;
    rig.engine->state->inputOverflows = 3;
    rig.engine->state->monitor.resyncCount = 2;
    const auto message = parse(rig.engine->devicesJson());
    const auto recorder = message->getObject("file_writer");
    EXPECT_TRUE(recorder->getValue<bool>("enabled"));
    EXPECT_EQ(recorder->getValue<std::string>("path"), "/srv/rec");
    EXPECT_EQ(recorder->getValue<std::string>("resolved_path"), "/srv/rec");
    EXPECT_EQ(recorder->getValue<std::string>("default_path"), rig.engine->fileWriter()->defaultFolder());
    EXPECT_FALSE(recorder->getValue<std::string>("default_path").empty());
    EXPECT_EQ(recorder->getValue<std::string>("current_file"), "");
    EXPECT_FALSE(recorder->getValue<bool>("is_writing"));
    EXPECT_EQ(recorder->getValue<std::string>("failure"), "");
    EXPECT_EQ(recorder->getValue<std::string>("failure_code"), "");
    EXPECT_EQ(recorder->getObject("failure_args")->size(), 0u);
    EXPECT_EQ(recorder->getValue<std::string>("writing_path"), "");
    EXPECT_EQ(recorder->getValue<double>("lost_audio_s"), 0.0);
    // Exactly eleven members, so an added recorder field fails here.
    EXPECT_EQ(recorder->size(), 11u);
    EXPECT_EQ(message->getValue<int64_t>("xrun_underflows"), 7);
    EXPECT_EQ(message->getValue<int64_t>("xrun_overflows"), 3);
    EXPECT_EQ(message->getValue<int>("resync_count"), 2);
    EXPECT_EQ(message->getValue<int>("buffer_frames"), 480);
    // With realtime off in the record, the priority status reads "Normal (Disabled)".
    EXPECT_EQ(message->getValue<std::string>("priority_status"), "Normal (Disabled)");
    const auto apis = message->getArray("available_apis");
    for (std::size_t i = 0; i < apis->size(); ++i) {
        const std::string name = apis->getElement<std::string>(i);
        // Each listed api must be one of these three names; an empty list also passes.
        EXPECT_TRUE(name == "wasapi" || name == "asio" || name == "ds") << name;
    }
}

} // namespace device_list_test
} // namespace
