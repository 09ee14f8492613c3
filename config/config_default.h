// The factory configuration: the record of defaults, the default hot-key
// table, the ini dictionary a new file is written from, and the link-local
// address a box derives from its MAC. Three defaults depend on the box: the
// model name on the board type, the alias and the address on the MAC text
// ("aa:bb:cc:dd:ee:ff"); both are given from above, the configuration reads
// no identity of its own. The built-in web login is a build setting.
#pragma once

#include "config/config_attr.h"
#include "config/inifile.h"

// Built-in web login (build settings RX_WEB_USER and RX_WEB_PASSWORD).
extern const char* const g_pszConfigWebUser;
extern const char* const g_pszConfigWebPassword;

int Config_default(CONFIG_ATTR_S* pstAttr, const char* pszMac);
void Config_defaultHotkeys(CONFIG_HOTKEY_ATTR_S* pstBlock);
// A new dictionary owned by the caller, or null when a key could not be added.
INI_DICTIONARY_S* Config_getDefaultDict(const char* pszMac);
// `pszOut` holds 32 bytes.
int getDefaultIp(char* pszOut, const char* pszMac);

// The model name of a board type, or null outside 0..7.
const char* Config_modelName(int32_t enBoardType);
// The board type whose model name is the factory device name: given by the
// start-up (MAIN_CONFIG_Init), which reads it from the board; 8 until then,
// which names no model (the device name then stays empty).
void Config_setBoardType(int32_t enBoardType);
// Config_modelName of that board type.
const char* Config_defaultModel(void);
// "Decoder_" and the fourth to sixth number of the MAC text, into 128 bytes.
void Config_defaultAlias(char* pszOut, size_t size, const char* pszMac);
