// The application callback table of the control protocol and the records its
// slots carry.
//
// The server and its handlers know nothing of the decoder's settings: each
// handler reads or changes them through one slot of this table, which the
// start-up fills once (control/app_callbacks.h) and hands to the server. Slot
// order is fixed (76 slots, then the user word, 77 pointer-sized words); every
// callback takes the user word first and returns a negative value for
// failure; an empty slot is null.
//
// After the start every callback runs on the "protocolServer" thread; several
// are also called directly by the front keys, IR remote, RS-232 commands, hot
// keys and web commands on their own threads.
#pragma once

#include <cstdint>

// Device information, slot 1: what "config get device" reports and every
// handler's own device id. Texts hold at most 31 characters.
struct PROTOCOL_DEVICE_INFO_S {
    char deviceid[32];
    char alias[32];
    char chip[32];
    int32_t id;
    char devtype[32];
    char status[32];
    char version[32];
    char model[32];
    uint32_t up[3]; // days, hours, minutes since boot
    int32_t voltage;
    int32_t lcd;
    int32_t led;
    int32_t edid;
    int32_t audioinput;
    char tx[32];
    int32_t scale;
    int32_t videomode;
    int32_t rotate;
    int32_t button;
    int32_t ir;
    int32_t osd;
    int32_t videooutput;
    int32_t videomute;
    int32_t videopause;
    int32_t osp;
    int32_t videolosttimeout;
    int32_t protocol;
    int32_t serialbr;
    int32_t serialbs;
    int32_t serialpa; // the configuration's coding: 0 none, 1 odd, 2 even
    int32_t serialsb;
};

// Encoder parameters, slots 32 and 33; a decoder neither fills nor uses them.
struct PROTOCOL_TX_PARAMS_S {
    int32_t enctype; // 1 "H264", 2 "H265"
    int32_t encres;
    int32_t fps;
    int32_t ratecontrol; // 1 "CBR", 2 "VBR"
    int32_t bitrate;
    int32_t audioinput;
    int32_t audiocodec; // 1 "AAC"
    int32_t audiofreq;
    int32_t audiobitrate;
    char videoresstatus[32];
    char hdcpstatus[32];
};

// Picture and status record, slots 34 and 35.
struct PROTOCOL_RX_PARAMS_S {
    int32_t luma;
    int32_t contrast;
    int32_t hue;
    int32_t saturation;
    int32_t videoformat;
    char videoresstatus[32];
    char hdcpstatus[32];
    int32_t osd;
    int32_t rotate;
    int32_t voltage;
    int32_t lcd;
    int32_t led;
    int32_t button;
    int32_t ir;
};

// User RS-232 settings, slots 44 and 45. Parity in the protocol's coding:
// 0 none, 1 even, 2 odd (the configuration swaps 1 and 2).
struct PROTOCOL_SERIAL_PARAMS_S {
    int32_t baudrate;
    int32_t databits;
    int32_t parity;
    int32_t stopbits;
};

// Network parameters, slots 36 and 37.
struct PROTOCOL_NET_PARAMS_S {
    uint8_t hdcpserver;
    uint8_t bStatic; // 1 static address, 0 DHCP
    char ip[32];
    char mask[32];
    char gateway[32];
    char mac[32];
    int32_t httpport;
};

// A source selection, slots 38 to 43, 46 to 50, 52 to 56 and 58 to 62. `txid`
// is a decimal encoder id, a 12-hex-digit device id, "All_TX" (whatever
// encoder answers) or "000000000000" / "0" (none), at most 31 characters:
// the forms of Protocol/source_id.h.
struct PROTOCOL_SOURCE_S {
    uint8_t flag; // 1 a source is given, 0 none
    char txid[32];
};

// USB hot keys, slots 68 and 69: a count and room for 20 entries, filled from
// the first on; entries past the count stay zero.
constexpr int PROTOCOL_HOTKEY_MAX = 20;
struct PROTOCOL_HOTKEY_S {
    int32_t id;     // 1 to 20
    int32_t key[2]; // modifier code, key character code
    int32_t tid;
    int32_t valid;
    int32_t act;
    int32_t ufr;
};
struct PROTOCOL_HOTKEY_LIST_S {
    int32_t count;
    PROTOCOL_HOTKEY_S hotkeys[PROTOCOL_HOTKEY_MAX];
};

// Records of the video-wall and upgrade slots; their handlers and callbacks
// define them.
struct PROTOCOL_VIDEOWALL_S;
struct PROTOCOL_VIDEOWALL_BEZEL_S;
struct PROTOCOL_IMAGE_PACKET_S;

using PROTOCOL_CB_VOID = int (*)(void* pUser);
using PROTOCOL_CB_SET = int (*)(void* pUser, int32_t s32Value);
using PROTOCOL_CB_GET = int (*)(void* pUser, int32_t* ps32Value);
using PROTOCOL_CB_TEXT = int (*)(void* pUser, const char* pszText);
using PROTOCOL_CB_DATA = int (*)(void* pUser, uint8_t* pu8Data, uint8_t u8Len);
using PROTOCOL_CB_SOURCE = int (*)(void* pUser, PROTOCOL_SOURCE_S* pstSource);

struct PROTOCOL_SERVER_CALLBACK_S {
    int (*ongetDevType)(void* pUser, char* pszType, char* pszDevId, int32_t* ps32RxId); // 0
    int (*ongetDevice)(void* pUser, PROTOCOL_DEVICE_INFO_S* pstInfo);                   // 1
    int (*ongetAlias)(void* pUser, char* pszAlias);                                     // 2
    PROTOCOL_CB_TEXT onsetAlias;                                                        // 3
    PROTOCOL_CB_TEXT onremoveAlias;                                                     // 4
    PROTOCOL_CB_SET onsetHdcpMode;                                                      // 5
    PROTOCOL_CB_SET onsetOsd;                                                           // 6
    PROTOCOL_CB_GET ongetOsd;                                                           // 7
    PROTOCOL_CB_SET onsetId;                                                            // 8
    PROTOCOL_CB_GET ongetId;                                                            // 9
    PROTOCOL_CB_SET onsetScale;                                                         // 10
    PROTOCOL_CB_SET onsetPermission;                                                    // 11
    PROTOCOL_CB_SET onsetRotate;                                                        // 12
    PROTOCOL_CB_GET ongetRotate;                                                        // 13
    PROTOCOL_CB_SET onsetIrVoltage;                                                     // 14
    PROTOCOL_CB_GET ongetIrVoltage;                                                     // 15
    PROTOCOL_CB_SET onsetDisplayMode;                                                   // 16
    PROTOCOL_CB_GET ongetDisplayMode;                                                   // 17
    PROTOCOL_CB_SET onsetVideoLostTime;                                                 // 18
    PROTOCOL_CB_SET onsetPwrledMode;                                                    // 19
    PROTOCOL_CB_GET ongetPwrledMode;                                                    // 20
    PROTOCOL_CB_SET onsetButtonsMode;                                                   // 21
    PROTOCOL_CB_GET ongetButtonsMode;                                                   // 22
    PROTOCOL_CB_SET onsetIrMode;                                                        // 23
    PROTOCOL_CB_GET ongetIrMode;                                                        // 24
    PROTOCOL_CB_SET onsetVideoOutput;                                                   // 25
    PROTOCOL_CB_GET ongetVideoOutput;                                                   // 26
    PROTOCOL_CB_SET onsetVideoMute;                                                     // 27
    PROTOCOL_CB_GET ongetVideoMute;                                                     // 28
    PROTOCOL_CB_SET onsetVideoPause;                                                    // 29
    PROTOCOL_CB_GET ongetVideoPause;                                                    // 30
    PROTOCOL_CB_SET onsetVideoTransportProtocol;                                        // 31
    int (*ongetTxParams)(void* pUser, PROTOCOL_TX_PARAMS_S* pstTx);                     // 32
    int (*onsetTxParams)(void* pUser, PROTOCOL_TX_PARAMS_S* pstTx);                     // 33
    int (*ongetRxParams)(void* pUser, PROTOCOL_RX_PARAMS_S* pstRx);                     // 34
    int (*onsetRxParams)(void* pUser, PROTOCOL_RX_PARAMS_S* pstRx);                     // 35
    int (*ongetNetParams)(void* pUser, PROTOCOL_NET_PARAMS_S* pstNet);                  // 36
    int (*onsetNetParams)(void* pUser, PROTOCOL_NET_PARAMS_S* pstNet);                  // 37
    PROTOCOL_CB_SOURCE ongetMatrix;                                                     // 38
    PROTOCOL_CB_SOURCE onsetMatrix;                                                     // 39
    PROTOCOL_CB_SOURCE onsetMatrixV2;                                                   // 40
    PROTOCOL_CB_SOURCE onsetMatrixV3;                                                   // 41
    PROTOCOL_CB_SOURCE onsetFixMatrix;                                                  // 42
    PROTOCOL_CB_SOURCE onclearMatrix;                                                   // 43
    int (*ongetSerialparams)(void* pUser, PROTOCOL_SERIAL_PARAMS_S* pstSerial);         // 44
    int (*onsetSerialparams)(void* pUser, PROTOCOL_SERIAL_PARAMS_S* pstSerial);         // 45
    PROTOCOL_CB_SOURCE ongetSerialMatrix;                                               // 46
    PROTOCOL_CB_SOURCE onsetSerialMatrix;                                               // 47
    PROTOCOL_CB_SOURCE onsetSerialMatrixV2;                                             // 48
    PROTOCOL_CB_SOURCE onsetFixSerialMatrix;                                            // 49
    PROTOCOL_CB_SOURCE onclearSerialMatrix;                                             // 50
    PROTOCOL_CB_DATA onsetSerialData;                                                   // 51
    PROTOCOL_CB_SOURCE ongetIrMatrix;                                                   // 52
    PROTOCOL_CB_SOURCE onsetIrMatrix;                                                   // 53
    PROTOCOL_CB_SOURCE onsetIrMatrixV2;                                                 // 54
    PROTOCOL_CB_SOURCE onsetFixIrMatrix;                                                // 55
    PROTOCOL_CB_SOURCE onclearIrMatrix;                                                 // 56
    PROTOCOL_CB_DATA onsetIrData;                                                       // 57
    PROTOCOL_CB_SOURCE ongetUsbMatrix;                                                  // 58
    PROTOCOL_CB_SOURCE onsetUsbMatrix;                                                  // 59
    PROTOCOL_CB_SOURCE onsetUsbMatrixV2;                                                // 60
    PROTOCOL_CB_SOURCE onsetFixUsbMatrix;                                               // 61
    PROTOCOL_CB_SOURCE onclearUsbMatrix;                                                // 62
    int (*onsetVideoWall)(void* pUser, PROTOCOL_VIDEOWALL_S* pstWall);                  // 63
    PROTOCOL_CB_VOID onremoveVideoWall;                                                 // 64
    int (*onsetVideoWallBezel)(void* pUser, PROTOCOL_VIDEOWALL_BEZEL_S* pstBezel);      // 65
    PROTOCOL_CB_VOID reserved66;                                                        // 66, always empty
    int (*onImageRecv)(void* pUser, PROTOCOL_IMAGE_PACKET_S* pstPacket);                // 67
    int (*onsetHotkeys)(void* pUser, PROTOCOL_HOTKEY_LIST_S* pstList);                  // 68
    int (*ongetHotkeys)(void* pUser, PROTOCOL_HOTKEY_LIST_S* pstList);                  // 69
    PROTOCOL_CB_TEXT onsetModel;                                                        // 70
    int (*ongetEdid)(void* pUser, uint8_t* pu8Edid);                                    // 71, 256 bytes
    PROTOCOL_CB_VOID reserved72;                                                        // 72, always empty
    PROTOCOL_CB_VOID onshowme;                                                          // 73
    PROTOCOL_CB_VOID onreboot;                                                          // 74
    PROTOCOL_CB_VOID onreset;                                                           // 75
    void* user;
};
static_assert(sizeof(PROTOCOL_SERVER_CALLBACK_S) == 77 * sizeof(void*), "76 slots and the user word");
