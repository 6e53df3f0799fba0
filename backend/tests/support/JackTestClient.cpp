/*
 * Registers one output and one input port per channel and runs a process callback that, once
 * armed, plays the interleaved signal and records into a buffer allocated up front. play disarms,
 * waits out the process thread, swaps the signal and rearms, while waitRecorded, recorded and
 * cycleStamps read positions the callback publishes with release stores. connectTo wires the ports
 * to another client. compareOnACleanPass repeats passes until one runs free of xruns, knownSignal
 * makes a reproducible signal and findOffset locates it in a recording.
 */
#include "support/JackTestClient.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace vantorel::test {

JackTestClient::JackTestClient(const std::string& name, unsigned int channels, std::size_t recordFrames)
    : channels_(channels), record_(recordFrames * channels, 0.0f), stamps_(recordFrames / 16 + 1) {
    jack_status_t status{};
    client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) throw std::runtime_error("JackTestClient: cannot reach the JACK server");
    for (unsigned int c = 0; c < channels; ++c) {
        jack_port_t* out = jack_port_register(client_, ("out_" + std::to_string(c + 1)).c_str(),
                                              JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_port_t* in = jack_port_register(client_, ("in_" + std::to_string(c + 1)).c_str(),
                                             JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (out == nullptr || in == nullptr) {
            jack_client_close(client_);
            throw std::runtime_error("JackTestClient: cannot register ports");
        }
        outPorts_.push_back(out);
        inPorts_.push_back(in);
    }
    // JACK takes these callbacks only before jack_activate, so they are set first.
    jack_set_process_callback(client_, &JackTestClient::process, this);
    jack_set_xrun_callback(client_, &JackTestClient::xrun, this);
    if (jack_activate(client_) != 0) {
        jack_client_close(client_);
        throw std::runtime_error("JackTestClient: cannot activate");
    }
}

JackTestClient::~JackTestClient() {
    // A server that is already gone leaves nothing to deactivate; closing frees the client either way.
    jack_deactivate(client_);
    jack_client_close(client_);
}

int JackTestClient::xrun(void* self) {
    // Called on JACK's notification thread, not the process thread, hence the atomic counter.
    static_cast<JackTestClient*>(self)->xruns_.fetch_add(1);
    return 0;
}

int JackTestClient::process(jack_nframes_t frames, void* self) {
    auto& me = *static_cast<JackTestClient*>(self);
    // Counted whether armed or not: play and compareOnACleanPass use it as a clock of elapsed
    // periods.
    me.cycles_.fetch_add(1);
    // The acquire pairs with the release in play, so the signal_ and loop_ written before arming
    // are visible here.
    const bool armed = me.armed_.load(std::memory_order_acquire);
    const std::size_t playAt = me.playAt_.load(std::memory_order_relaxed);
    const std::size_t recordAt = me.recordAt_.load(std::memory_order_relaxed);
    const std::size_t playFrames = me.signal_.size() / me.channels_;
    const std::size_t recordCapacity = me.record_.size() / me.channels_;
    for (unsigned int c = 0; c < me.channels_; ++c) {
        auto* out = static_cast<float*>(jack_port_get_buffer(me.outPorts_[c], frames));
        const auto* in = static_cast<const float*>(jack_port_get_buffer(me.inPorts_[c], frames));
        for (jack_nframes_t f = 0; f < frames; ++f) {
            // Looping wraps the position: 100 frames, playAt 96 and f 6 give 2. Without looping p
            // runs past the end and the output goes silent; the zero check keeps an empty looped
            // signal from dividing by zero.
            const std::size_t p = me.loop_ && playFrames != 0 ? (playAt + f) % playFrames : playAt + f;
            out[f] = armed && p < playFrames ? me.signal_[p * me.channels_ + c] : 0.0f;
            const std::size_t r = recordAt + f;
            // Frames past the buffer's capacity are dropped, so recording simply stops when it is
            // full.
            if (armed && r < recordCapacity) me.record_[r * me.channels_ + c] = in[f];
        }
    }
    const std::size_t stamps = me.stampCount_.load(std::memory_order_relaxed);
    // A stamp is taken only for a cycle that still had room to record, and only while stamps_ has
    // room.
    if (armed && recordAt < recordCapacity && stamps < me.stamps_.size()) {
        me.stamps_[stamps] = {recordAt, jack_last_frame_time(me.client_)};
        // The release pairs with the acquire in cycleStamps, so the stamp written above is
        // complete before it is counted.
        me.stampCount_.store(stamps + 1, std::memory_order_release);
    }
    if (armed) {
        // playAt keeps growing past the signal's end; the modulo or the bound in the loop above
        // handles it.
        me.playAt_.store(playAt + frames, std::memory_order_relaxed);
        // Clamped so that recorded() never reads past record_; the release publishes this cycle's
        // samples to waitRecorded and recorded.
        me.recordAt_.store(std::min(recordAt + frames, recordCapacity), std::memory_order_release);
    }
    return 0;
}

bool JackTestClient::connectTo(const std::string& clientPrefix, bool feed, bool listen,
                               std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> theirInputs;
    std::vector<std::string> theirOutputs;
    // Matches by prefix on full port names, in the order JACK lists them; port c of theirs is
    // paired with our channel c.
    auto collect = [&](unsigned long flags, std::vector<std::string>& into) {
        into.clear();
        const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
        if (ports == nullptr) return;
        for (const char** p = ports; *p != nullptr; ++p) {
            if (std::strncmp(*p, clientPrefix.c_str(), clientPrefix.size()) == 0) into.emplace_back(*p);
        }
        jack_free(ports);
    };
    for (;;) {
        collect(JackPortIsInput, theirInputs);
        collect(JackPortIsOutput, theirOutputs);
        // Stops waiting once each requested direction has at least channels_ ports; ports beyond
        // channels_ are left alone.
        if ((!feed || theirInputs.size() >= channels_) && (!listen || theirOutputs.size() >= channels_)) break;
        // Checked after collecting, so at least one look is taken even with a zero limit.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (unsigned int c = 0; c < channels_; ++c) {
        // A failed connection returns at once; the connections already made stay in place.
        if (listen && jack_connect(client_, theirOutputs[c].c_str(), jack_port_name(inPorts_[c])) != 0) return false;
        if (!feed) continue;
        // Whatever else feeds their input (the server's capture ports) is taken off.
        jack_port_t* target = jack_port_by_name(client_, theirInputs[c].c_str());
        if (target != nullptr) {
            const char** sources = jack_port_get_all_connections(client_, target);
            if (sources != nullptr) {
                for (const char** s = sources; *s != nullptr; ++s) jack_disconnect(client_, *s, theirInputs[c].c_str());
                jack_free(sources);
            }
        }
        // Our output is connected only after the other sources are off, so their input hears us
        // alone.
        if (jack_connect(client_, jack_port_name(outPorts_[c]), theirInputs[c].c_str()) != 0) return false;
    }
    return true;
}

void JackTestClient::play(std::vector<float> interleaved, bool loop) {
    armed_.store(false, std::memory_order_release);
    // The process thread reads the signal only while armed; it was disarmed above, and a cycle that read
    // the flag before that finishes within one period, so wait for two cycles before replacing it.
    const uint64_t seen = cycles_.load();
    // The wait gives up after 5 s, for a server that no longer runs cycles.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cycles_.load() < seen + 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    signal_ = std::move(interleaved);
    loop_ = loop;
    // Positions reset while disarmed, so the first armed cycle plays and records from frame 0.
    playAt_.store(0);
    recordAt_.store(0);
    stampCount_.store(0);
    // The release publishes signal_, loop_ and the reset positions to the process thread's
    // acquire.
    armed_.store(true, std::memory_order_release);
}

bool JackTestClient::waitRecorded(std::size_t frames, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    // recordAt_ never exceeds the capacity given at construction, so asking for more frames can
    // only time out.
    while (recordAt_.load(std::memory_order_acquire) < frames) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<JackTestClient::CycleStamp> JackTestClient::cycleStamps() const {
    const std::size_t count = stampCount_.load(std::memory_order_acquire);
    // Only the stamps already counted are copied; later ones may still be written.
    return std::vector<CycleStamp>(stamps_.begin(), stamps_.begin() + static_cast<long>(count));
}

std::vector<float> JackTestClient::recorded() const {
    const std::size_t frames = recordAt_.load(std::memory_order_acquire);
    return std::vector<float>(record_.begin(), record_.begin() + static_cast<long>(frames * channels_));
}

std::string compareOnACleanPass(const std::vector<const JackTestClient*>& witnesses, std::chrono::seconds budget,
                                const std::function<std::string()>& pass) {
    // An empty std::function as prepare makes the other overload skip its preparation step.
    return compareOnACleanPass(witnesses, budget, nullptr, pass);
}

std::string compareOnACleanPass(const std::vector<const JackTestClient*>& witnesses, std::chrono::seconds budget,
                                const std::function<std::string()>& prepare, const std::function<std::string()>& pass) {
    // Without a witness there is neither xrun count nor clock.
    if (witnesses.empty()) return "no client to count xruns with";
    const auto until = std::chrono::steady_clock::now() + budget;
    uint64_t xrunsSeen = 0;
    int passes = 0;
    std::string lastDifference;
    std::vector<uint64_t> before(witnesses.size());
    // The server reports an xrun through each client's notification thread, a little after the period
    // it spoiled: a few more periods run before a count is read (bounded, for a server that stopped).
    const JackTestClient& clock = *witnesses.front();
    auto settle = [&clock] {
        const uint64_t cycle = clock.cycles();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Waits 16 periods of the first witness, or 2 s if it stops running cycles.
        while (clock.cycles() < cycle + 16 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    settle();   // the xruns of connecting the clients are not the first pass's
    const auto xrunsSince = [&] {
        uint64_t during = 0;
        // Counts only grow, so each difference is non-negative; taking the largest avoids counting
        // one xrun once per client.
        for (std::size_t i = 0; i < witnesses.size(); ++i) during = std::max(during, witnesses[i]->xruns() - before[i]);
        return during;
    };
    // A do-while, so at least one pass runs even with a zero budget.
    do {
        if (prepare) {
            for (std::size_t i = 0; i < witnesses.size(); ++i) before[i] = witnesses[i]->xruns();
            const std::string problem = prepare();
            if (!problem.empty()) {
                settle();
                const uint64_t during = xrunsSince();
                // passes + 1 numbers the pass this preparation was for, as passes counts only
                // completed passes.
                if (during == 0) return "before pass " + std::to_string(passes + 1) + ": " + problem;
                xrunsSeen += during;
                lastDifference = "before it: " + problem;
                // In a do-while, continue goes to the budget check, so a spoilt preparation is
                // retried while time is left.
                continue;
            }
        }
        for (std::size_t i = 0; i < witnesses.size(); ++i) before[i] = witnesses[i]->xruns();
        const std::string difference = pass();
        ++passes;
        settle();
        // Every client hears of every xrun of the server: the most any one of them heard is the count.
        const uint64_t during = xrunsSince();
        if (during == 0) {
            if (difference.empty()) {
                // Shown in the test's output: how loaded the machine was for the real-audio tests.
                if (passes > 1)
                    std::cerr << "clean pass after " << passes - 1 << " pass(es) with " << xrunsSeen << " xrun(s)\n";
                return {};
            }
            // A clean pass that differs is final, not retried.
            return "a pass free of xruns differs (pass " + std::to_string(passes) + "): " + difference;
        }
        xrunsSeen += during;
        // Kept for the report if the budget runs out, with a note when the spoilt pass had
        // matched.
        lastDifference = difference.empty() ? "it matched all the same" : difference;
    } while (std::chrono::steady_clock::now() < until);
    return "no pass ran free of xruns within " + std::to_string(budget.count()) + " s: " + std::to_string(passes) +
           " pass(es) saw " + std::to_string(xrunsSeen) + " xrun(s) in all; the last pass: " + lastDifference;
}

std::vector<float> knownSignal(std::size_t frames, unsigned int channels, uint32_t seed) {
    std::vector<float> out(frames * channels);
    uint32_t state = seed;
    for (float& sample : out) {
        // A 32-bit linear congruential step, wrapping modulo 2^32, so one seed always gives the
        // same sequence.
        state = state * 1664525u + 1013904223u;
        // 2^-24 steps: every value is exact in float and the top bits give the spread.
        sample = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
    }
    return out;
}

long findOffset(const std::vector<float>& recorded, const std::vector<float>& played, unsigned int channels,
                std::size_t probeFrames) {
    // The probe counts samples, clamped to the played length: 64 frames of 2 channels give 128
    // samples.
    const std::size_t probe = std::min(probeFrames, played.size() / channels) * channels;
    // An empty played signal or a recording shorter than the probe gives -1.
    if (probe == 0 || recorded.size() < probe) return -1;
    // Stepping by channels keeps matches on frame boundaries; the earliest match wins.
    for (std::size_t at = 0; at + probe <= recorded.size(); at += channels) {
        if (std::equal(played.begin(), played.begin() + static_cast<long>(probe), recorded.begin() + static_cast<long>(at)))
            return static_cast<long>(at / channels);
    }
    return -1;
}

} // namespace vantorel::test
