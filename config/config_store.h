// The configuration store: "/etc/app.ini" held in memory as an ini
// dictionary for the life of the process and converted to and from the
// configuration record; factory reset; the optional accounts "user%d".
//
// Paths are box paths (resolved under the run root). One store mutex is held
// by every operation, so loads, saves, resets and account changes never
// overlap, and a save works from a copy of the record taken under it. A save
// writes a temporary file beside the configuration file, flushes it to disk
// and renames it over the old one: the file is always either the old or the
// new complete text, readable by the owner only (it holds the 802.1X password).
#pragma once

#include "config/config_attr.h"
#include "config/inifile.h"

#include <atomic>
#include <cstdint>

// Loads the file, or writes the factory file when there is none (or it is not
// a regular file of a readable size, which is first kept as "<file>.bad"). -1
// when the write (or keeping the unreadable file) fails: the store then still
// holds the factory dictionary, and the next save tries the file again.
int Config_init(const char* pszPath, const char* pszMac);
int Config_get(CONFIG_ATTR_S* pstOut, const char* pszMac);
// Reads the file as it stands into `pstOut` (keys it lacks take their factory
// values), for a program that shares the run root with the decoder and holds
// no settings of its own: nothing is kept, made or written, also when the
// file is missing or unreadable (then -1 and `pstOut` is left alone). The
// store itself is not touched.
int Config_read(const char* pszPath, const char* pszMac, CONFIG_ATTR_S* pstOut);
int Config_set(const CONFIG_ATTR_S* pstIn);
// Config_set unless `*pbBlock` is 1 once the store is held: a factory reset
// raises the block before it takes the store, so a save that looks in this
// section either wrote before the reset or sees the block and writes nothing
// (CONFIG_SAVE_BLOCKED) - never after it. 0 or -1 as Config_set otherwise.
constexpr int CONFIG_SAVE_BLOCKED = 1;
int Config_setUnlessBlocked(const CONFIG_ATTR_S* pstIn, const std::atomic<int32_t>* pbBlock);
int Config_reset(const char* pszMac);
int Config_deinit(void);
int Config_getUser(CONFIG_USER_S* pstUser, int s32Num);
// Refuses (-1) a name or password that is not a terminated text the file
// layout can carry; a password not in its stored form is stored hashed.
int Config_setUser(const CONFIG_USER_S* pstUser, int s32Num);

// The conversions and the file write behind the operations above. They take
// no lock: callers hold the store mutex or own the dictionary alone.
// Config_fromDict sets *pbMigrated when it hashed a plain web password.
int Config_fromDict(const INI_DICTIONARY_S* d, CONFIG_ATTR_S* pstOut, const char* pszMac, bool* pbMigrated = nullptr);
int Config_toDict(INI_DICTIONARY_S* d, const CONFIG_ATTR_S* pstIn);
int Config_saveIni(const INI_DICTIONARY_S* d, const char* pszPath);
