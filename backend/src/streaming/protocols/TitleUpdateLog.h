#pragma once

#include "streaming/StreamFailure.h"
#include "streaming/protocols/ProtocolText.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vantorel {

// The line a title-update result asks to be written.
struct TitleLogLine {
    std::uint32_t level = 0; // 0 nothing to write, 1 information, 2 warning
    std::string text;        // empty for level 0
};

// Folds the results of one stream's title updates into a few log lines. A server that refuses every
// title would otherwise write a warning at each title change, all day: an identical refusal is written
// once an hour with the count of those left out, a new refusal text at once, the first acceptance under
// a server label once, and the return to acceptance once with the number of refusals before it. An
// answer that came after the title budget says so (", answered after N s") as a warning; acceptances
// that keep coming late write that warning once an hour with the count of those left out.
// One per stream connection, shared with every client of that stream and every title-update thread,
// so the folding carries over reconnects. Safe to use from any thread.
class TitleUpdateLog {
public:
    static constexpr std::int64_t kFailureRepeatNs = 3'600'000'000'000; // an hour

    // Results of updates whatever settings they began under.
    static constexpr std::uint64_t kAnySettings = ~std::uint64_t{0};

    // The line for one result at `nowNs` (monotonic nanoseconds) from the server named by `serverLabel`;
    // a label other than the last starts the folding afresh. The result becomes the outcome only when the
    // update began under the settings in force (`settings`, as settings() said then).
    TitleLogLine report(std::int64_t nowNs, const std::string& serverLabel, const AdminAnswer& answer,
                        std::uint64_t settings = kAnySettings);

    // The settings the titles went out under changed (another server, mount, codec...): the outcome they
    // left is cleared, and updates begun before the change, still running, leave their lines but no
    // outcome.
    void settingsChanged();
    // Which settings are in force, for an update that begins now.
    std::uint64_t settings() const;

    // What became of the last title update, as a kind the browser words: empty when the server took it
    // in time; "title_answered_late" {seconds}, "title_refused" {answer}, "title_no_answer" (closed, or
    // silent for the whole wait) or "title_failed" {detail: the network's words} otherwise.
    StreamFailure outcome() const;

    // Writes the line for one result on "vantorel.stream.<streamId>", information or warning. Without a
    // log every failure is written and no success is.
    static void log(const std::shared_ptr<TitleUpdateLog>& titleLog, std::int32_t streamId,
                    const std::string& serverLabel, const AdminAnswer& answer, std::uint64_t settings = kAnySettings);

private:
    mutable std::mutex mutex_;
    StreamFailure outcome_;
    std::uint64_t settings_ = 0;
    std::string serverLabel_;
    bool acceptanceLogged_ = false;
    std::string lastFailure_;
    std::int64_t lastLineTimeNs_ = 0;
    std::uint32_t suppressed_ = 0;
    std::uint32_t refusals_ = 0;
    // Acceptances answered after the budget: a line for the first, then one an hour with the count.
    bool lateLogged_ = false;
    std::int64_t lateLineTimeNs_ = 0;
    std::uint32_t lateSuppressed_ = 0;
};

} // namespace vantorel
