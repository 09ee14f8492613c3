// The request dispatcher: reads a request's head, decides whether the request
// is meant for this box, runs the handler of its command word and tells the
// server whether and where the handler's reply goes.
//
// Runs on the "protocolServer" thread, one request at a time.
#pragma once

#include "Protocol/protocol_msg.h"
#include "Protocol/protocol_server.h"

// How the server treats a dispatched request: where its reply goes, and
// whether the sender is to be learnt as the controller (the controller's
// command, carrying "ctrl"). Taken from the matched command and the request's
// head, never from the reply text (an alias could carry any words).
struct PROTOCOL_ROUTE_S {
    PROTOCOL_REPLY_E enReply;
    int32_t bController;
};

// Handler of a command with code of its own: the server, the parsed head
// (with the request's parsed tree), the request text and the zero-filled
// reply buffer. Returns the reply length, -1
// (no reply built) or -2 (a callback slot it needs is empty).
using PROTOCOL_HANDLER_FN = int (*)(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead,
                                    const char* pszText, char* pszReply);

// A slot of the callback table that takes or fills one integer.
using PROTOCOL_SET_SLOT = PROTOCOL_CB_SET PROTOCOL_SERVER_CALLBACK_S::*;
using PROTOCOL_GET_SLOT = PROTOCOL_CB_GET PROTOCOL_SERVER_CALLBACK_S::*;

// One row of the command table: the command word, how it is matched, where an
// answer goes, and what serves it. A command with code of its own names its
// handler. The settings and readings of one integer share one handler each
// and name what tells them apart: the slot, the request member (setting) or
// value key (reading), and a text: the log line of a missing member
// (setting) or the name of the reply's body (reading).
struct PROTOCOL_COMMAND_S {
    const char* pszWord;
    int32_t bEquals; // 1: the command text must be the word; 0: it must contain it
    PROTOCOL_REPLY_E enReply;
    PROTOCOL_HANDLER_FN pfnHandler;
    PROTOCOL_SET_SLOT pSetSlot;
    PROTOCOL_GET_SLOT pGetSlot;
    const char* pszKey;
    const char* pszText;
    // 1: the command changes a setting or resets the box, and is refused
    // while a firmware write is under way or the box goes down
    // (core/box_end.h).
    int32_t bChanges;
};

// The 73 command words in match order.
extern const PROTOCOL_COMMAND_S g_astProtocolCommands[73];

// The row a command text matches (the first in table order), or null for a
// command no box knows. Controllers use it to learn whether and where a
// request is answered.
const PROTOCOL_COMMAND_S* Protocol_FindCommand(const char* pszCmd);

// Dispatches one decoded request. Returns the reply length (at least 1) when
// the command is answered and its handler built a reply; 0 when the request is
// ignored (own request, not addressed here, unknown or unanswered command);
// -1 when the head cannot be parsed; -2 when slot 0 is empty; an answered
// handler's negative result. `pstRoute` tells where a reply goes.
int Protocol_server_dispatch(PROTOCOL_SERVER_S* pstServer, const char* pszText, char* pszReply,
                             PROTOCOL_ROUTE_S* pstRoute);
