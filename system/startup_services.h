// Routines around an upgrade and at every start: the update marker, the boot
// picture kept across a firmware write and the system password file.
#pragma once

int MAIN_Update_Mark(int bMark);
int MAIN_Update_Check(void);
int MAIN_Save_bootlogo(void);
int MAIN_Recover_bootlogo(int s32Arg);
int MAIN_Init_SysPassword(void);
