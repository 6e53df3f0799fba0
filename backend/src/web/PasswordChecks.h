#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantorel {

// The password checks of logins, on a small pool of threads of this unit's own. A check is a key derivation
// that takes a tenth of a second or more of one core, and a stranger may ask for one as often as it likes,
// from as many addresses as it has: the lock-out counts per address, so only a bound over all of them keeps
// guessing from taking the processor, or from keeping the operator waiting behind the guesses.
//  - At most `workers` checks run at once, of them at most `workersForStrangers` for clients where the
//    password never succeeded, so that a worker is soon free for a client where it did; and strangers'
//    checks start at most `strangerChecksPerSecond` a second, in bursts of up to `strangerBurst`, whoever
//    and however many they are.
//  - A client (its key: the peer's address, or the client a proxy on this machine names) may have at most
//    `queuedPerClient` checks waiting, all clients together at most `queuedInTotal`, and a check that has
//    waited `maxWait` without its turn is not made at all: its client has long given up.
//  - Clients take turns: the next check is the oldest waiting one of the client whose last turn (a check
//    made, or one refused) is longest ago. Clients that guess back to back each get one turn in a round,
//    and a client that comes new (or back after a pause) goes first, whoever else is guessing, once the
//    others have each been answered.
//  - A client where the password succeeded before (the last `rememberedSuccesses` of them) goes ahead of
//    every stranger's check, until a password from it is wrong: from then on it ranks as a stranger until
//    the password succeeds there again.
//  - A full queue takes a new check only when it comes before the last waiting one in that order (of a
//    client with more checks waiting, or whose turn was more recent, or a stranger's when the new one is a
//    known client's): that one is refused instead. Otherwise the new one is refused.
//  - One line a minute ("password checks in the last 60 s: ...") says how many checks were made, how many
//    were wrong, for how many clients, and how many were refused, whenever there were any.
// Thread-safe; the checks and the callbacks of the asynchronous form run on the pool's workers.
class PasswordChecks {
public:
    struct Limits {
        int workers;
        int workersForStrangers;
        std::size_t queuedPerClient;
        std::size_t queuedInTotal;
        std::size_t rememberedSuccesses;
        std::chrono::nanoseconds maxWait;
        std::chrono::nanoseconds reportEvery;
        // 0: no bound.
        double strangerChecksPerSecond;
        std::size_t strangerBurst;
    };
    // Two derivations at once, one of them a stranger's, and strangers' two a second at most: guessing
    // from any number of addresses is checked at most 172,800 times a day and takes a small share of one
    // core, while a client where the password succeeded finds a worker at once, and a new one waits for the
    // next of the strangers' turns, half a second away. Four waiting per client covers a few operators
    // behind one address; 20 in all are ten seconds of strangers' turns, the longest a check waits.
    static constexpr Limits kLimits{2, 1, 4, 20, 256, std::chrono::seconds(10), std::chrono::seconds(60), 2.0, 4};

    // A check's own work: whether the password is right. It runs on a worker; an exception counts as a
    // wrong password.
    using Check = std::function<bool()>;
    enum class Outcome {
        accepted,
        wrong,
        // Refused without a check:
        clientBusy, // the client has `queuedPerClient` checks waiting already
        busy,       // the queue is full of checks that come first (also when a later one took this one's place)
        timedOut,   // no turn within `maxWait`
        stopped,    // the pool is being destroyed
    };
    using Done = std::function<void(Outcome)>;
    // Monotonic time in nanoseconds.
    using Clock = std::function<std::int64_t()>;

    // Starts the workers. An empty clock is the steady clock; tests step their own and call clockStepped().
    explicit PasswordChecks(const Limits& limits = kLimits, Clock clock = nullptr);
    // Refuses what waits (stopped, told on the destroying thread), waits for the checks under way and their
    // callbacks, and joins the workers.
    ~PasswordChecks();
    PasswordChecks(const PasswordChecks&) = delete;
    PasswordChecks& operator=(const PasswordChecks&) = delete;

    // The pool every login shares; created on first use and never destroyed, so that a request thread
    // still finds it while the process ends.
    static PasswordChecks& forLogins();

    // Asynchronous: `done` is called exactly once with the outcome. When the check is refused at once
    // (clientBusy, busy, stopped) that is on the calling thread before submit returns; otherwise it is on a worker of
    // the pool, once the check is made or refused, without any lock of the pool held. So an event loop's
    // handler never waits for a derivation; `done` must not wait for long itself (it holds a worker).
    void submit(const std::string& client, Check check, Done done);
    // Synchronous: the calling thread waits for the outcome, which comes within `maxWait` and one check.
    Outcome run(const std::string& client, Check check);

    // Whether the password succeeded for the client before (one of the last `rememberedSuccesses`).
    bool knownClient(const std::string& client) const;

    // Writes the minute's report now if its minute is over; the workers do so themselves in time.
    void reportIfDue();
    // Tests that step the clock call this, so that the workers look at the time again.
    void clockStepped();

    const Limits& limits() const { return limits_; }

private:
    struct Waiting {
        std::uint64_t id;
        std::string client;
        Check check;
        Done done;
        std::int64_t queuedAt;
    };
    // Where a waiting check stands: smaller comes first.
    struct Rank {
        bool stranger;
        std::size_t position; // among its client's waiting checks
        std::uint64_t lastTurn;
        std::uint64_t id;
        bool operator<(const Rank& other) const;
    };
    struct Finished {
        Done done;
        Outcome outcome;
    };

    void work();
    std::int64_t now() const;
    // Under the lock.
    Rank rankLocked(std::deque<Waiting>::const_iterator waiting) const;
    Rank rankOfNewLocked(const std::string& client) const;
    std::deque<Waiting>::iterator lastWaitingLocked();
    // The next check a free worker may run at `at`, or end().
    std::deque<Waiting>::iterator nextLocked(std::int64_t at);
    // Whether the strangers' rate lets one of theirs start at `at`, and when it will.
    bool strangerTurnLocked(std::int64_t at) const;
    std::int64_t strangerTurnAtLocked() const;
    bool knownLocked(const std::string& client) const;
    std::deque<Waiting>::iterator forgetWaitingLocked(std::deque<Waiting>::iterator waiting);
    void rememberSuccessLocked(const std::string& client);
    void noteTurnLocked(const std::string& client);
    void noteClientLocked(const std::string& client, std::int64_t at);
    // Counts a refusal of one of the client's checks.
    void refusedLocked(const std::string& client);
    // Opens the minute's window at the first event after a report.
    void noteEventLocked(std::int64_t at);
    // Moves the checks that waited `maxWait` to the callbacks the workers deliver.
    void expireLocked(std::int64_t at);
    std::int64_t nextWakeLocked() const;
    void reportIfDueLocked(std::int64_t at);

    const Limits limits_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // Waiting checks in the order they came.
    std::deque<Waiting> waiting_;
    std::unordered_map<std::string, std::size_t> waitingPerClient_;
    int running_ = 0;
    int runningForStrangers_ = 0;
    // The strangers' rate as a virtual schedule: each of their checks moves it on by one interval, and one
    // may start while it is at most `strangerBurst` - 1 intervals ahead of now.
    std::int64_t strangerInterval_ = 0;
    std::int64_t strangerSchedule_ = 0;
    std::uint64_t nextId_ = 1;
    // The turn each client last had (a sequence number); bounded, the oldest turn forgotten first.
    std::uint64_t turns_ = 0;
    std::unordered_map<std::string, std::uint64_t> lastTurn_;
    // Clients where the password succeeded, and when (a sequence number); the oldest forgotten first.
    std::uint64_t successes_ = 0;
    std::unordered_map<std::string, std::uint64_t> succeeded_;
    // The minute's figures.
    std::int64_t windowStart_ = 0;
    bool windowOpen_ = false;
    std::uint64_t checked_ = 0;
    std::uint64_t wrong_ = 0;
    std::uint64_t refused_ = 0;
    std::unordered_set<std::string> clients_;
    bool clientsOverflow_ = false;
    bool stopping_ = false;
    // Callbacks of checks refused after they were queued, for a worker to deliver.
    std::vector<Finished> undelivered_;
    std::vector<std::thread> workers_;
};

} // namespace vantorel
