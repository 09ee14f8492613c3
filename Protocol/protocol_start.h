// Start-up of the control-protocol server and client.
#pragma once

#include "Protocol/protocol_net_conf.h"

int MAIN_Devsearchserver_Start(PROTOCOL_NET_CONF_S* pstConf);
int MAIN_Protocolclient_Init(PROTOCOL_NET_CONF_S* pstConf);
