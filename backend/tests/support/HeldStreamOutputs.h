#pragma once

#include "engines/host/VantorelEngine.h"
#include "streaming/StreamManager.h"
#include "streaming/encoders/AudioEncoder.h"
#include "streaming/protocols/StreamClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantorel::test {

// Stream outputs whose workers never take a block from their rings. The engine's stream manager is
// replaced by one whose enabled workers wait inside their connect until this object goes, so a test
// reads exactly what the block handler handed over. (A live worker empties its ring when it runs a
// disabled pass and sends what it takes once connected, which made such reads depend on timing.)
class HeldStreamOutputs {
public:
    explicit HeldStreamOutputs(VantorelEngine& engine) : engine_(engine), gate_(std::make_shared<Gate>()) {
        StreamConnection::Seams seams;
        seams.createEncoder = [](StreamCodec) { return std::make_unique<SilentEncoder>(); };
        seams.createClient = [gate = gate_](ServerType) { return std::make_unique<HeldClient>(gate); };
        engine_.streams = std::make_unique<StreamManager>(seams);
    }
    ~HeldStreamOutputs() {
        {
            std::lock_guard<std::mutex> lock(gate_->mutex);
            gate_->released = true;
        }
        gate_->changed.notify_all();
    }
    HeldStreamOutputs(const HeldStreamOutputs&) = delete;
    HeldStreamOutputs& operator=(const HeldStreamOutputs&) = delete;

    StreamManager& manager() { return *engine_.streams; }

    // Enables the outputs in these slots (0 to 7) and returns once each one's worker waits in connect.
    void enable(std::initializer_list<std::size_t> slots) {
        std::size_t expected = 0;
        {
            std::lock_guard<std::mutex> lock(gate_->mutex);
            expected = gate_->waiting + slots.size();
        }
        for (const std::size_t slot : slots) manager().setStreamEnabled(static_cast<int>(slot) + 1, true);
        std::unique_lock<std::mutex> lock(gate_->mutex);
        const bool reached = gate_->changed.wait_for(lock, std::chrono::seconds(10),
                                                     [&] { return gate_->waiting >= expected; });
        ASSERT_TRUE(reached) << "only " << gate_->waiting << " of " << expected
                             << " stream workers reached their connect within 10 s";
    }

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t waiting = 0;
        bool released = false;
    };

    class SilentEncoder final : public AudioEncoder {
    public:
        bool init(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override { return true; }
        std::vector<std::uint8_t> encode(const float*, std::int32_t) override { return {}; }
        std::vector<std::uint8_t> flush() override { return {}; }
        std::string mimeType() const override { return "audio/mpeg"; }
    };

    class HeldClient final : public StreamClient {
    public:
        explicit HeldClient(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
        bool connect(const StreamConfig&, const std::string&, std::string& error) override {
            std::unique_lock<std::mutex> lock(gate_->mutex);
            ++gate_->waiting;
            gate_->changed.notify_all();
            gate_->changed.wait(lock, [this] { return gate_->released; });
            error = "held by the test";
            return false;
        }
        bool send(const std::uint8_t*, std::size_t, std::string&) override { return false; }
        void updateMetadata(const StreamMetadata&) override {}
        void disconnect() override {}
        bool isConnected() const override { return false; }

    private:
        std::shared_ptr<Gate> gate_;
    };

    VantorelEngine& engine_;
    std::shared_ptr<Gate> gate_;
};

} // namespace vantorel::test
