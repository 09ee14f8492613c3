// Request handlers of the control protocol. Each reads its members from the
// request, calls one slot of the callback table and prints its reply; which
// replies leave the box is the dispatcher's decision. A new command is one row
// of the command table (protocol_dispatch.cpp): an integer setting or reading
// needs nothing else, a command with code of its own also its handler below.
#pragma once

#include "Protocol/protocol_dispatch.h"

// The device information of slot 1, whose device id every reply carries
// (left empty should the slot be).
inline void protocol_own_device(PROTOCOL_SERVER_S* pstServer, PROTOCOL_DEVICE_INFO_S* pstInfo)
{
    if (pstServer->callbacks.ongetDevice != nullptr)
        pstServer->callbacks.ongetDevice(pstServer->user, pstInfo);
}

// The two handlers of the integer rows: a setting reads the row's member and
// hands it to the row's slot; a reading asks the row's slot and answers the
// value under the row's key in the row's body.
int protocol_set_integer(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                         char* pszReply, const PROTOCOL_COMMAND_S* pstCmd);
int protocol_get_integer(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, char* pszReply,
                         const PROTOCOL_COMMAND_S* pstCmd);

// Commands with code of their own (PROTOCOL_HANDLER_FN).
int config_get_device(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                      char* pszReply);
int config_set_rx_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                         char* pszReply);
int config_set_alias(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                     char* pszReply);
int config_remove_alias(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                        char* pszReply);
