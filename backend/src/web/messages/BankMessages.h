#pragma once

#include <string>

namespace vantorel {

class Settings;
class VantorelEngine;
class WsClientRegistry;
struct MessageRequest;

// Switches the processor to another bank ("music", "speech", "temp" or one of their aliases): the bank
// being left keeps the live state, a bank never stored starts as a copy of it, the engine takes the bank's
// parameters and chain (crossfaded while audio runs), the settings name it active, and every client is told
// (the chain order when the bank carries one, then the parameters, the bank state and the preset list).
// Only one switch runs at a time in the process, whoever asked. False, with nothing changed or sent, when
// settings or engine are missing or the name is no bank; `registry` may be null (nothing is sent).
bool switchBank(Settings* settings, VantorelEngine* engine, const std::string& bankName, WsClientRegistry* registry);

// The bank, A/B, master bypass and chain-order messages. None answers with an error: a name that is no
// bank or missing settings end the message silently.
void bypassSet(MessageRequest& request);          // "vantorel.bypass.set"
void bypassRequest(MessageRequest& request);      // "vantorel.bypass.request"
void bankStateRequest(MessageRequest& request);   // "vantorel.bank.state.request", "vantorel.ab.state.request"
void bankSwitch(MessageRequest& request);         // "vantorel.bank.switch", "vantorel.ab.switch"
void bankCopy(MessageRequest& request);           // "vantorel.bank.copy"
void abStore(MessageRequest& request);            // "vantorel.ab.store"
void abTrim(MessageRequest& request);             // "vantorel.ab.trim": recognised, does nothing
void chainOrderRequest(MessageRequest& request);  // "vantorel.chain.order.request"
void chainOrderSet(MessageRequest& request);      // "vantorel.chain.order.set"

} // namespace vantorel
