// Start-up of the control-protocol server and client: the glue between the
// protocol (Protocol/) and the application, which fills the server's callback
// table with the application's callbacks; it therefore sits above both.
#pragma once

#include "Protocol/protocol_net_conf.h"

// Starts the server of the block once (0 at once when it runs already).
int MAIN_Devsearchserver_Start(PROTOCOL_NET_CONF_S* pstConf);
// Creates, fills, attaches and starts the server; 0 or -1. A failed start
// leaves nothing behind and the block uninitialised.
int MAIN_Protocolserver_start(PROTOCOL_NET_CONF_S* pstConf);
// Stops, detaches and frees the block's server; 0 or -1.
int MAIN_Protocolserver_stop(PROTOCOL_NET_CONF_S* pstConf);
// Creates the control-protocol client into its block (bInit 1, the object as
// handle); 0, or -1 (logged) with the block left uninitialised.
int MAIN_Protocolclient_Init(PROTOCOL_NET_CONF_S* pstConf);
// Releases the block's client; 0.
int MAIN_Protocolclient_DeInit(PROTOCOL_NET_CONF_S* pstConf);
