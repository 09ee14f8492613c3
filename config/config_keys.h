// The 75 keys of "/etc/app.ini" and the field of the configuration record
// behind each, in file order, with the text forms of their values. Shared by
// the factory defaults and the store; constant data and pure functions only.
#pragma once

#include "config/config_attr.h"

#include <cstddef>
#include <cstdint>

enum CONFIG_KEY_FORM_E {
    CONFIG_KEY_NUMBER,  // 32-bit number, written "%d"
    CONFIG_KEY_TEXT,    // text field of `size` bytes
    CONFIG_KEY_HOTKEYS, // the hot-key table as a hot-key text
};

// Defaults that depend on the box or on a build setting.
enum CONFIG_KEY_DEFAULT_E {
    CONFIG_DEF_FIXED, // defNumber / defText
    CONFIG_DEF_MODEL, // model name of the board type
    CONFIG_DEF_ALIAS, // "Decoder_" and the last three MAC bytes
    CONFIG_DEF_IP,    // link-local address made from the MAC
    CONFIG_DEF_WEBUSER,
    CONFIG_DEF_WEBPSW, // stored form of the built-in password
    CONFIG_DEF_HOTKEYS,
};

struct CONFIG_KEY_S {
    const char* name;  // "section:key"
    const char* label; // how the default dictionary names the key when adding it fails
    CONFIG_KEY_FORM_E form;
    size_t offset; // of the field in CONFIG_ATTR_S
    size_t size;   // of a text field
    CONFIG_KEY_DEFAULT_E def;
    int32_t defNumber;
    const char* defText;
};

constexpr int CONFIG_KEY_COUNT = 75;
extern const CONFIG_KEY_S g_astConfigKeys[CONFIG_KEY_COUNT];

// The nine sections in the order of a factory file.
constexpr int CONFIG_SECTION_COUNT = 9;
extern const char* const g_apszConfigSections[CONFIG_SECTION_COUNT];

// Section part of a key name ("netattr" of "netattr:ip") into `out`.
void Config_keySection(const CONFIG_KEY_S* pstKey, char* out, size_t size);

// The hot-key keys report their failures on standard output, the others in the log.
bool Config_keyIsHotkey(const CONFIG_KEY_S* pstKey);

int32_t* Config_keyNumber(CONFIG_ATTR_S* pstAttr, const CONFIG_KEY_S* pstKey);
char* Config_keyText(CONFIG_ATTR_S* pstAttr, const CONFIG_KEY_S* pstKey);

// The value text of a key from the record: numbers with "%d" (or "%u" when
// `bUnsigned`), texts unchanged, the hot-key table as a hot-key text.
void Config_keyValue(const CONFIG_ATTR_S* pstAttr, const CONFIG_KEY_S* pstKey, bool bUnsigned, char* out,
                     size_t size);

// Longest hot-key text: the longest value the ini reader reads back.
constexpr int CONFIG_HOTKEYS_TEXT_MAX = 512;
// Longest hot-key item, without its closing ";".
constexpr int CONFIG_HOTKEY_ITEM_MAX = 127;

// The first `count` entries as items "id,valid,tid,key0,key1,act,ufr;" (count
// taken as 0..20). Items that would take the text beyond
// CONFIG_HOTKEYS_TEXT_MAX characters are left out and logged.
void Config_hotkeysText(const CONFIG_HOTKEY_ATTR_S* pstBlock, char* out, size_t size);

// Applies the items of a hot-key text to `pstBlock`: every item closed by ";"
// whose id is 1..20 replaces entry id - 1. An item that is not seven clean
// numbers keeps what could be read but is disabled (valid 0); items longer
// than CONFIG_HOTKEY_ITEM_MAX and text after the last ";" are ignored.
void Config_hotkeysParse(CONFIG_HOTKEY_ATTR_S* pstBlock, const char* text);

// A hot-key count taken into 0..20.
int Config_hotkeysCount(int32_t count);
