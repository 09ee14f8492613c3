// The configuration's life cycle (see main_config.h). The store behind it is
// not in this build yet: the record keeps what start-up put into it and
// nothing is saved.
#include "config/main_config.h"

#include "core/main_log.h"

CONFIG_ATTR_S g_stConfigAttr;
int32_t g_bConfigSaveInhibit = 0;

int MAIN_CONFIG_Init(void)
{
    return 0;
}

int MAIN_CONFIG_Recv(CONFIG_ATTR_S* pstConfig)
{
    (void)pstConfig;
    MAIN_Log_NotBuilt();
    return -1;
}

int MAIN_CONFIG_Save(CONFIG_ATTR_S* pstConfig)
{
    (void)pstConfig;
    return -1;
}

int MAIN_CONFIG_Set(CONFIG_ATTR_S* pstConfig)
{
    return MAIN_CONFIG_Save(pstConfig);
}

int MAIN_CONFIG_Update(void)
{
    return 0;
}

int MAIN_CONFIG_Deinit(void)
{
    return 0;
}

int MAIN_CONFIG_Reset(void)
{
    return -1;
}
