// Start functions of the service threads of the system services.
#pragma once

int MAIN_SetNetWork_start(void);
int MAIN_SetNetWork_Stop(void);
int MAIN_SetNetWork_Deinit(void);
int MAIN_UpgradeThread_start(void);
int MAIN_Pipe_Start(void);
int MAIN_TcpServer_start(int s32Port);
int MAIN_Misc_Start(void);
int MAIN_StopAll(void);
