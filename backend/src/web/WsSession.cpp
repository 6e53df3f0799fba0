#include "web/WsSession.h"

#include "engines/host/VantorelEngine.h"
#include "persistence/UnstoredChanges.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"
#include "web/WsHandler.h"
#include "web/messages/MessageDispatcher.h"
#include "web/messages/MessageReaders.h"
#include "web/messages/PresetMessages.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <boost/asio/post.hpp>

#include <cstdint>
#include <exception>
#include <sstream>
#include <vector>

namespace vantorel {

namespace {

// A library's failure text may quote what the client sent; its log line shows at most this much of it.
constexpr std::size_t kLoggedFailureBytes = 160;
// How often the session looks at the shutdown, a dead or revoked client and the silence.
constexpr std::chrono::seconds kTick{1};

Poco::Logger& wsLogger() { return Poco::Logger::get("vantorel.ws"); }

std::string compactJson(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

} // namespace

WsSession::WsSession(std::unique_ptr<WsHandler> handler, std::shared_ptr<WsStream> stream, Host host)
    : handler_(std::move(handler)), stream_(std::move(stream)), host_(std::move(host)),
      tickTimer_(stream_->executor()), importTimer_(stream_->executor()) {}

WsSession::~WsSession() = default;

namespace {

// A task that runs once: on a handler thread, or, when the handler threads refuse or drop it (the server
// stops), as its owner lets go of it.
struct Once {
    std::function<void()> task;
    explicit Once(std::function<void()> t) : task(std::move(t)) {}
    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;
    ~Once() { run(); }
    void run() {
        if (!task) return;
        auto taken = std::move(task);
        task = nullptr;
        taken();
    }
};

} // namespace

void WsSession::start() {
    auto self = shared_from_this();
    opening_ = true;
    // Dropped unopened (the server stops): the session still ends, and cleans up.
    auto dropped = std::make_shared<Once>([self] {
        boost::asio::post(self->stream_->executor(), [self] {
            self->opening_ = false;
            self->finish();
        });
    });
    host_.run([self, dropped] {
        dropped->task = nullptr;
        self->open();
    });
}

void WsSession::abort() {
    stream_->shutdown();
    boost::asio::post(stream_->executor(), [self = shared_from_this()] { self->finish(); });
}

void WsSession::open() {
    Poco::Logger& logger = wsLogger();
    WsClientRegistry& registry = *handler_->registry();
    client_ = std::make_shared<WsClient>(stream_, handler_->peer(), handler_->session());
    const WsSocketKey key = client_->key();
    registry.addClient(client_);
    // A session that ended between the router's gate and the line above was reported before the registry
    // knew this client.
    if (!handler_->session().empty() && !UiAuth::hasSession(handler_->session())) client_->revoke();
    poco_information(logger, "WS open (peer=" + handler_->peer() + ", clients=" +
                                 std::to_string(registry.clientCount()) + ")");

    // The page asks for everything else itself; these two tell it that it reached a live service and
    // whether the programme is bypassed.
    try {
        Poco::JSON::Object welcome;
        welcome.set("type", "session.welcome");
        welcome.set("pluginId", "vantorel");
        registry.sendTo(key, compactJson(welcome));
    } catch (const Poco::Exception& e) {
        poco_warning(logger, "welcome send failed: " + e.displayText());
    }
    try {
        Poco::JSON::Object bypass;
        bypass.set("type", "vantorel.bypass.state");
        bypass.set("bypassed", handler_->engine() != nullptr && handler_->engine()->isBypassed());
        registry.sendTo(key, compactJson(bypass));
    } catch (const Poco::Exception& e) {
        poco_warning(logger, "bypass state send failed: " + e.displayText());
    }
    // A browser that comes while a change waits for the disk learns of it at once; later changes of that
    // state reach every browser as they happen.
    try {
        const UnstoredChanges::State unstored = UnstoredChanges::instance().state();
        if (!unstored.files.empty()) registry.sendTo(key, storageStateJson(unstored));
    } catch (const Poco::Exception& e) {
        poco_warning(logger, "storage state send failed: " + e.displayText());
    }
    boost::asio::post(stream_->executor(), [self = shared_from_this()] { self->listen(); });
}

void WsSession::listen() {
    opening_ = false;
    if (finished_) {
        runOrInline([self = shared_from_this()] { self->cleanUp(); });
        return;
    }
    lastReceive_ = WsHandler::now();
    auto self = shared_from_this();
    WsStream::Callbacks callbacks;
    callbacks.message = [self](std::string message) { self->onMessage(std::move(message)); };
    callbacks.activity = [self] { self->lastReceive_ = WsHandler::now(); };
    callbacks.ended = [self](const WsStream::Ending& ending) { self->onEnded(ending); };
    armTick();
    stream_->start(std::move(callbacks));
}

void WsSession::onMessage(std::string message) {
    importTimer_.cancel();
    if (finished_) return;
    // Shutdown has begun (the engine and the settings may already be on their way out), or the login
    // session that let this browser in has ended.
    if (handler_->registry()->stopping() || client_->isRevoked() || client_->isDead()) {
        finish();
        return;
    }
    if (dispatching_) {
        // The import's preset list is on its way: this message follows it.
        pending_ = std::move(message);
        return;
    }
    dispatching_ = true;
    auto self = shared_from_this();
    if (!host_.run([self, message = std::move(message)]() mutable { self->dispatch(std::move(message)); })) {
        dispatching_ = false;
        finish();
    }
}

void WsSession::dispatch(std::string message) {
    Poco::Logger& logger = wsLogger();
    try {
        dispatchMessage(*handler_, message, stream_, handler_->peer());
    } catch (const Poco::Exception& e) {
        poco_warning(logger, "dispatch poco: " + sanitizeForLog(e.displayText(), kLoggedFailureBytes));
    } catch (const std::exception& e) {
        poco_warning(logger, "dispatch std: " + sanitizeForLog(e.what(), kLoggedFailureBytes));
    }
    boost::asio::post(stream_->executor(), [self = shared_from_this()] { self->dispatched(); });
}

void WsSession::dispatched() {
    dispatching_ = false;
    if (finished_) return;
    if (pending_) {
        std::string next = std::move(*pending_);
        pending_.reset();
        onMessage(std::move(next));
        return;
    }
    if (handler_->owesPresetList()) armImportPause();
    stream_->resume();
}

void WsSession::armImportPause() {
    importTimer_.expires_after(WsHandler::kImportBurstPause);
    importTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->finished_ || self->dispatching_ || !self->handler_->owesPresetList()) return;
        self->dispatching_ = true;
        if (!self->host_.run([self] { self->sendOwedList(); })) {
            self->dispatching_ = false;
            self->finish();
        }
    });
}

void WsSession::sendOwedList() {
    try {
        sendOwedPresetList(*handler_);
    } catch (const std::exception& e) {
        poco_warning(wsLogger(), "dispatch std: " + sanitizeForLog(e.what(), kLoggedFailureBytes));
    }
    boost::asio::post(stream_->executor(), [self = shared_from_this()] {
        self->dispatching_ = false;
        if (self->finished_) return;
        if (self->pending_) {
            std::string next = std::move(*self->pending_);
            self->pending_.reset();
            self->onMessage(std::move(next));
        }
    });
}

void WsSession::armTick() {
    tickTimer_.expires_after(kTick);
    tickTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->tick();
    });
}

void WsSession::tick() {
    if (finished_) return;
    if (handler_->registry()->stopping() || (client_ && (client_->isDead() || client_->isRevoked()))) {
        finish();
        return;
    }
    // A message in the hands of the dispatcher is no silence of the browser's.
    if (!dispatching_ && WsHandler::now() - lastReceive_ > WsHandler::kSilenceLimit) {
        poco_information(wsLogger(), "WS client " + handler_->peer() + " silent for " +
                                         std::to_string(WsHandler::kSilenceLimit.count()) +
                                         " s -- closed (a browser pings every 15 s)");
        finish();
        return;
    }
    armTick();
}

void WsSession::onEnded(const WsStream::Ending& ending) {
    Poco::Logger& logger = wsLogger();
    switch (ending.end) {
    case WsStream::End::frameTooLarge:
        poco_warning(logger, "WS exception: WebSocket Exception: Insufficient buffer for payload size " +
                                 std::to_string(ending.payload));
        break;
    case WsStream::End::frameOverdue:
        // Ended as a tab that falls silent is: a browser sends each frame at once.
        poco_information(logger, "WS client " + handler_->peer() + " took more than " +
                                     std::to_string(WsHandler::kFrameTime.count()) +
                                     " s over one frame -- closed (a browser sends each frame at once)");
        break;
    case WsStream::End::failed:
        poco_warning(logger, "WS exception: " + sanitizeForLog(ending.text, kLoggedFailureBytes));
        break;
    case WsStream::End::closed:
    case WsStream::End::emptyFrame:
    case WsStream::End::stalled:
    case WsStream::End::shutDown:
        break;
    }
    finish();
}

void WsSession::finish() {
    if (finished_) return;
    finished_ = true;
    tickTimer_.cancel();
    importTimer_.cancel();
    if (opening_) return;
    auto self = shared_from_this();
    runOrInline([self] { self->cleanUp(); });
}

void WsSession::runOrInline(std::function<void()> task) {
    // The clean-up must run even while the server stops (the shutdown waits for it): where the handler
    // threads refuse or drop it, it runs as it is let go.
    auto once = std::make_shared<Once>(std::move(task));
    host_.run([once] { once->run(); });
}

void WsSession::cleanUp() {
    Poco::Logger& logger = wsLogger();
    if (client_) {
        WsClientRegistry& registry = *handler_->registry();
        const WsSocketKey key = client_->key();
        registry.removeClient(key);
        // The other browsers still get the list of an import that this one ended with; while the service
        // shuts down the settings may be on their way out.
        if (!registry.stopping()) sendOwedPresetList(*handler_);
        const std::vector<std::string> soloKinds = registry.releaseSoloOwnership(key);
        VantorelEngine* engine = handler_->engine();
        if (engine != nullptr && !soloKinds.empty()) {
            // A solo nobody can switch off any more would keep the programme on one band.
            for (const std::string& kind : soloKinds) engine->setSolo(kind, -1);
            poco_warning(logger, "solo cleared: owning client disconnected");
            registry.broadcast(nullptr, engine->soloJson());
        }
        client_->close();
        if (client_->isDead()) stream_->shutdown();

        const std::size_t left = registry.clientCount();
        const std::int64_t skipped = client_->skippedTicks();
        if (skipped != 0) {
            poco_information(logger, "WS closed (clients left=" + std::to_string(left) + "; " +
                                         std::to_string(skipped) + " meter ticks skipped while its link was full)");
        } else {
            poco_information(logger, "WS closed (clients left=" + std::to_string(left) + ")");
        }
    } else {
        stream_->shutdown();
    }
    if (host_.ended) host_.ended();
}

} // namespace vantorel
