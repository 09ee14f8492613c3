// The application callback table as the start-up hands it to the server.
// Every slot a command uses is filled; the two reserved slots stay empty.
#include "control/app_callbacks.h"

#include "peripheral/mcu.h"
#include "peripheral/watchdog.h"

// Builds the whole table in a local and copies it into the caller's with one assignment, so none
// of the caller's earlier contents survive. pstTable is written without a check and must not be
// null.
void MAIN_Protocolserver_Callbacks(PROTOCOL_SERVER_CALLBACK_S* pstTable)
{
    // Value-initialising t leaves every slot that is not assigned below null, including the two
    // reserved slots and the user word. Without it they would hold indeterminate pointers rather
    // than stale ones.
    PROTOCOL_SERVER_CALLBACK_S t{};
    // Getters of the device's type and identity come first, then the alias. The alias's remove
    // slot takes a text that the callback does not use.
    t.ongetDevType = Main_Protocolserver_ongetDevType;
    t.ongetDevice = Main_Protocolserver_ongetDevice;
    t.ongetAlias = Main_Protocolserver_ongetAlias;
    t.onsetAlias = Main_Protocolserver_onsetAlias;
    t.onremoveAlias = Main_Protocolserver_onremoveAlias;
    // HDCP mode, scale, permission and video-lost time get set slots only; no getter is assigned
    // for them here.
    t.onsetHdcpMode = Main_Protocolserver_onsetHdcpMode;
    t.onsetOsd = Main_Protocolserver_onsetOsd;
    t.ongetOsd = Main_Protocolserver_ongetOsd;
    t.onsetId = Main_Protocolserver_onsetId;
    t.ongetId = Main_Protocolserver_ongetId;
    t.onsetScale = Main_Protocolserver_onsetScale;
    t.onsetPermission = Main_Protocolserver_onsetPermission;
    t.onsetRotate = Main_Protocolserver_onsetRotate;
    t.ongetRotate = Main_Protocolserver_ongetRotate;
    t.onsetIrVoltage = Main_Protocolserver_onsetIrVoltage;
    t.ongetIrVoltage = Main_Protocolserver_ongetIrVoltage;
    t.onsetDisplayMode = Main_Protocolserver_onsetDisplayMode;
    t.ongetDisplayMode = Main_Protocolserver_ongetDisplayMode;
    t.onsetVideoLostTime = Main_Protocolserver_onsetVideoLostTime;
    t.onsetPwrledMode = Main_Protocolserver_onsetPwrledMode;
    t.ongetPwrledMode = Main_Protocolserver_ongetPwrledMode;
    t.onsetButtonsMode = Main_Protocolserver_onsetButtonsMode;
    t.ongetButtonsMode = Main_Protocolserver_ongetButtonsMode;
    t.onsetIrMode = Main_Protocolserver_onsetIrMode;
    t.ongetIrMode = Main_Protocolserver_ongetIrMode;
    t.onsetVideoOutput = Main_Protocolserver_onsetVideoOutput;
    t.ongetVideoOutput = Main_Protocolserver_ongetVideoOutput;
    t.onsetVideoMute = Main_Protocolserver_onsetVideoMute;
    t.ongetVideoMute = Main_Protocolserver_ongetVideoMute;
    t.onsetVideoPause = Main_Protocolserver_onsetVideoPause;
    t.ongetVideoPause = Main_Protocolserver_ongetVideoPause;
    // The transport protocol is set-only as well.
    t.onsetVideoTransportProtocol = Main_Protocolserver_onsetVideoTransportProtocol;
    // The Tx, Rx and network parameters are passed as whole records in both directions.
    t.ongetTxParams = Main_Protocolserver_ongetTxParams;
    t.onsetTxParams = Main_Protocolserver_onsetTxParams;
    t.ongetRxParams = Main_Protocolserver_ongetRxParams;
    t.onsetRxParams = Main_Protocolserver_onsetRxParams;
    t.ongetNetParams = Main_Protocolserver_ongetNetParams;
    t.onsetNetParams = Main_Protocolserver_onsetNetParams;
    // The video, serial, IR and USB sources each get a getter, a set slot with later variants, a
    // fix slot and a clear slot, all taking a PROTOCOL_SOURCE_S. Only the video matrix has a third
    // set variant.
    t.ongetMatrix = Main_Protocolserver_ongetMatrix;
    t.onsetMatrix = Main_Protocolserver_onsetMatrix;
    t.onsetMatrixV2 = Main_Protocolserver_onsetMatrixV2;
    t.onsetMatrixV3 = Main_Protocolserver_onsetMatrixV3;
    t.onsetFixMatrix = Main_Protocolserver_onsetFixMatrix;
    t.onclearMatrix = Main_Protocolserver_onclearMatrix;
    t.ongetSerialparams = Main_Protocolserver_ongetSerialparams;
    t.onsetSerialparams = Main_Protocolserver_onsetSerialparams;
    t.ongetSerialMatrix = Main_Protocolserver_ongetSerialMatrix;
    t.onsetSerialMatrix = Main_Protocolserver_onsetSerialMatrix;
    t.onsetSerialMatrixV2 = Main_Protocolserver_onsetSerialMatrixV2;
    t.onsetFixSerialMatrix = Main_Protocolserver_onsetFixSerialMatrix;
    t.onclearSerialMatrix = Main_Protocolserver_onclearSerialMatrix;
    t.ongetIrMatrix = Main_Protocolserver_ongetIrMatrix;
    t.onsetIrMatrix = Main_Protocolserver_onsetIrMatrix;
    t.onsetIrMatrixV2 = Main_Protocolserver_onsetIrMatrixV2;
    t.onsetFixIrMatrix = Main_Protocolserver_onsetFixIrMatrix;
    t.onclearIrMatrix = Main_Protocolserver_onclearIrMatrix;
    // Byte payloads rather than settings. The serial data callback answers 0 even when the UART
    // send fails, and only logs the failure.
    t.onsetSerialData = Main_Protocolserver_onsetSerialData;
    t.onsetIrData = Main_Protocolserver_onsetIrData;
    t.ongetUsbMatrix = Main_Protocolserver_ongetUsbMatrix;
    t.onsetUsbMatrix = Main_Protocolserver_onsetUsbMatrix;
    t.onsetUsbMatrixV2 = Main_Protocolserver_onsetUsbMatrixV2;
    t.onsetFixUsbMatrix = Main_Protocolserver_onsetFixUsbMatrix;
    t.onclearUsbMatrix = Main_Protocolserver_onclearUsbMatrix;
    t.onsetVideoWall = Main_Protocolserver_onsetVideoWall;
    t.onremoveVideoWall = Main_Protocolserver_onremoveVideoWall;
    t.onsetVideoWallBezel = Main_Protocolserver_onsetVideoWallBezel;
    t.onsetHotkeys = Main_Protocolserver_onsetHotkeys;
    t.ongetHotkeys = Main_Protocolserver_ongetHotkeys;
    // Upload packets. The callback answers -1 when the receiver refuses a packet, and pulses the
    // reset line after an accepted last one.
    t.onImageRecv = Main_Protocolserver_onImageRecv;
    t.onsetModel = Main_Protocolserver_onsetModel;
    t.ongetEdid = Main_Protocolserver_ongetEdid;
    // Show-me, reboot and factory reset come last. Reset takes the same path as the front key's
    // long press.
    t.onshowme = Main_Protocolserver_onshowme;
    t.onreboot = Main_Protocolserver_onreboot;
    t.onreset = Main_Protocolserver_onreset;
    *pstTable = t;
}
