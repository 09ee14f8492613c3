// The AES-128-CBC key and initialisation vector shared with the peers that
// read the encrypted head of the UDP snapshot reply: one text of 32 printable
// characters, the 16-character key first, the 16-character IV after it. It is
// a build setting (-DRX_AES_KEY_IV="...") so that an installation can choose
// its own; every box and peer of one installation must use the same text.
#pragma once

#ifndef RX_AES_KEY_IV
#define RX_AES_KEY_IV "VoIPDecodeKey128VoIPDecodeIv0128"
#endif

static_assert(sizeof(RX_AES_KEY_IV) == 33, "RX_AES_KEY_IV holds 16 key and 16 IV characters");
