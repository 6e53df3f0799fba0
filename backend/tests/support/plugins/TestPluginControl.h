/* The control of the test plug-in (TestPlugin.cpp): what the tests set before loading it and the record
 * they read afterwards. Reached by name through the same library the host opened, so both see one copy of
 * the plug-in's state. Plain C types: the functions are looked up with dlsym. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The calls into the plug-in that a fault can be placed in. */
enum VtpCall {
    VTP_CALL_ENTRY = 0,
    VTP_CALL_DISPATCHER = 1,
    VTP_CALL_PROCESS = 2,
    VTP_CALL_GET_PARAMETER = 3,
    VTP_CALL_SET_PARAMETER = 4,
    VTP_CALL_COUNT = 5
};

/* What the plug-in does wrong in that call. */
enum VtpFault {
    VTP_FAULT_NONE = 0,
    VTP_FAULT_SEGV = 1,           /* writes to an unmapped address */
    VTP_FAULT_BUS = 2,            /* reads a mapped page beyond the end of its file */
    VTP_FAULT_FPE = 3,            /* integer division by zero */
    VTP_FAULT_ILL = 4,            /* an illegal instruction */
    VTP_FAULT_STACK_OVERFLOW = 5, /* recurses without end */
    VTP_FAULT_EXCEPTION = 6,      /* lets a C++ exception out */
    VTP_FAULT_SEGV_HOLDING_LOCK = 7, /* processReplacing only: takes the plug-in's own lock and faults while
                                       holding it, once (the fault then goes back to none); every later
                                       block waits for that lock (at most 10 s, then hold timed out) */
    VTP_FAULT_NAN_OUTPUT = 8,       /* processReplacing only: returns normally with one NaN in the middle of
                                       its first output, once (the fault then goes back to none) */
    VTP_FAULT_DEADLOCK = 9, /* processReplacing only: takes its own lock a second time while holding it, as a
                               badly written plug-in does: the block never returns */
    VTP_FAULT_BLOW_UP = 10, /* processReplacing only: an unstable filter: each block's output is 30 dB louder
                               than the one before (+30 dB in the first block, +60 dB in the second...), for
                               good, until it is no longer finite (the first -12 dBFS block comes out at
                               +18 dBFS, the second at +48, the third at +78) */
    VTP_FAULT_HUGE_SAMPLE = 11, /* processReplacing only: returns normally with one sample of 1e30 in the middle
                                   of its first output, once (the fault then goes back to none) */
    VTP_FAULT_LOUD_SAMPLE = 12 /* processReplacing only: returns normally with one sample of +30 dBFS (31.62) in
                                  the middle of its first output, once: loud, but no fault of the slot */
};

/* One dispatcher call as the plug-in received it. */
struct VtpDispatch {
    int32_t opcode;
    int32_t index;
    intptr_t value;
    float opt;
    int32_t hadPtr;
    int32_t ptrZeroed; /* a text request's 64-byte buffer held only zero bytes when it arrived */
};

/* One call in the order the plug-in received them: the dispatcher (with its opcode) or getParameter
 * (opcode -1). Processing and setParameter are not recorded: they must stay free of locks and allocation. */
struct VtpCallRecord {
    int32_t call; /* VTP_CALL_DISPATCHER or VTP_CALL_GET_PARAMETER */
    int32_t opcode;
    int32_t index;
};

/* One question the plug-in asked the host and the answer. Phase 0: during the entry point; phase 1: when
 * switched on (effMainsChanged with value 1). */
struct VtpHostAnswer {
    int32_t phase;
    int32_t opcode;
    int32_t nullPtr; /* asked with no buffer */
    intptr_t answer;
    char text[64];   /* what the host wrote into the buffer */
};

typedef void (*VtpReset)(void);
typedef void (*VtpSetInt)(int32_t);
typedef void (*VtpSetLong)(int64_t);
typedef void (*VtpSetIo)(int32_t inputs, int32_t outputs);
typedef void (*VtpSetText)(const char*);
typedef void (*VtpSetFault)(int32_t call, int32_t fault, int32_t opcode);
typedef int32_t (*VtpGetInt)(void);
typedef int64_t (*VtpGetLong)(void);
typedef float (*VtpGetParameter)(int32_t index);
typedef int32_t (*VtpGetDispatch)(int32_t index, struct VtpDispatch* out);
typedef int32_t (*VtpGetHostAnswer)(int32_t index, struct VtpHostAnswer* out);
typedef const char* (*VtpGetText)(void);
typedef int32_t (*VtpGetCall)(int32_t index, struct VtpCallRecord* out);
typedef void (*VtpSetParamText)(int32_t opcode, int32_t index, const char* bytes, int32_t length);
typedef void (*VtpSetFloat)(float);

/* Control functions, by name:
 *   vtp_reset                        forget the record, back to the defaults below (effects given out
 *                                    stay allocated)
 *   vtp_forget_record                forget the record only
 *   vtp_set_magic(int32)             the magic the effect carries (default the right one)
 *   vtp_set_entry_returns_null(int)  the entry point returns none
 *   vtp_set_io(inputs, outputs)      default 2 / 2
 *   vtp_set_params(int32)            default 1 (parameter 0 is the gain, default 1.0; every parameter
 *                                    keeps whatever value setParameter gives it, not-a-number included)
 *   vtp_set_param_text(opcode, index, bytes, length)   what effGetParamName, effGetParamLabel or
 *                                    effGetParamDisplay (opcode 8, 6, 7) writes for that parameter:
 *                                    exactly `length` bytes (0..64), no zero added; at most 32 texts. By
 *                                    default a name is "Gain <index>" and a label or display writes nothing
 *   vtp_set_programs(int32)          default 0
 *   vtp_set_latency(int32)           default 0
 *   vtp_set_name(text), vtp_set_vendor(text)   defaults "Test Gain", "Vantorel Tests"
 *   vtp_set_fault(call, fault, opcode)         opcode: the dispatcher opcode that faults, -1 any
 *   vtp_set_fault_after_blocks(n)    a processReplacing fault waits for the block after the first n
 *                                    entered (default 0; the test build "fault_once_locked" starts with
 *                                    VTP_FAULT_SEGV_HOLDING_LOCK after 200 blocks, "hang_in_block_200"
 *                                    with VTP_FAULT_DEADLOCK after 199, "blow_up_from_block_200" with
 *                                    VTP_FAULT_BLOW_UP after 199, "huge_sample_in_block_200" with
 *                                    VTP_FAULT_HUGE_SAMPLE after 199 and "loud_sample_in_block_200" with
 *                                    VTP_FAULT_LOUD_SAMPLE after 199)
 *   vtp_set_steady_tone(peak)        above 0: every output is a steady 1 kHz sine of this peak, whatever
 *                                    comes in, as from a plug-in that is merely loud (3.981 is +12 dBFS);
 *                                    0 (the default): the gained input (the test build
 *                                    "steady_plus_12_dbfs" starts with 3.981)
 *   vtp_hold_blocks(int)             processReplacing waits (at most 10 s) while this is set
 *   vtp_blocks_inside()              how many processReplacing calls wait right now
 *   vtp_hold_entry(int)              the entry point waits (at most 10 s) while this is set
 *   vtp_entries_inside()             how many entry-point calls wait right now
 *   vtp_hold_timed_out()             1 when a held block or entry gave up waiting
 *   vtp_process_calls()              processReplacing calls that ran to their end
 *   vtp_process_entries()            processReplacing calls entered (faulting ones too)
 *   vtp_parameter(index)             a parameter's stored value
 *   vtp_dispatch_count(), vtp_dispatch_get(i, out)
 *   vtp_host_answer_count(), vtp_host_answer_get(i, out)
 *   vtp_call_count(), vtp_call_get(i, out)
 *   vtp_entry_name()                 the export entered last ("VSTPluginMain" or "main"; "" none)
 *   vtp_closed_effect_intact()       1 when the effect closed last still holds the pattern the plug-in
 *                                    filled it with at effClose (giving it up), 0 when something wrote
 *                                    into it since, -1 when none was closed
 *   vtp_program()                    the program effSetProgram chose last
 */

#ifdef __cplusplus
}
#endif
