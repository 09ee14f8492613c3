// The configuration record: every persistent setting of the decoder, one field
// per key of "/etc/app.ini". Writers change fields in place and then call
// MAIN_CONFIG_Update.
//
// Threads and the configuration lock. Every thread of the system may read or
// write the record, so one named mutex, g_ConfigMutex, guards all of it:
// - a writer holds it while it changes fields (a text is cleared and copied
//   under one hold) and calls MAIN_CONFIG_Update after releasing it;
// - a reader on any thread holds it while it takes the fields it needs, and
//   works on its copies afterwards;
// - the delayed save copies the whole record under it and writes the file from
//   the copy, so a save never catches a text between its clear and its copy
//   and a writer never waits for the disk.
// Only the start-up sequence, before the first service thread exists, fills
// the record without it. The lock is held for field accesses only: nothing is
// called under it that takes another lock or blocks (a log line is allowed:
// the log's mutex never waits for this one). A field that another named mutex
// also guards (the video-matrix and video-wall selection under g_MatrixMutex)
// is written holding both, in the order of core/lock_order.h (that mutex
// first).
// Rejected: atomics per field (texts cannot be atomic and the record is copied
// whole), and saving under the lock (every writer would wait for the disk).
#pragma once

#include "core/lock_order.h"

#include <cstdint>

constexpr int CONFIG_HOTKEY_MAX = 20;

struct CONFIG_DEV_ATTR_S {
    char devicename[128];
    char deviceid[32];
    char alias[128];
    char backimage[128];
};

struct CONFIG_OUT_ATTR_S {
    int32_t luma;
    int32_t contrast;
    int32_t hue;
    int32_t saturation;
    uint32_t u32Videoformat;
};

struct CONFIG_MATRIX_SRC_S {
    int32_t valid;
    char id[32];
};

struct MAIN_VIDEOWALL_S {
    int32_t valid;
    int32_t width;
    int32_t height;
    int32_t horcut;
    int32_t vercut;
    int32_t row;
    int32_t column;
    int32_t x;
    int32_t y;
    char id[32];
    int32_t viewwidth;
    int32_t outerwidth;
    int32_t viewheight;
    int32_t outerheight;
};

struct CONFIG_NET_ATTR_S {
    int32_t enDHCP;
    char ip[32];
    char submask[32];
    char gateway[32];
    int32_t httpport;
};

struct CONFIG_SERIAL_ATTR_S {
    int32_t baudrate;
    int32_t databits;
    int32_t parity;
    int32_t stopbits;
};

struct CONFIG_MANUAL_ATTR_S {
    int32_t s32ID_TX;
    int32_t s32ID_RX;
    int32_t permission;
    int32_t osdmode;
    int32_t rotatemode;
    int32_t irvoltage;
    int32_t lcdmode;
    int32_t ledmode;
    int32_t button;
    int32_t ir;
    int32_t bVideoOutput;
    int32_t bVideoMute;
    int32_t bVideoPause;
};

struct CONFIG_HOTKEY_S {
    int32_t id;
    uint8_t key[2];  // HID modifier bits, HID key usage
    int32_t tid;
    int32_t valid;
    int32_t bFired;  // run-time latch of the hot-key matcher, never stored
    uint32_t act;
    uint32_t ufr;
};

struct CONFIG_HOTKEY_ATTR_S {
    int32_t curindex;
    int32_t count;
    CONFIG_HOTKEY_S astHotkeys[CONFIG_HOTKEY_MAX];
};

struct CONFIG_MISC_ATTR_S {
    int32_t web;
    int32_t https;
    int32_t ssh;
    int32_t telnet;
    int32_t dot1x;
    int32_t ports;
    int32_t telnetport;
    char dot1xuser[64];
    char dot1xpwd[64];
    char webuser[64];
    char webpsw[64];
    int32_t s32TransportType;
    int32_t hdcpmode;
    int32_t videofixsource;
    int32_t irfixsource;
    int32_t usbfixsource;
    int32_t serialfixsource;
    int32_t signaltimeout;
    int32_t filedebug;
};

struct CONFIG_ATTR_S {
    CONFIG_DEV_ATTR_S stDevAttr;
    CONFIG_OUT_ATTR_S stOutAttr;
    CONFIG_MATRIX_SRC_S stVideoMatrix;
    MAIN_VIDEOWALL_S stVideoWall;
    int32_t hdcpserver;
    CONFIG_NET_ATTR_S stNetAttr;
    CONFIG_SERIAL_ATTR_S stSerialAttr;
    CONFIG_MATRIX_SRC_S stSerialMatrix;
    CONFIG_MATRIX_SRC_S stIrMatrix;
    CONFIG_MATRIX_SRC_S stUsbMatrix;
    CONFIG_MANUAL_ATTR_S stManual;
    CONFIG_HOTKEY_ATTR_S stHotkeyAttr;
    CONFIG_MISC_ATTR_S stMisc;
};

// One account of the optional sections "user%d"; `passwd` holds the stored
// form of the password (config_password.h), never the password.
struct CONFIG_USER_S {
    char username[32];
    char passwd[32];
};

extern CONFIG_ATTR_S g_stConfigAttr;
extern MAIN_RankedMutex g_ConfigMutex;
