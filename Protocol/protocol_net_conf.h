// One protocol block of the network record: where the control-protocol server
// or client runs and, once it does, its object.
#pragma once

#include <cstdint>

struct PROTOCOL_NET_CONF_S {
    int32_t bInit;
    intptr_t handle;  // -1 until the server or client object is stored here
    int32_t port;
    char eth[32];
    char group[32];
};
