#include "web/PasswordChecks.h"

#include "platform/threads/ThreadName.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <limits>
#include <tuple>

namespace vantorel {

namespace {

// Clients whose last turn is remembered at most; the oldest turn is forgotten first, which changes no
// order: a client without a turn comes first, as the one with the oldest turn would.
constexpr std::size_t kRememberedTurns = 4096;
// Clients counted for the minute's report at most: beyond it the line says "at least".
constexpr std::size_t kCountedClients = 4096;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

std::int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Poco::Logger& logger() { return Poco::Logger::get("UiAuth"); }

void deliver(const PasswordChecks::Done& done, PasswordChecks::Outcome outcome) {
    if (!done) return;
    try {
        done(outcome);
    } catch (...) {
        // A caller's failure must not end the worker that serves every login.
    }
}

} // namespace

bool PasswordChecks::Rank::operator<(const Rank& other) const {
    return std::tie(stranger, position, lastTurn, id) <
           std::tie(other.stranger, other.position, other.lastTurn, other.id);
}

PasswordChecks::PasswordChecks(const Limits& limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock(steadyNow)),
      strangerInterval_(
          limits.strangerChecksPerSecond > 0 ? static_cast<std::int64_t>(1e9 / limits.strangerChecksPerSecond) : 0) {
    const int count = std::max(1, limits_.workers);
    workers_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        workers_.emplace_back([this] {
            platform::nameCurrentThread("password checks");
            work();
        });
    }
}

PasswordChecks::~PasswordChecks() {
    std::deque<Waiting> refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        refused.swap(waiting_);
        waitingPerClient_.clear();
    }
    wake_.notify_all();
    // Told here: every worker may be busy with a check, and these need none.
    for (const Waiting& waiting : refused) deliver(waiting.done, Outcome::stopped);
    for (std::thread& worker : workers_) worker.join();
}

PasswordChecks& PasswordChecks::forLogins() {
    static PasswordChecks* checks = new PasswordChecks;
    return *checks;
}

std::int64_t PasswordChecks::now() const { return clock_(); }

void PasswordChecks::submit(const std::string& client, Check check, Done done) {
    Outcome refusal = Outcome::stopped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_) {
            const std::int64_t at = now();
            // Checks that waited too long leave first: they hold places nobody uses any more.
            expireLocked(at);
            noteClientLocked(client, at);
            std::size_t& ofClient = waitingPerClient_[client];
            // Never the new check's own client: its new check comes after every one it has waiting.
            if (ofClient >= limits_.queuedPerClient) {
                refusal = Outcome::clientBusy;
            } else if (waiting_.size() >= limits_.queuedInTotal) {
                const auto last = lastWaitingLocked();
                if (last != waiting_.end() && rankOfNewLocked(client) < rankLocked(last)) {
                    undelivered_.push_back({std::move(last->done), Outcome::busy});
                    refusedLocked(last->client); // the window is open: this submit opened it
                    forgetWaitingLocked(last);
                    wake_.notify_one();
                } else {
                    refusal = Outcome::busy;
                }
            }
            if (refusal == Outcome::stopped) {
                waiting_.push_back({nextId_++, client, std::move(check), std::move(done), at});
                ++ofClient;
                wake_.notify_one();
                return;
            }
            if (ofClient == 0) waitingPerClient_.erase(client);
            refusedLocked(client);
        }
    }
    deliver(done, refusal);
}

PasswordChecks::Outcome PasswordChecks::run(const std::string& client, Check check) {
    std::mutex mutex;
    std::condition_variable finished;
    bool ready = false;
    Outcome result = Outcome::stopped;
    submit(client, std::move(check), [&](Outcome outcome) {
        // Told under the lock: once the waiter sees it, nothing here touches its locals again.
        std::lock_guard<std::mutex> lock(mutex);
        result = outcome;
        ready = true;
        finished.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // Bounded by the pool: a check gets its turn or is refused within maxWait, and a turn is one check.
    finished.wait(lock, [&] { return ready; });
    return result;
}

bool PasswordChecks::knownClient(const std::string& client) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return succeeded_.count(client) != 0;
}

void PasswordChecks::reportIfDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    reportIfDueLocked(now());
}

void PasswordChecks::clockStepped() {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
}

void PasswordChecks::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        const std::int64_t at = now();
        expireLocked(at);
        reportIfDueLocked(at);
        if (!undelivered_.empty()) {
            std::vector<Finished> finished;
            finished.swap(undelivered_);
            lock.unlock();
            for (const Finished& one : finished) deliver(one.done, one.outcome);
            lock.lock();
            continue;
        }
        const auto next = nextLocked(at);
        if (next != waiting_.end()) {
            const bool stranger = !knownLocked(next->client);
            if (stranger && strangerInterval_ > 0) {
                strangerSchedule_ = std::max(strangerSchedule_, at) + strangerInterval_;
            }
            Check check = std::move(next->check);
            Done done = std::move(next->done);
            const std::string client = next->client;
            forgetWaitingLocked(next);
            noteTurnLocked(client);
            ++running_;
            if (stranger) ++runningForStrangers_;
            lock.unlock();
            bool right = false;
            try {
                right = check();
            } catch (...) {
                right = false;
            }
            lock.lock();
            --running_;
            if (stranger) --runningForStrangers_;
            if (right) {
                rememberSuccessLocked(client);
            } else {
                // A wrong password from a known client is a guess like a stranger's: it ranks as one until
                // the password succeeds there again (an address changes hands, behind a NAT or by DHCP).
                succeeded_.erase(client);
            }
            noteEventLocked(now());
            ++checked_;
            if (!right) ++wrong_;
            // A strangers' worker is free again: another worker may take the next stranger's check.
            wake_.notify_all();
            lock.unlock();
            deliver(done, right ? Outcome::accepted : Outcome::wrong);
            lock.lock();
            continue;
        }
        if (stopping_) return;
        const std::int64_t due = nextWakeLocked();
        if (due == kNever) {
            wake_.wait(lock);
        } else {
            wake_.wait_for(lock, std::chrono::nanoseconds(std::max<std::int64_t>(due - at, 0)));
        }
    }
}

PasswordChecks::Rank PasswordChecks::rankLocked(std::deque<Waiting>::const_iterator waiting) const {
    std::size_t position = 0;
    for (auto it = waiting_.cbegin(); it != waiting; ++it) {
        if (it->client == waiting->client) ++position;
    }
    const auto turn = lastTurn_.find(waiting->client);
    return {!knownLocked(waiting->client), position, turn == lastTurn_.end() ? 0 : turn->second, waiting->id};
}

PasswordChecks::Rank PasswordChecks::rankOfNewLocked(const std::string& client) const {
    const auto ofClient = waitingPerClient_.find(client);
    const auto turn = lastTurn_.find(client);
    return {!knownLocked(client), ofClient == waitingPerClient_.end() ? 0 : ofClient->second,
            turn == lastTurn_.end() ? 0 : turn->second, nextId_};
}

std::deque<PasswordChecks::Waiting>::iterator PasswordChecks::lastWaitingLocked() {
    auto last = waiting_.end();
    Rank lastRank{};
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        const Rank rank = rankLocked(it);
        if (last == waiting_.end() || lastRank < rank) {
            last = it;
            lastRank = rank;
        }
    }
    return last;
}

bool PasswordChecks::strangerTurnLocked(std::int64_t at) const {
    return runningForStrangers_ < limits_.workersForStrangers && at >= strangerTurnAtLocked();
}

std::int64_t PasswordChecks::strangerTurnAtLocked() const {
    if (strangerInterval_ == 0) return std::numeric_limits<std::int64_t>::min();
    const auto burst = static_cast<std::int64_t>(std::max<std::size_t>(limits_.strangerBurst, 1));
    return strangerSchedule_ - (burst - 1) * strangerInterval_;
}

std::deque<PasswordChecks::Waiting>::iterator PasswordChecks::nextLocked(std::int64_t at) {
    if (running_ >= std::max(1, limits_.workers)) return waiting_.end();
    const bool strangersMayRun = strangerTurnLocked(at);
    auto next = waiting_.end();
    Rank nextRank{};
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        const Rank rank = rankLocked(it);
        if (rank.stranger && !strangersMayRun) continue;
        if (next == waiting_.end() || rank < nextRank) {
            next = it;
            nextRank = rank;
        }
    }
    return next;
}

bool PasswordChecks::knownLocked(const std::string& client) const { return succeeded_.count(client) != 0; }

std::deque<PasswordChecks::Waiting>::iterator
PasswordChecks::forgetWaitingLocked(std::deque<Waiting>::iterator waiting) {
    const auto ofClient = waitingPerClient_.find(waiting->client);
    if (ofClient != waitingPerClient_.end() && --ofClient->second == 0) waitingPerClient_.erase(ofClient);
    return waiting_.erase(waiting);
}

void PasswordChecks::rememberSuccessLocked(const std::string& client) {
    succeeded_[client] = ++successes_;
    if (succeeded_.size() <= limits_.rememberedSuccesses) return;
    auto oldest = succeeded_.begin();
    for (auto it = succeeded_.begin(); it != succeeded_.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
    }
    succeeded_.erase(oldest);
}

void PasswordChecks::noteTurnLocked(const std::string& client) {
    lastTurn_[client] = ++turns_;
    if (lastTurn_.size() <= kRememberedTurns) return;
    auto oldest = lastTurn_.begin();
    for (auto it = lastTurn_.begin(); it != lastTurn_.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
    }
    lastTurn_.erase(oldest);
}

void PasswordChecks::refusedLocked(const std::string& client) {
    ++refused_;
    // A refusal is an answer too, and so a turn: a client that keeps asking while the queue is full is
    // answered every time, and goes after one that has not been answered at all, a newcomer's login.
    noteTurnLocked(client);
}

void PasswordChecks::noteEventLocked(std::int64_t at) {
    if (windowOpen_) return;
    windowOpen_ = true;
    windowStart_ = at;
}

void PasswordChecks::noteClientLocked(const std::string& client, std::int64_t at) {
    noteEventLocked(at);
    if (clients_.size() < kCountedClients) {
        clients_.insert(client);
    } else if (clients_.count(client) == 0) {
        clientsOverflow_ = true;
    }
}

void PasswordChecks::expireLocked(std::int64_t at) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (at - it->queuedAt < limits_.maxWait.count()) {
            ++it;
            continue;
        }
        undelivered_.push_back({std::move(it->done), Outcome::timedOut});
        wake_.notify_one();
        noteEventLocked(at);
        refusedLocked(it->client);
        it = forgetWaitingLocked(it);
    }
}

std::int64_t PasswordChecks::nextWakeLocked() const {
    std::int64_t due = kNever;
    // Arrival order is queue order, so the first waiting check is the first to run out of time.
    if (!waiting_.empty()) due = waiting_.front().queuedAt + limits_.maxWait.count();
    if (windowOpen_) due = std::min(due, windowStart_ + limits_.reportEvery.count());
    // A stranger's check waits for the strangers' next turn (for their worker, a check ending wakes).
    if (strangerInterval_ > 0 && runningForStrangers_ < limits_.workersForStrangers) {
        for (const Waiting& waiting : waiting_) {
            if (knownLocked(waiting.client)) continue;
            due = std::min(due, strangerTurnAtLocked());
            break;
        }
    }
    return due;
}

void PasswordChecks::reportIfDueLocked(std::int64_t at) {
    if (!windowOpen_ || at - windowStart_ < limits_.reportEvery.count()) return;
    const std::string clients = (clientsOverflow_ ? "at least " : "") + std::to_string(clients_.size());
    const std::string line =
        "password checks in the last " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.reportEvery).count()) +
        " s: " + std::to_string(checked_) + " checked, " + std::to_string(wrong_) + " wrong, for " + clients +
        (clients_.size() == 1 && !clientsOverflow_ ? " client; " : " clients; ") + std::to_string(refused_) +
        " refused (too many waiting)";
    // Wrong passwords or refusals are somebody guessing, or the operator kept waiting: worth a warning.
    if (wrong_ > 0 || refused_ > 0) {
        poco_warning(logger(), line);
    } else {
        poco_information(logger(), line);
    }
    windowOpen_ = false;
    checked_ = 0;
    wrong_ = 0;
    refused_ = 0;
    clients_.clear();
    clientsOverflow_ = false;
}

} // namespace vantorel
