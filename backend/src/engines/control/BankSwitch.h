#pragma once

#include "engines/host/VantorelEngine.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace vantorel {

// A requester polls its hand-off word this many times before it withdraws an unclaimed request, and this
// many more once the audio thread has claimed it (1 ms each: 0.5 s and 2 s).
inline constexpr int kFrameSyncPollsBeforeWithdrawal = 500;
inline constexpr int kFrameSyncPollsAfterClaim = 2000;

// Waits for the audio thread to serve a hand-off whose word the caller has just set to Requested,
// calling `pause` between two polls. True when the audio thread took it: the word is back to Idle when
// it finished, and stays as it is (after an error line) when it did not finish within the second wait.
// False when the request was withdrawn unclaimed (the word is Idle again).
bool waitFrameSync(std::atomic<FrameSyncState>& word, const std::function<void()>& pause);

// Switches to a bank: its preset text is merged over the engine's defaults (stages and keys the bank does
// not name go back to their defaults) and applied with the bank's chain (ignored when empty). While audio
// runs the audio thread applies it at a block boundary and crossfades into it; otherwise, or when the
// audio thread does not take the request, it is applied on this thread. Text that is no JSON object is
// logged and changes nothing. Bank switches are serialised; the parameter and chain locks are held
// throughout, so no setter or chain change runs between the old and the new settings.
void switchBankPreset(VantorelEngine& engine, const std::string& presetText, const std::vector<std::string>& chain);

} // namespace vantorel
