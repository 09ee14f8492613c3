// The configuration's life cycle in the running system: loaded at start-up,
// changed in memory by any thread, written to "/etc/app.ini" two seconds after
// the last change, and reset to the factory defaults.
#pragma once

#include "config/config_attr.h"

#include <cstdint>

// While 1 the delayed save writes nothing (a factory reset is under way).
extern int32_t g_bConfigSaveInhibit;

int MAIN_CONFIG_Init(void);
int MAIN_CONFIG_Recv(CONFIG_ATTR_S* pstConfig);
int MAIN_CONFIG_Save(CONFIG_ATTR_S* pstConfig);
int MAIN_CONFIG_Set(CONFIG_ATTR_S* pstConfig);
int MAIN_CONFIG_Update(void);
int MAIN_CONFIG_Deinit(void);
int MAIN_CONFIG_Reset(void);
