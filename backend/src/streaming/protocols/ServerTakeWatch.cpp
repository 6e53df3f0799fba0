#include "streaming/protocols/ServerTakeWatch.h"

#include <algorithm>
#include <cmath>

namespace vantorel {

namespace {

// The least a server may be behind by and still count as keeping up, whatever the stream's rate: a piece
// of 8 KiB sent and not yet read and one whose room the server has not offered again yet.
constexpr std::uint64_t kLeastBehindBytes = 16 * 1024;
constexpr int kBehindSeconds = 2;
// The least a span must have handed over to tell anything: a second of the stream, or 4 KiB.
constexpr std::uint64_t kLeastHandedBytes = 4 * 1024;
// A server that takes this share of what it is given keeps up (less a piece not yet read); one that took
// the other share of what it was given on a connection reads, if too slowly.
constexpr double kKeptUpShare = 0.8;
constexpr double kTakingShare = 0.25;
constexpr double kTakeShare = 0.5;
constexpr std::chrono::seconds kSampleMargin{5};
constexpr std::chrono::seconds kHandedRateSpan{10};

double secondsOf(ServerTakeWatch::Clock::duration span) { return std::chrono::duration<double>(span).count(); }

} // namespace

void ServerTakeWatch::reset() noexcept {
    looked_ = false;
    samples_.clear();
    keptUp_ = false;
    nothingSeconds_ = 0;
    takenKbps_ = 0;
    carriedKbps_ = 0;
    takenSeconds_ = 0;
}

void ServerTakeWatch::record(Clock::time_point now, const Look& seen) {
    const std::uint64_t handed = seen.acknowledged + seen.waiting;
    const std::uint64_t edge = seen.acknowledged + (seen.windowKnown ? seen.window : 0);
    const auto slack = static_cast<std::int64_t>(edge - handed); // as signed: the room may be overfilled
    if (!looked_) {
        looked_ = true;
        mostSlack_ = slack;
        samples_.clear();
    }
    mostSlack_ = std::max(mostSlack_, slack);
    // The edge never goes back (a kernel does not shrink the room it offered); the farthest seen counts.
    const std::uint64_t farthest = samples_.empty() ? edge : std::max(edge, samples_.back().edge);
    const Sample sample{now, farthest, handed, mostSlack_ - slack};
    if (samples_.empty()) {
        first_ = sample;
        lastTake_ = sample;
    } else {
        // A take is the edge moving by half of what was handed since the last look, or at all when nothing
        // was: the kernel's creep of the window is a fraction of what arrives.
        const Sample& previous = samples_.back();
        const std::uint64_t moved = sample.edge - previous.edge;
        const std::uint64_t given = sample.handed - previous.handed;
        if (moved > 0 && static_cast<double>(moved) >= kTakeShare * static_cast<double>(given)) lastTake_ = sample;
    }
    samples_.push_back(sample);
    while (samples_.size() > 2 && now - samples_[1].at >= kRateSpan + kSampleMargin) samples_.pop_front();
}

const ServerTakeWatch::Sample* ServerTakeWatch::sampleAt(Clock::time_point at) const {
    for (auto it = samples_.rbegin(); it != samples_.rend(); ++it)
        if (it->at <= at) return &*it;
    return nullptr;
}

void ServerTakeWatch::measure(const Sample& from) {
    const Sample& last = samples_.back();
    const double span = secondsOf(last.at - from.at);
    takenSeconds_ = std::llround(span);
    takenKbps_ = span > 0.0 ? std::llround(static_cast<double>(last.edge - from.edge) * 8.0 / 1000.0 / span) : 0;
    carriedKbps_ = span > 0.0 ? std::llround(static_cast<double>(last.handed - from.handed) * 8.0 / 1000.0 / span) : 0;
}

std::uint64_t ServerTakeWatch::handedRate(Clock::time_point now, std::uint64_t streamBytesPerSecond) const {
    const Sample& last = samples_.back();
    const Sample* from = sampleAt(now - kHandedRateSpan);
    if (from == nullptr) from = &first_;
    const double span = secondsOf(last.at - from->at);
    if (span < 2.0) return streamBytesPerSecond;
    return static_cast<std::uint64_t>(static_cast<double>(last.handed - from->handed) / span);
}

ServerTakeWatch::Verdict ServerTakeWatch::judge(Clock::time_point now, std::uint64_t nominalBytesPerSecond,
                                                std::chrono::nanoseconds limit, bool blocked) {
    const Sample& last = samples_.back();
    // What the stream handed over lately (a variable bitrate encoder gives far less than its nominal rate
    // for a quiet or plain programme), the nominal rate until that can be measured: how far behind a
    // server may fall is measured in seconds of what it is given.
    const std::uint64_t streamBytesPerSecond = handedRate(now, nominalBytesPerSecond);
    const std::uint64_t leastHanded = std::max(kLeastHandedBytes, streamBytesPerSecond);
    const auto behind =
        static_cast<std::int64_t>(std::max<std::uint64_t>(kLeastBehindBytes, kBehindSeconds * streamBytesPerSecond));
    const Sample* before = sampleAt(now - limit);
    if (before == nullptr && !blocked) return Verdict::Takes; // too short a record to judge
    if (before == nullptr) before = &first_;
    const std::uint64_t handed = last.handed - before->handed;
    if (handed >= leastHanded && static_cast<double>(last.edge - before->edge) >= kKeptUpShare * static_cast<double>(handed) &&
        before->lag < behind && last.lag < behind)
        keptUp_ = true;

    // Taking next to nothing: no take for the limit while behind. A send that got nothing through for the
    // limit says as much by itself.
    const bool nextToNothing = blocked || (handed >= leastHanded && now - lastTake_.at >= limit && last.lag >= behind);
    if (nextToNothing) {
        nothingSeconds_ = std::max<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - lastTake_.at).count(),
            std::chrono::duration_cast<std::chrono::seconds>(limit).count());
        // Kept up until its last take: it stopped.
        if (keptUp_ && lastTake_.lag < behind) return Verdict::TookNothing;
        // Never kept up, or already behind at its last take: if it took a share of what it was given on
        // this connection, it reads, too slowly.
        const std::uint64_t connectionTaken = last.edge - first_.edge;
        const std::uint64_t connectionHanded = last.handed - first_.handed;
        if (connectionHanded >= leastHanded &&
            static_cast<double>(connectionTaken) >= kTakingShare * static_cast<double>(connectionHanded)) {
            measure(first_);
            return Verdict::TooSlow;
        }
        if (blocked || now - lastTake_.at >= kNeverKeptUpLimit) return Verdict::TookNothing;
        return Verdict::Takes;
    }
    // Far behind and still taking: too slow. (One that took nothing lately is left to the rule above.)
    const auto farBehind =
        std::max<std::int64_t>(behind, kFarBehindSeconds * static_cast<std::int64_t>(streamBytesPerSecond));
    if (last.lag >= farBehind && now - lastTake_.at < limit) {
        const Sample* spanStart = sampleAt(now - kRateSpan);
        measure(spanStart != nullptr ? *spanStart : first_);
        return Verdict::TooSlow;
    }
    return Verdict::Takes;
}

ServerTakeWatch::Verdict ServerTakeWatch::look(Clock::time_point now, const Look& seen,
                                               std::uint64_t streamBytesPerSecond, std::chrono::nanoseconds limit) {
    record(now, seen);
    return judge(now, streamBytesPerSecond, limit, false);
}

ServerTakeWatch::Verdict ServerTakeWatch::blockedSend(Clock::time_point now, const Look& seen,
                                                      std::uint64_t streamBytesPerSecond,
                                                      std::chrono::nanoseconds limit) {
    record(now, seen);
    return judge(now, streamBytesPerSecond, limit, true);
}

} // namespace vantorel
