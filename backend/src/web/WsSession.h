#pragma once

#include "web/WsStream.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantorel {

class WsClient;
class WsHandler;

// The browser's control channel once its handshake is done: registers the browser with the registry of
// clients, greets it, hands every complete message to the message dispatcher on the handler threads (one
// message at a time, in order), watches for silence, and, when the channel ends, unregisters it, clears the
// solos it owned and closes it. It costs no thread while it waits for the browser.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    // What the server gives the session.
    struct Host {
        // Runs a task on the handler threads; false when they take no more (the server stops).
        std::function<bool(std::function<void()>)> run;
        // Once, when the session is over and cleaned up.
        std::function<void()> ended;
    };

    WsSession(std::unique_ptr<WsHandler> handler, std::shared_ptr<WsStream> stream, Host host);
    ~WsSession();
    WsSession(const WsSession&) = delete;
    WsSession& operator=(const WsSession&) = delete;

    // After the handshake; any thread.
    void start();
    // Ends the session (the server stops); any thread.
    void abort();

private:
    void open();
    void listen();
    void onMessage(std::string message);
    void dispatch(std::string message);
    void dispatched();
    void sendOwedList();
    void onEnded(const WsStream::Ending& ending);
    void armTick();
    void tick();
    void armImportPause();
    // Stops handling messages and cleans up; on the strand.
    void finish();
    void cleanUp();
    void runOrInline(std::function<void()> task);

    std::unique_ptr<WsHandler> handler_;
    std::shared_ptr<WsStream> stream_;
    Host host_;
    std::shared_ptr<WsClient> client_;
    boost::asio::steady_timer tickTimer_;
    boost::asio::steady_timer importTimer_;
    std::chrono::nanoseconds lastReceive_{0};
    bool dispatching_ = false;
    std::optional<std::string> pending_;
    bool finished_ = false;
    // open() runs on a handler thread: until it is done, the clean-up waits for it (listen runs it).
    bool opening_ = false;
};

} // namespace vantorel
