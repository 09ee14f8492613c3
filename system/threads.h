// Start functions of the service threads of the system services (the
// "Upgrade" thread and the stop-all step before a firmware write: upgrade.h;
// "MainMiscTrd": housekeeping.h; the upgrade TCP server: upgrade_server.h).
#pragma once

int MAIN_SetNetWork_start(void);
int MAIN_SetNetWork_Stop(void);
int MAIN_SetNetWork_Deinit(void);
