// The device, API, buffer, rate-conversion and priority requests on the scripted audio back end: what
// each stores, the result messages and lines, the restart and its failure, and the status readers.
#include "engines/host/DeviceRequests.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/host/VantorelEngine.h"
#include "support/FakeAudioBackend.h"
#include "support/LogCapture.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace device_requests_test {
using namespace vantorel;
using platform::AudioApi;
using platform::FakeAudioBackend;
using vantorel::test::LogCapture;

namespace {

// Ticks of the synthetic clock per second. Each rig starts its clock at 1000 * kS, and each retry
// cycle adds one kS, so the analyser sees a full second pass between cycles without any real
// waiting.
constexpr int64_t kS = 1'000'000'000;
// The separator that the request and priority lines write, kept as raw bytes so the expected texts
// match the logged ones byte for byte.
const std::string kEmDash = "\xE2\x80\x94";

// Stands in for VantorelEngine::analyserStarter. It returns an empty std::thread, so building an
// engine starts no monitor, and the tests call analyserCycle themselves on the synthetic clock.
std::thread noMonitor(VantorelEngine&) { return {}; }

// The device table for both WASAPI and DirectSound. Tests that script a failure or a granted block
// size copy it, change openResult, startResult or grantedFrames, and install the copy with setApi.
FakeAudioBackend::ApiTable twoCards() {
    FakeAudioBackend::ApiTable table;
    table.devices = {{"Card A (USB)", 2, 2}, {"Card B (PCI)", 2, 2}};
    return table;
}

// A config on "wasapi" with real-time off. "wasapi" is the API that the "switched from 'wasapi'"
// lines quote. With real-time off, only the tests that turn it on touch the scheduler.
EngineConfig baseConfig(bool enabled) {
    EngineConfig record;
    record.enabled = enabled;
    record.api = "wasapi";
    record.realtime = false;
    return record;
}

// Tests parse a broadcast message when they need some of its fields. Where the whole message is
// fixed, they compare the raw text instead, which also pins the key order.
Poco::JSON::Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// An engine on the scripted back end without its monitor thread (the test runs the monitor's cycles on a
// synthetic clock) and with a broadcaster that keeps what it is given.
struct RequestRig {
    // Collects the lines logged under "vantorel.engine", so tests can compare whole lines, their
    // order, and their priority.
    LogCapture log{"vantorel.engine"};
    // analyserStarter is a static shared by every engine, so the rig keeps the previous value and
    // its destructor puts it back.
    VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    // Declared before engine, so the back end is built before the engine and is still alive while
    // the engine is reset.
    FakeAudioBackend backend;
    std::unique_ptr<VantorelEngine> engine;
    // Held in a shared pointer so the clock hook can capture a copy. Tests advance it through
    // rig.now while the engine reads it.
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(1000 * kS);
    std::mutex sentMutex;
    std::vector<std::string> sent;

    // The starter and the API tables must be in place before the engine is built. With start set,
    // the engine is started under engineMutex with wantRunning already true. The log is then
    // cleared, so each test sees only the lines its own requests produce.
    explicit RequestRig(EngineConfig record, bool start = false) {
        VantorelEngine::analyserStarter = &noMonitor;
        backend.setApi(AudioApi::Wasapi, twoCards());
        backend.setApi(AudioApi::DirectSound, twoCards());
        FakeAudioBackend::ApiTable asio;
        asio.devices = {{"ASIO Card", 2, 2}, {"Other ASIO", 2, 2}};
        backend.setApi(AudioApi::Asio, asio);
        engine = std::make_unique<VantorelEngine>(record);
        // The clock hook captures its own copy of the shared pointer rather than the rig, so
        // reading the time never depends on the rig's other members.
        auto clock = now;
        engine->callbackHooks.clock = [clock] { return clock->load(); };
        // Every broadcast message is appended under sentMutex. The audio thread and the test
        // thread may both send, so messages() copies the list under the same lock.
        engine->setBroadcaster([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(sentMutex);
            sent.push_back(text);
        });
        if (start) {
            std::lock_guard<std::mutex> lock(engine->engineMutex);
            relaxedStore(engine->state->wantRunning, true);
            engine->start();
        }
        log.clear();
    }
    // The engine is reset before any member is destroyed. That way the broadcaster, which points
    // into this rig, cannot run once sent and sentMutex are gone. Only after that is the shared
    // starter restored.
    ~RequestRig() {
        engine.reset();
        VantorelEngine::analyserStarter = saved;
    }
    DspState& s() { return *engine->state; }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(sentMutex);
        return sent;
    }
    // The "type" field of each message in send order. Tests use it to check, for example, that a
    // result comes before the device list.
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const auto& text : messages()) out.push_back(parse(text)->getValue<std::string>("type"));
        return out;
    }
    void clearSent() {
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.clear();
    }
    // Sets all four counters to nonzero values. countersZero then tells whether a request reset
    // them (the device, API, buffer and ASRC requests do) or kept them (a no-op or a priority
    // change does).
    void dirtyCounters() {
        relaxedStore(s().outputUnderflows, int64_t{5});
        relaxedStore(s().inputOverflows, int64_t{6});
        relaxedStore(s().xrunRun, int32_t{7});
        s().monitor.resyncCount.store(8);
    }
    // True only when every counter that dirtyCounters sets is back at zero.
    bool countersZero() {
        return relaxedLoad(s().outputUnderflows) == 0 && relaxedLoad(s().inputOverflows) == 0 &&
               relaxedLoad(s().xrunRun) == 0 && s().monitor.resyncCount.load() == 0;
    }
    // Informational lines of the requests (start and stop write their own lines beside them).
    std::vector<std::string> linesStartingWith(const std::string& prefix) {
        // Start and stop log their own lines next to the request's line. Filtering on the
        // request's prefix keeps the tests independent of those lines.
        std::vector<std::string> out;
        for (const auto& text : log.texts())
            if (text.rfind(prefix, 0) == 0) out.push_back(text);
        return out;
    }
    // Runs monitor cycles, a second of the synthetic clock apart, until audio runs (at most `seconds`).
    bool retryUntilRunning(int seconds) {
        // Stops as soon as audio runs. After `seconds` cycles it gives up, so a retry that never
        // succeeds still ends the test.
        for (int i = 0; i < seconds && !engine->running.load(); ++i) {
            now->fetch_add(kS);
            engine->analyserCycle();
        }
        // The result is read after the last cycle, so a start made by that cycle counts.
        return engine->running.load();
    }
};

// A scheduler whose threads are this process's threads in name only: the process class and the status
// read and write these nice values, and nice values below `lowestNiceAllowed` are refused.
class ScriptedScheduler final : public platform::SchedulerCalls {
public:
    // The default of -20 lets every nice value through. A test raises it to -10 so that the nice
    // value for the realtime class is refused and the engine falls back to the high class.
    int lowestNiceAllowed = -20;
    // Thread 1 is the main thread and thread 2 is the calling thread. Both start at nice 0, so the
    // status reads Normal until something changes them.
    std::map<int32_t, int> nices{{1, 0}, {2, 0}};
    // Every call is recorded, refused ones included. An empty list proves the process class was
    // never touched.
    std::vector<std::pair<int32_t, int>> niceCalls;

    // Fixed answers: the caller is thread 2, the policy is 0, FIFO is always refused, and the
    // real-time priority limit is 0.
    int32_t currentThreadId() override { return 2; }
    int currentPolicy() override { return 0; }
    bool setCurrentFifo(int) override { return false; }
    int rtPriorityLimit() override { return 0; }
    // A refused value leaves the stored nice unchanged, so threadNice still reports the old level
    // afterwards.
    bool setThreadNice(int32_t id, int nice) override {
        niceCalls.emplace_back(id, nice);
        if (nice < lowestNiceAllowed) return false;
        nices[id] = nice;
        return true;
    }
    // An unknown thread id has no nice value and reads as nullopt.
    std::optional<int> threadNice(int32_t id) override {
        auto it = nices.find(id);
        if (it == nices.end()) return std::nullopt;
        return it->second;
    }
    // Only threads 1 and 2 exist, so a process-wide class change touches exactly these two
    // entries.
    std::vector<int32_t> processThreads() override { return {1, 2}; }
    int32_t mainThreadId() override { return 1; }
    bool belowNormal(int32_t) override { return false; }
};

} // namespace

// --- What each request stores ----------------------------------------------------------------------------

TEST(DeviceRequestsTest, SetDeviceStoresTheSideOrBothWhenBothSidesResolveToAsio) {
    // Each case gives the three API fields, the side number, the devices expected on each side,
    // and the side name used in the result and the log.
    struct Case {
        const char* label;
        const char* api;
        const char* apiIn;
        const char* apiOut;
        int32_t side;
        const char* expectIn;
        const char* expectOut;
        const char* sideName;
    };
    // An empty or "default" side field takes the value of api, and "asio" matches
    // case-insensitively. When both sides resolve to ASIO, one device name is stored on both
    // sides. A side number other than 0 counts as the output, as the -3 case shows.
    const Case cases[] = {
        {"input side", "wasapi", "default", "default", 0, "New", "old out", "input"},
        {"output side", "wasapi", "", "default", 1, "old in", "New", "output"},
        {"any other side is the output", "wasapi", "default", "default", -3, "old in", "New", "output"},
        {"both ASIO through api", "ASIO", "default", "", 0, "New", "New", "input"},
        {"both ASIO through the side fields", "wasapi", "ASIO", "asio", 1, "New", "New", "output"},
        {"only one side on ASIO", "asio", "default", "ds", 0, "New", "old out", "input"},
    };
    // Each case gets a new, disabled engine, so nothing opens. The request only stores the name,
    // resets the counters, and sends one result and one line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EngineConfig record = baseConfig(false);
        record.api = c.api;
        record.apiIn = c.apiIn;
        record.apiOut = c.apiOut;
        record.deviceIn = "old in";
        record.deviceOut = "old out";
        RequestRig rig(record);
        rig.dirtyCounters();
        setDevice(*rig.engine, c.side, "New");
        EXPECT_EQ(rig.engine->config.deviceIn, c.expectIn);
        EXPECT_EQ(rig.engine->config.deviceOut, c.expectOut);
        EXPECT_TRUE(rig.countersZero());
        EXPECT_FALSE(rig.engine->running.load());
        // Counts every audio object the back end has created since the rig was built, including
        // any made while storing.
        EXPECT_EQ(rig.backend.objectsCreated(), 0u) << "a disabled engine opens nothing";
        // One message only: a device request sends no device list of its own.
        EXPECT_EQ(rig.messages(), std::vector<std::string>{std::string("{\"name\":\"New\",\"ok\":true,\"side\":\"") +
                                                           c.sideName + "\",\"type\":\"vantorel.device.result\"}"});
        EXPECT_EQ(rig.log.texts(),
                  std::vector<std::string>{std::string("VantorelEngine: device set ") + c.sideName + " = 'New' (ok)"});
    }
}

// The device is set to the empty name while the engine runs. The stored value stays empty, and the
// line shows it as '(system default)'.
TEST(DeviceRequestsTest, AnEmptyDeviceNameIsTheSystemDefaultAndRestartsARunningEngine) {
    EngineConfig record = baseConfig(true);
    record.deviceIn = "Card B";
    RequestRig rig(record, true);
    // Counted after the rig's own start, so the difference is the request's restart alone.
    const std::size_t opened = rig.backend.openedStreams().size();
    setDevice(*rig.engine, 0, "");
    EXPECT_EQ(rig.engine->config.deviceIn, "");
    EXPECT_TRUE(rig.engine->running.load());
    // Exactly one more stream: the running engine is stopped and reopened on the new device.
    EXPECT_EQ(rig.backend.openedStreams().size(), opened + 1);
    EXPECT_EQ(rig.messages(),
              std::vector<std::string>{"{\"name\":\"\",\"ok\":true,\"side\":\"input\",\"type\":\"vantorel.device.result\"}"});
    EXPECT_EQ(rig.linesStartingWith("VantorelEngine: device set"),
              std::vector<std::string>{"VantorelEngine: device set input = '(system default)' (ok)"});
}

TEST(DeviceRequestsTest, ApiRequestsStoreLowerCaseClearTheDevicesAndSendTheListAfterTheResult) {
    // Each case gives the side or the setApi marker, the requested text, the three API fields
    // expected afterwards, which devices are cleared, and the result and line expected.
    struct Case {
        const char* label;
        int32_t side;   // -100: setApi
        const char* requested;
        const char* expectApi;
        const char* expectApiIn;
        const char* expectApiOut;
        bool clearsIn;
        bool clearsOut;
        const char* result;
        const char* line;
    };
    // The requested text is lowercased. "" and "default" resolve to the current api and store the
    // resolved name: asking for "Default" on the output stores "wasapi" in apiOut. A side request
    // changes and clears only that side. setApi writes all three fields and clears both devices.
    const Case cases[] = {
        {"side input ASIO", 0, "ASIO", "wasapi", "asio", "default", true, false,
         "{\"api\":\"asio\",\"ok\":true,\"side\":\"input\",\"type\":\"vantorel.api.result\"}",
         "VantorelEngine: audio input API switched from 'wasapi' to 'asio' (ok)"},
        {"side output Default", 1, "Default", "wasapi", "default", "wasapi", false, true,
         "{\"api\":\"wasapi\",\"ok\":true,\"side\":\"output\",\"type\":\"vantorel.api.result\"}",
         "VantorelEngine: audio output API switched from 'wasapi' to 'wasapi' (ok)"},
        {"side input empty", 0, "", "wasapi", "wasapi", "default", true, false,
         "{\"api\":\"wasapi\",\"ok\":true,\"side\":\"input\",\"type\":\"vantorel.api.result\"}",
         "VantorelEngine: audio input API switched from 'wasapi' to 'wasapi' (ok)"},
        {"both ds", -100, "DS", "ds", "ds", "ds", true, true,
         "{\"api\":\"ds\",\"ok\":true,\"type\":\"vantorel.api.result\"}",
         "VantorelEngine: audio API switched from 'wasapi' to 'ds' (ok)"},
        {"both default", -100, "default", "wasapi", "wasapi", "wasapi", true, true,
         "{\"api\":\"wasapi\",\"ok\":true,\"type\":\"vantorel.api.result\"}",
         "VantorelEngine: audio API switched from 'wasapi' to 'wasapi' (ok)"},
    };
    // A disabled engine, so every case stores and reports without opening a stream.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EngineConfig record = baseConfig(false);
        record.deviceIn = "Card A";
        record.deviceOut = "Card B";
        RequestRig rig(record);
        rig.dirtyCounters();
        if (c.side == -100) {
            setApi(*rig.engine, c.requested);
        } else {
            setSideApi(*rig.engine, c.side, c.requested);
        }
        const EngineConfig& stored = rig.engine->config;
        EXPECT_EQ(stored.api, c.expectApi);
        EXPECT_EQ(stored.apiIn, c.expectApiIn);
        EXPECT_EQ(stored.apiOut, c.expectApiOut);
        EXPECT_EQ(stored.deviceIn, c.clearsIn ? "" : "Card A");
        EXPECT_EQ(stored.deviceOut, c.clearsOut ? "" : "Card B");
        EXPECT_TRUE(rig.countersZero());
        EXPECT_FALSE(rig.engine->running.load());
        const auto sent = rig.messages();
        // Exactly two messages: the result first, then a device list.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0], c.result);
        EXPECT_EQ(parse(sent[1])->getValue<std::string>("type"), "vantorel.devices.list");
        EXPECT_EQ(rig.log.texts(), std::vector<std::string>{c.line});
    }
}

// The engine runs with both side fields on "default", which resolve to "wasapi", and with an input
// device chosen.
TEST(DeviceRequestsTest, AnUnchangedApiWhileRunningDoesNothingButAStoppedEngineStillStores) {
    EngineConfig record = baseConfig(true);
    record.apiIn = "default";
    record.apiOut = "default";
    record.deviceIn = "Card A";
    RequestRig rig(record, true);
    rig.dirtyCounters();
    const std::size_t opened = rig.backend.openedStreams().size();

    // The side's resolved API equals the request, so the call returns before storing, sending,
    // logging or resetting anything. apiIn keeps its "default" text.
    setSideApi(*rig.engine, 0, "WASAPI");   // resolves to the stored "wasapi"
    EXPECT_EQ(rig.backend.openedStreams().size(), opened);
    EXPECT_TRUE(rig.messages().empty());
    EXPECT_TRUE(rig.log.texts().empty());
    EXPECT_EQ(rig.engine->config.apiIn, "default");
    EXPECT_EQ(rig.engine->config.deviceIn, "Card A");
    EXPECT_FALSE(rig.countersZero()) << "a no-op keeps the counters";

    // setApi compares the three stored texts exactly: "default" in apiIn is not "wasapi".
    setApi(*rig.engine, "wasapi");
    // setApi did act: it reopened the stream once and rewrote all three fields to "wasapi".
    EXPECT_EQ(rig.backend.openedStreams().size(), opened + 1);
    EXPECT_EQ(rig.engine->config.apiIn, "wasapi");
    EXPECT_TRUE(rig.countersZero());
    rig.clearSent();
    rig.log.clear();
    // All three fields are now "wasapi", and the comparison ignores case, so this request is a
    // no-op.
    setApi(*rig.engine, "Wasapi");
    EXPECT_EQ(rig.backend.openedStreams().size(), opened + 1);
    EXPECT_TRUE(rig.messages().empty());
    EXPECT_TRUE(rig.log.texts().empty());

    // Stopped, the same API is stored again, the side's device cleared and audio started.
    {
        // stop is called under engineMutex, in the same way the rig calls start.
        std::lock_guard<std::mutex> lock(rig.engine->engineMutex);
        rig.engine->stop();
    }
    // Puts a device back on the output side so the test can see that the request clears it.
    rig.engine->config.deviceOut = "Card B";
    // On a stopped engine an unchanged API is not a no-op. The API is stored, the output device is
    // cleared, and audio starts again, as the running flag and the two messages show.
    setSideApi(*rig.engine, 1, "wasapi");
    EXPECT_EQ(rig.engine->config.deviceOut, "");
    EXPECT_TRUE(rig.engine->running.load());
    EXPECT_EQ(rig.types(), (std::vector<std::string>{"vantorel.api.result", "vantorel.devices.list"}));
}

TEST(DeviceRequestsTest, BufferFramesAreClampedAndTheResultReportsWhatTheStreamRuns) {
    // Requests are clamped to 32..8192 frames. 0 and 10 become 32, 100000 becomes 8192, and
    // 0xFFFFFFFF also becomes 8192.
    const std::pair<uint32_t, uint32_t> clamps[] = {{10, 32},   {0, 32},       {32, 32},         {512, 512},
                                                    {8192, 8192}, {100000, 8192}, {0xFFFFFFFFu, 8192}};
    for (const auto& [asked, stored] : clamps) {
        SCOPED_TRACE(asked);
        // Disabled, so no stream runs and "actual" and the "stream runs" figure are both 0.
        RequestRig rig(baseConfig(false));
        rig.dirtyCounters();
        setBufferFrames(*rig.engine, asked);
        EXPECT_EQ(rig.engine->config.bufferFrames, stored);
        EXPECT_TRUE(rig.countersZero());
        EXPECT_EQ(rig.messages(), std::vector<std::string>{"{\"actual\":0,\"ok\":true,\"requested\":" +
                                                           std::to_string(stored) +
                                                           ",\"type\":\"vantorel.buffer.result\"}"});
        EXPECT_EQ(rig.log.texts(), std::vector<std::string>{"VantorelEngine: buffer set " + std::to_string(stored) +
                                                            " frames -> stream runs 0 (ok)"});
    }

    // The driver decides the block size: the result names what the reopened stream got. No device list.
    RequestRig rig(baseConfig(true), true);
    // grantedFrames makes the scripted driver answer 480 whatever it is asked. The new table
    // replaces the old one while the engine runs, so it takes effect at the reopen.
    FakeAudioBackend::ApiTable granted = twoCards();
    granted.grantedFrames = 480;
    rig.backend.setApi(AudioApi::Wasapi, granted);
    setBufferFrames(*rig.engine, 512);
    // The driver was asked for the stored 512. The result then reports both the 512 requested and
    // the 480 the stream actually got.
    EXPECT_EQ(rig.backend.openedStreams().back().framesAsked, 512u);
    // Only the buffer result is sent: no device list follows.
    EXPECT_EQ(rig.messages(), std::vector<std::string>{
                                  "{\"actual\":480,\"ok\":true,\"requested\":512,\"type\":\"vantorel.buffer.result\"}"});
    EXPECT_EQ(rig.linesStartingWith("VantorelEngine: buffer set"),
              std::vector<std::string>{"VantorelEngine: buffer set 512 frames -> stream runs 480 (ok)"});
}

// --- A failed start -----------------------------------------------------------------------------------------

TEST(DeviceRequestsTest, AFailedStartIsReportedAndTheAnalyserRetryBringsAudioUpOnceTheCauseIsGone) {
    // Each case gives the request to make, the error-line prefix, the result type, the request
    // line's prefix, and the start's error text.
    struct Case {
        const char* label;
        std::function<void(VantorelEngine&)> request;
        const char* prefix;
        const char* resultType;   // "" for none
        const char* linePrefix;
        const char* error;        // the start's text: separate streams name the side that failed
    };
    // The requests that give each side its own stream (a different output device, a different
    // input API, ASRC on) fail at the input first, and their text says "(input)". setApi to "ds"
    // and the buffer change keep one duplex stream, and their text names no side.
    const Case cases[] = {
        {"setDevice", [](VantorelEngine& e) { setDevice(e, 1, "Card B"); }, "setDevice \xE2\x80\x94 open failed: ",
         "vantorel.device.result", "VantorelEngine: device set output = 'Card B' (",
         "rtaudio openStream (input): device busy"},
        {"setSideApi", [](VantorelEngine& e) { setSideApi(e, 0, "ds"); }, "setApi \xE2\x80\x94 open failed: ",
         "vantorel.api.result", "VantorelEngine: audio input API switched from 'wasapi' to 'ds' (",
         "rtaudio openStream (input): device busy"},
        {"setApi", [](VantorelEngine& e) { setApi(e, "ds"); }, "setApi \xE2\x80\x94 open failed: ",
         "vantorel.api.result", "VantorelEngine: audio API switched from 'wasapi' to 'ds' (",
         "rtaudio openStream: device busy"},
        {"setBufferFrames", [](VantorelEngine& e) { setBufferFrames(e, 128); }, "setBufferFrames -- open failed: ",
         "vantorel.buffer.result", "VantorelEngine: buffer set 128 frames -> stream runs 0 (",
         "rtaudio openStream: device busy"},
        {"setAsrcMode", [](VantorelEngine& e) { setAsrcMode(e, "on"); }, "setAsrcMode \xE2\x80\x94 restart failed: ",
         "vantorel.asrc.result", "VantorelEngine: ASRC mode set to 'on' (", "rtaudio openStream (input): device busy"},
    };
    // Each case starts its own running engine, so one failure cannot leave state for the next
    // case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string error = c.error;
        // The tables for both WASAPI and DirectSound are broken after the start has succeeded. The
        // request's restart then fails whichever of the two APIs it reopens on.
        RequestRig rig(baseConfig(true), true);
        FakeAudioBackend::ApiTable broken = twoCards();
        broken.openResult = platform::AudioError::DriverError;
        broken.openText = "device busy";
        rig.backend.setApi(AudioApi::Wasapi, broken);
        rig.backend.setApi(AudioApi::DirectSound, broken);

        // A failed open leaves audio stopped but wantRunning set. That flag is what lets the
        // analyser cycle keep retrying.
        c.request(*rig.engine);
        EXPECT_FALSE(rig.engine->running.load());
        EXPECT_TRUE(relaxedLoad(rig.s().wantRunning)) << "the analyser keeps retrying";
        bool errorLine = false;
        // The error line must match exactly, at error priority: the request's prefix followed by
        // the start's own text.
        for (const auto& line : rig.log.lines())
            if (line.priority == Poco::Message::PRIO_ERROR && line.text == c.prefix + error) errorLine = true;
        EXPECT_TRUE(errorLine);
        // The request still logs its usual line, ending with FAILED and the same text.
        EXPECT_EQ(rig.linesStartingWith(c.linePrefix),
                  std::vector<std::string>{c.linePrefix + ("FAILED: " + error) + ")"});
        const auto sent = rig.messages();
        // The result is the first message. Its "error" field carries the start's text exactly as
        // written.
        if (std::string(c.resultType).empty()) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_FALSE(sent.empty());
            const auto result = parse(sent[0]);
            EXPECT_EQ(result->getValue<std::string>("type"), c.resultType);
            EXPECT_FALSE(result->getValue<bool>("ok"));
            EXPECT_EQ(result->getValue<std::string>("error"), error);
            // Beside the words, the reason code with the call that failed and the library's own words.
            EXPECT_EQ(result->getValue<std::string>("code"), "driver_error");
            // The call and detail in args must rebuild the whole error as "rtaudio <call>:
            // <detail>". For example, "openStream" and "device busy" give "rtaudio openStream:
            // device busy".
            const Poco::JSON::Object::Ptr args = result->getObject("args");
            EXPECT_EQ("rtaudio " + args->getValue<std::string>("call") + ": " + args->getValue<std::string>("detail"), error);
        }

        // With the good tables back, the retry on the synthetic clock should reach a running
        // stream within 30 cycles.
        rig.backend.setApi(AudioApi::Wasapi, twoCards());
        rig.backend.setApi(AudioApi::DirectSound, twoCards());
        EXPECT_TRUE(rig.retryUntilRunning(30)) << "the start retry did not bring audio up";
    }
}

// A disabled engine whose broadcaster throws on every message, including the first.
TEST(DeviceRequestsTest, AThrowingBroadcasterDoesNotStopTheLogLine) {
    RequestRig rig(baseConfig(false));
    rig.engine->setBroadcaster([](const std::string&) { throw std::runtime_error("client gone"); });
    setDevice(*rig.engine, 0, "Card A");
    setSideApi(*rig.engine, 1, "ds");
    setApi(*rig.engine, "asio");
    setBufferFrames(*rig.engine, 64);
    setPriority(*rig.engine, false, "", "");
    // Each of the five requests still logs its line, in order. The throw does not stop the next
    // request either. The empty priority texts keep the stored process and thread levels, which
    // the last line shows.
    EXPECT_EQ(rig.log.texts(), (std::vector<std::string>{
                                   "VantorelEngine: device set input = 'Card A' (ok)",
                                   "VantorelEngine: audio output API switched from 'wasapi' to 'ds' (ok)",
                                   "VantorelEngine: audio API switched from 'wasapi' to 'asio' (ok)",
                                   "VantorelEngine: buffer set 64 frames -> stream runs 0 (ok)",
                                   "VantorelEngine: priority set " + kEmDash +
                                       " realtime=no, process=high, thread=time_critical",
                               }));
}

// A name with a newline, an escape byte and 80 trailing x's is stored and broadcast byte for byte.
// Only the log copy is changed.
TEST(DeviceRequestsTest, NamesAreSanitisedInTheLogButStoredAndReportedUnchanged) {
    RequestRig rig(baseConfig(false));
    const std::string name = "Evil\nCard\x1b[31m" + std::string(80, 'x');
    setDevice(*rig.engine, 0, name);
    EXPECT_EQ(rig.engine->config.deviceIn, name);
    EXPECT_EQ(parse(rig.messages().at(0))->getValue<std::string>("name"), name);
    // Control bytes become '?', and the log keeps 64 characters and adds "...". "Evil?Card?[31m"
    // is 14 characters, so 50 x's follow it.
    const std::string shown = "Evil?Card?[31m" + std::string(64 - 14, 'x') + "...";
    EXPECT_EQ(rig.log.texts(), std::vector<std::string>{"VantorelEngine: device set input = '" + shown + "' (ok)"});

    rig.log.clear();
    // The API text is lowercased, but the control byte inside it is kept. It is stored as
    // "as\x01io" and logged as "as?io".
    setSideApi(*rig.engine, 1, "AS\x01IO");
    EXPECT_EQ(rig.engine->config.apiOut, "as\x01io");
    EXPECT_EQ(rig.log.texts(),
              std::vector<std::string>{"VantorelEngine: audio output API switched from 'wasapi' to 'as?io' (ok)"});
}

TEST(DeviceRequestsTest, AFailedStartsTextIsSanitisedInEveryLineButReportedUnchanged) {
    // The audio library's text may quote what it was asked to open.
    RequestRig rig(baseConfig(true), true);
    // Both the error text and the device name contain a newline followed by text shaped like a log
    // line's head.
    FakeAudioBackend::ApiTable broken = twoCards();
    broken.openResult = platform::AudioError::DriverError;
    broken.openText = "no device 'Card\n[2099-01-01 00:00:00] FORGED'";
    rig.backend.setApi(AudioApi::Wasapi, broken);
    // The output request fails on the broken WASAPI table. Every retry then fails as well, because
    // the table is never restored, so the retry logs its own failure line too.
    setDevice(*rig.engine, 1, "Card\n[2099-01-01 00:00:00] FORGED");
    rig.retryUntilRunning(30);
    ASSERT_FALSE(rig.engine->running.load());

    // The broadcast error keeps the newline exactly as the back end wrote it.
    const std::string error = "rtaudio openStream: " + broken.openText;
    EXPECT_EQ(parse(rig.messages().at(0))->getValue<std::string>("error"), error);
    const std::string shown = "rtaudio openStream: no device 'Card?[2099-01-01 00:00:00] FORGED'";
    const std::vector<std::string> expected{
        "setDevice " + kEmDash + " open failed: " + shown,
        "VantorelEngine: device set output = 'Card?[2099-01-01 00:00:00] FORGED' (FAILED: " + shown + ")",
        "VantorelEngine: start retry failed: " + shown,
    };
    const std::vector<std::string> texts = rig.log.texts();
    // Each request line and retry line must appear with '?' in place of the newline, and no logged
    // line may contain a newline at all.
    for (const std::string& line : expected) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
    }
    for (const std::string& text : texts) EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

// --- activeApiName ---------------------------------------------------------------------------------------------

TEST(DeviceRequestsTest, ActiveApiNameGivesTheOpenObjectsApiWhileRunningElseTheConfiguredOne) {
    {
        // On a stopped engine the name comes from the config. Side 0 reads apiIn. Any other side
        // reads apiOut, which falls back to api when it is "default" or empty.
        EngineConfig record = baseConfig(false);
        record.api = "ds";
        record.apiIn = "asio";
        record.apiOut = "default";
        RequestRig rig(record);
        EXPECT_EQ(rig.engine->activeApiName(0), "asio");
        EXPECT_EQ(rig.engine->activeApiName(1), "ds");
        rig.engine->config.apiOut = "";
        EXPECT_EQ(rig.engine->activeApiName(5), "ds");
    }
    {
        // Separate streams: the input's object for side 0, the output's for any other side.
        EngineConfig record = baseConfig(true);
        // Different APIs on the two sides make the engine open separate streams, so each side
        // reports its own stream's API.
        record.apiIn = "wasapi";
        record.apiOut = "ds";
        RequestRig rig(record, true);
        ASSERT_TRUE(rig.s().separateStreams.load());
        EXPECT_EQ(rig.engine->activeApiName(0), "wasapi");
        EXPECT_EQ(rig.engine->activeApiName(1), "ds");
        EXPECT_EQ(rig.engine->activeApiName(-1), "ds");
    }
    {
        // One duplex stream serves both sides, whatever a side's field says.
        EngineConfig record = baseConfig(true);
        // Both sides resolve to "asio", so one duplex stream opens. A field changed afterwards
        // does not alter what activeApiName reports while that stream runs.
        record.api = "asio";
        RequestRig rig(record, true);
        ASSERT_FALSE(rig.s().separateStreams.load());
        rig.engine->config.apiIn = "ds";   // as if stored after the start
        EXPECT_EQ(rig.engine->activeApiName(0), "asio");
        EXPECT_EQ(rig.engine->activeApiName(1), "asio");
    }
}

// --- ASRC ------------------------------------------------------------------------------------------------------

TEST(DeviceRequestsTest, AsrcModeIsNormalisedAndTheStoredModeAgainDoesNothing) {
    // Each case gives the stored mode, the requested text, and the mode expected to be stored.
    struct Case {
        const char* from;
        const char* requested;
        const char* stored;
    };
    // "on", "off" and "auto" match in any case. Any other text, the empty one included, is stored
    // as "auto".
    const Case cases[] = {{"auto", "ON", "on"}, {"on", "Off", "off"}, {"on", "sometimes", "auto"}, {"off", "", "auto"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        EngineConfig record = baseConfig(false);
        record.asrc = c.from;
        RequestRig rig(record);
        // A mode change on a stopped engine still resets the counters and sends exactly one
        // result.
        rig.dirtyCounters();
        setAsrcMode(*rig.engine, c.requested);
        EXPECT_EQ(rig.engine->config.asrc, c.stored);
        EXPECT_TRUE(rig.countersZero());
        EXPECT_FALSE(rig.engine->running.load());
        EXPECT_EQ(rig.messages(), std::vector<std::string>{std::string("{\"mode\":\"") + c.stored +
                                                           "\",\"ok\":true,\"type\":\"vantorel.asrc.result\"}"})
            << "the result alone: the caller sends the device list";
        EXPECT_EQ(rig.log.texts(),
                  std::vector<std::string>{std::string("VantorelEngine: ASRC mode set to '") + c.stored + "' (ok)"});
    }

    // A running engine on the default mode, which the no-op below shows is "auto".
    RequestRig rig(baseConfig(true), true);
    rig.dirtyCounters();
    const std::size_t opened = rig.backend.openedStreams().size();
    // The stored mode compares equal regardless of case, so nothing is reopened, logged or sent,
    // and the counters are kept.
    setAsrcMode(*rig.engine, "AUTO");   // stored already
    EXPECT_EQ(rig.backend.openedStreams().size(), opened);
    EXPECT_TRUE(rig.log.texts().empty());
    EXPECT_TRUE(rig.messages().empty()) << "nothing changed, nothing to report";
    EXPECT_FALSE(rig.countersZero());

    // "on" runs two streams through the converter, on the same card.
    setAsrcMode(*rig.engine, "on");
    // With "on", even a single card runs as two streams through the converter, and the restart
    // resets the counters.
    EXPECT_TRUE(rig.engine->running.load());
    EXPECT_TRUE(rig.s().separateStreams.load());
    EXPECT_TRUE(rig.engine->isAsrcActive());
    EXPECT_TRUE(rig.countersZero());
}

TEST(DeviceRequestsTest, AsrcReadersAreFalseAndZeroWithOneDuplexStream) {
    // baseConfig keeps one API on both sides and ASRC on "auto", so the engine runs one duplex
    // stream.
    RequestRig rig(baseConfig(true), true);
    ASSERT_FALSE(rig.s().separateStreams.load());
    // Left-over readouts of an earlier converter do not show through.
    relaxedStore(rig.s().asrcBridge.driftPpm, 12.5f);
    relaxedStore(rig.s().asrcBridge.fillPercent, 40.0f);
    EXPECT_FALSE(rig.engine->isAsrcActive());
    EXPECT_EQ(rig.engine->asrcDriftPpm(), 0.0f);
    EXPECT_EQ(rig.engine->asrcFillPct(), 0.0f);
    // The device list carries the same readers: false and two zeros.
    const auto list = parse(rig.engine->devicesJson());
    EXPECT_FALSE(list->getValue<bool>("asrc_active"));
    EXPECT_EQ(list->getValue<double>("asrc_drift_ppm"), 0.0);
    EXPECT_EQ(list->getValue<double>("asrc_fill_pct"), 0.0);
}

// --- Priority --------------------------------------------------------------------------------------------------

TEST(DeviceRequestsTest, PriorityStoresTheFlagAndTheNonEmptyTextsAndKeepsTheCounters) {
    // The scheduler hook is installed after the rig is built, so only the requests below consult
    // it.
    ScriptedScheduler scheduler;
    RequestRig rig(baseConfig(false));
    rig.engine->callbackHooks.scheduler = &scheduler;
    rig.dirtyCounters();

    // With real-time off, the texts are stored but no nice value is set. The status reports Normal
    // (Disabled), and the counters are kept. The result is followed by a device list.
    setPriority(*rig.engine, false, "realtime", "highest");
    EXPECT_FALSE(rig.engine->config.realtime);
    EXPECT_EQ(rig.engine->config.processPriority, "realtime");
    EXPECT_EQ(rig.engine->config.threadPriority, "highest");
    EXPECT_TRUE(scheduler.niceCalls.empty()) << "without real-time the process class is left alone";
    EXPECT_EQ(rig.engine->priorityStatus(), "Normal (Disabled)");
    EXPECT_FALSE(rig.countersZero());
    EXPECT_EQ(rig.types(), (std::vector<std::string>{"vantorel.priority.result", "vantorel.devices.list"}));
    EXPECT_EQ(rig.messages().at(0),
              "{\"ok\":true,\"process\":\"realtime\",\"realtime\":false,\"thread\":\"highest\",\"type\":\"vantorel.priority.result\"}");
    EXPECT_EQ(rig.log.texts(), std::vector<std::string>{"VantorelEngine: priority set " + kEmDash +
                                                        " realtime=no, process=realtime, thread=highest"});

    // Empty texts keep the stored ones; the class is applied from them at once: REALTIME is refused
    // here, so HIGH, without a line about it.
    scheduler.lowestNiceAllowed = -10;
    // setPriority(true, "", "") keeps "realtime" and "highest" from the previous call and applies
    // the class at once. The realtime class needs nice -20, which is refused, so both process
    // threads end at -10.
    rig.log.clear();
    setPriority(*rig.engine, true, "", "");
    EXPECT_TRUE(rig.engine->config.realtime);
    EXPECT_EQ(rig.engine->config.processPriority, "realtime");
    EXPECT_EQ(rig.engine->config.threadPriority, "highest");
    EXPECT_EQ(scheduler.nices[1], -10);
    EXPECT_EQ(scheduler.nices[2], -10);
    EXPECT_EQ(rig.log.texts(), std::vector<std::string>{"VantorelEngine: priority set " + kEmDash +
                                                        " realtime=yes, process=realtime, thread=highest"});
    // The status reads the main thread's nice value back from the scheduler: -10 shows as High.
    EXPECT_EQ(rig.engine->priorityStatus(), "High (MMCSS Pro Audio, Highest)");
    // Still disabled, so turning real-time on stores and applies the class but starts no audio.
    EXPECT_FALSE(rig.engine->running.load());
    EXPECT_FALSE(rig.countersZero());
}

TEST(DeviceRequestsTest, PriorityStatusTakesTheProcessClassFromTheSystem) {
    // Each case gives the main thread's nice value, the configured process and thread texts, and
    // the status text and priority_state JSON expected.
    struct Case {
        int mainNice;
        const char* process;   // configured: never consulted by the status
        const char* thread;
        const char* expected;
        const char* state;     // the same as codes, for a browser to word
    };
    // A main-thread nice of -20 shows Realtime and -10 shows High. Both 0 and -5 show Normal,
    // whatever process text is configured. The thread text is read case-insensitively:
    // "above_normal" shows Normal, and "Time_Critical" shows Time-Critical.
    const Case cases[] = {
        {-10, "realtime", "time_critical", "High (MMCSS Pro Audio, Time-Critical)",
         R"({"process":"high","realtime":true,"thread":"time_critical"})"},
        {-10, "high", "above_normal", "High (MMCSS Pro Audio, Normal)",
         R"({"process":"high","realtime":true,"thread":"normal"})"},
        {-20, "high", "HIGHEST", "Realtime (MMCSS Pro Audio, Highest)",
         R"({"process":"realtime","realtime":true,"thread":"highest"})"},
        {0, "realtime", "Time_Critical", "Normal (MMCSS Pro Audio, Time-Critical)",
         R"({"process":"normal","realtime":true,"thread":"time_critical"})"},
        {-5, "high", "normal", "Normal (MMCSS Pro Audio, Normal)",
         R"({"process":"normal","realtime":true,"thread":"normal"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A new scheduler per case, so the main thread's nice value is the only thing that differs
        // from case to case.
        ScriptedScheduler scheduler;
        scheduler.nices[1] = c.mainNice;
        EngineConfig record = baseConfig(false);
        record.realtime = true;
        record.processPriority = c.process;
        record.threadPriority = c.thread;
        RequestRig rig(record);
        rig.engine->callbackHooks.scheduler = &scheduler;
        // The plain status and the device list's priority_status must agree.
        EXPECT_EQ(rig.engine->priorityStatus(), c.expected);
        const auto list = parse(rig.engine->devicesJson());
        EXPECT_EQ(list->getValue<std::string>("priority_status"), c.expected);
        std::ostringstream state;
        list->getObject("priority_state")->stringify(state);
        EXPECT_EQ(state.str(), c.state);
    }
    // Without real time the status is normal whatever the system has.
    EngineConfig record = baseConfig(false);
    // Real-time off: the state is normal on every field, whatever nices the system has.
    record.realtime = false;
    RequestRig rig(record);
    std::ostringstream state;
    parse(rig.engine->devicesJson())->getObject("priority_state")->stringify(state);
    EXPECT_EQ(state.str(), R"({"process":"normal","realtime":false,"thread":"normal"})");
}

TEST(DeviceRequestsTest, PriorityRestartsARunningEngineStartsAStoppedOneAndNewThreadsTakeTheNewLevel) {
    // An enabled engine that the rig never started, with the scripted scheduler in place.
    ScriptedScheduler scheduler;
    EngineConfig record = baseConfig(true);
    RequestRig rig(record);
    rig.engine->callbackHooks.scheduler = &scheduler;
    std::mutex seenMutex;
    std::vector<std::string> seen;
    // Records each level the elevation hook is given and returns 0. The lock is needed because the
    // hook runs on the audio thread while the test reads the list.
    rig.engine->callbackHooks.elevate = [&](std::string_view level) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen.emplace_back(level);
        return 0;
    };
    auto elevations = [&] {
        std::lock_guard<std::mutex> lock(seenMutex);
        return seen;
    };

    // Enabled but stopped: the request starts audio.
    setPriority(*rig.engine, true, "high", "highest");
    // Waiting for two more delivered blocks makes sure the audio thread has run, and so has called
    // the hook, before the levels are compared.
    ASSERT_TRUE(rig.engine->running.load());
    ASSERT_TRUE(rig.backend.waitForBlocks(rig.backend.blocksDelivered() + 2, std::chrono::seconds(10)));
    EXPECT_EQ(elevations(), std::vector<std::string>{"highest"});

    const std::size_t opened = rig.backend.openedStreams().size();
    // The empty process text keeps "high". Changing the thread level reopens the stream once, and
    // the new stream's thread elevates with "above_normal".
    setPriority(*rig.engine, true, "", "above_normal");
    EXPECT_TRUE(rig.engine->running.load());
    EXPECT_EQ(rig.backend.openedStreams().size(), opened + 1);
    ASSERT_TRUE(rig.backend.waitForBlocks(rig.backend.blocksDelivered() + 2, std::chrono::seconds(10)));
    EXPECT_EQ(elevations(), (std::vector<std::string>{"highest", "above_normal"}));
    // Each priority request sends its result followed by a device list.
    EXPECT_EQ(rig.types(), (std::vector<std::string>{"vantorel.priority.result", "vantorel.devices.list",
                                                     "vantorel.priority.result", "vantorel.devices.list"}));

    // A failed start is an error line and a result that says so; the request's own line follows.
    FakeAudioBackend::ApiTable broken = twoCards();
    // The open now succeeds but the stream's start fails, so the error names startStream and
    // carries the code system_error.
    broken.startResult = platform::AudioError::SystemError;
    broken.startText = "no luck";
    rig.backend.setApi(AudioApi::Wasapi, broken);
    rig.log.clear();
    setPriority(*rig.engine, false, "", "");
    // After the failed restart audio is down but wantRunning is still set, so the analyser can
    // retry.
    EXPECT_FALSE(rig.engine->running.load());
    EXPECT_TRUE(relaxedLoad(rig.s().wantRunning));
    EXPECT_TRUE(rig.log.contains("setPriority restart failed: rtaudio startStream: no luck"));
    // The result is the second-to-last message, because a device list is still sent after it.
    const auto failed = parse(rig.messages().at(rig.messages().size() - 2));
    EXPECT_EQ(failed->getValue<std::string>("type"), "vantorel.priority.result");
    EXPECT_FALSE(failed->getValue<bool>("ok"));
    EXPECT_EQ(failed->getValue<std::string>("error"), "rtaudio startStream: no luck");
    EXPECT_EQ(failed->getValue<std::string>("code"), "system_error");
    EXPECT_EQ(failed->getObject("args")->getValue<std::string>("call"), "startStream");
    // The request line still follows and shows the kept levels: process=high, thread=above_normal.
    EXPECT_EQ(rig.linesStartingWith("VantorelEngine: priority set"),
              std::vector<std::string>{"VantorelEngine: priority set " + kEmDash +
                                       " realtime=no, process=high, thread=above_normal"});
}

} // namespace device_requests_test
} // namespace
