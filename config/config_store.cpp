// The configuration store (see config_store.h).
//
// State: the loaded dictionary and the path of its file, both owned here and
// guarded by one mutex. Callers: start-up (init, get) on the main thread, the
// delayed save on a timer thread, the factory-reset paths and the account
// functions on whichever thread runs them. The mutex makes their calling order
// irrelevant: a reset cannot free the dictionary while a save walks it, and
// two saves cannot write the file at the same time.
//
// The delayed save hands Config_set a copy of the record taken under the
// configuration lock (config_attr.h); the store copies it once more and ends
// every text within its field, so no caller's record is read while the file
// is written.
//
// A first start that cannot write the factory file (full disk, read-only
// folder) keeps the factory dictionary in memory: the box runs with its
// defaults and the next save tries the file again. A file that is there but
// cannot be read is moved aside to "app.ini.bad" first; where even that
// fails, the file stays untouched and the box runs on the factory dictionary
// alone, as above.
#include "config/config_store.h"

#include "config/config_default.h"
#include "config/config_keys.h"
#include "config/config_password.h"
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_root.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

MAIN_RankedMutex s_storeMutex{MAIN_LockRank::CONFIG_STORE, "s_storeMutex"};
INI_DICT_PTR g_dictConfig;
std::string g_pszConfigPath; // empty until Config_init succeeds

void deinit_locked()
{
    g_dictConfig.reset();
    g_pszConfigPath.clear();
}

// The checks a record operation starts with (store mutex held).
bool ready_for(const CONFIG_ATTR_S* record)
{
    s_storeMutex.AssertHeld();
    if (record == nullptr) {
        MAIN_Log_Printf("[%s]: param err!\n");
        return false;
    }
    if (!g_dictConfig) {
        MAIN_Log_Printf("[%s]: config not init!\n");
        return false;
    }
    return true;
}

void report(const CONFIG_KEY_S& key, const char* what)
{
    if (Config_keyIsHotkey(&key)) {
        printf("%s %s failed\n", what, key.name);
        fflush(stdout);
    } else {
        MAIN_Log_Printf("[%s]: %s %s failed\n", what, key.name);
    }
}

// Every text field of a record copied while others write it ends within its field.
void terminate_texts(CONFIG_ATTR_S* attr)
{
    for (const CONFIG_KEY_S& key : g_astConfigKeys) {
        if (key.form == CONFIG_KEY_TEXT)
            Config_keyText(attr, &key)[key.size - 1] = '\0';
    }
}

void text_default(const CONFIG_KEY_S& key, CONFIG_ATTR_S* out, const char* mac)
{
    char* field = Config_keyText(out, &key);
    switch (key.def) {
    case CONFIG_DEF_MODEL:
        if (const char* model = Config_defaultModel())
            MAIN_StrCopy(field, key.size, model);
        break;
    case CONFIG_DEF_ALIAS:
        Config_defaultAlias(field, key.size, mac);
        break;
    case CONFIG_DEF_IP:
        getDefaultIp(field, mac);
        break;
    case CONFIG_DEF_WEBUSER:
        MAIN_StrCopy(field, key.size, g_pszConfigWebUser);
        break;
    case CONFIG_DEF_WEBPSW:
        Config_hashPassword(g_pszConfigWebPassword, field, key.size);
        break;
    default:
        MAIN_StrCopy(field, key.size, key.defText);
        break;
    }
}

void hotkeys_from_dict(const INI_DICTIONARY_S* d, CONFIG_HOTKEY_ATTR_S* out)
{
    CONFIG_HOTKEY_ATTR_S block;
    Config_defaultHotkeys(&block);
    int count = inifile_getint(d, "hotkeyattr:count", -1);
    if (count != -1)
        block.count = Config_hotkeysCount(count);
    int curindex = inifile_getint(d, "hotkeyattr:curindex", -1);
    if (curindex != -1)
        block.curindex = curindex;
    Config_hotkeysParse(&block, inifile_getstr(d, "hotkeyattr:hotkeys"));
    *out = block;
}

bool write_all(int fd, const std::string& text)
{
    return MAIN_WriteAll(fd, text.data(), text.size()) == 0;
}

// The folder of a box path, flushed so that a rename in it is on disk.
void sync_folder(const std::string& file)
{
    size_t slash = file.rfind('/');
    std::string dir = slash == 0 ? "/" : file.substr(0, slash);
    HOST_Fd fd(HOST_OpenFile(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (fd)
        fsync(fd.get());
}

// Replaces a password held in the clear by its stored form; true when it did.
bool hash_if_plain(char* field, size_t size)
{
    if (Config_isPasswordHash(field))
        return false;
    char stored[CONFIG_PASSWORD_FORM_LEN + 1];
    if (Config_hashPassword(field, stored, sizeof stored) != 0)
        return false;
    MAIN_StrCopy(field, size, stored);
    return true;
}

bool user_text_ok(const char* text, size_t size)
{
    size_t len = strnlen(text, size);
    return len < size && !inifile_value_unsafe(text);
}

// Moves a configuration file that could not be read (too large, no regular
// file, a read error) to "<file>.bad", replacing an older copy, so that the
// factory file written next does not take the user's settings with it. True
// when the place is free for the factory file: nothing was there, a link was
// there (it is replaced, never followed, and holds no settings of its own), or
// the file was moved. False leaves it where it is.
bool keep_unreadable(const std::string& file)
{
    struct stat st {};
    if (HOST_Stat(file.c_str(), &st) != 0)
        return errno == ENOENT;
    if (S_ISLNK(st.st_mode))
        return true;
    const std::string bad = file + ".bad";
    if (HOST_RemoveFile(bad.c_str()) != 0 && errno == EISDIR)
        HOST_RemoveDir(bad.c_str());
    if (HOST_Rename(file.c_str(), bad.c_str()) != 0) {
        int err = errno;
        MAIN_Log_Printf("[%s]: %s unreadable and cannot be kept as %s (%s): left as it is\n", file.c_str(),
                        bad.c_str(), strerror(err));
        return false;
    }
    MAIN_Log_Printf("[%s]: %s unreadable: kept as %s\n", file.c_str(), bad.c_str());
    return true;
}

} // namespace

int Config_saveIni(const INI_DICTIONARY_S* d, const char* pszPath)
{
    std::string file = pszPath != nullptr && !HOST_Path(pszPath).empty() ? pszPath : "";
    std::string temp = file + ".tmp";
    HOST_Fd fd;
    if (file.empty()) {
        errno = ENOENT;
    } else {
        // What a crash or another program left at the temporary name (a file,
        // a link) is removed, not followed: the new file is made in its place.
        if (HOST_RemoveFile(temp.c_str()) != 0 && errno != ENOENT) {
            int err = errno;
            MAIN_Log_Printf("[%s]: remove %s failed: %s\n", HOST_Path(temp.c_str()).c_str(), strerror(err));
        }
        fd.reset(HOST_OpenFile(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    }
    if (!fd) {
        MAIN_Log_Printf("[%s]: fopen ini failed: %s\n", strerror(errno));
        return -1;
    }
    const char* failed = nullptr;
    if (fchmod(fd.get(), 0600) != 0)
        failed = "chmod";
    else if (!write_all(fd.get(), inifile_dump_text(d)))
        failed = "write";
    else if (HOST_SyncFile(fd.get()) != 0)
        failed = "fsync";
    int closed = close(fd.release());
    if (failed == nullptr && closed != 0)
        failed = "close";
    if (failed == nullptr && HOST_Rename(temp.c_str(), file.c_str()) != 0)
        failed = "rename";
    if (failed != nullptr) {
        int err = errno;
        HOST_RemoveFile(temp.c_str());
        MAIN_Log_Printf("[%s]: %s ini failed: %s\n", failed, strerror(err));
        return -1;
    }
    sync_folder(file);
    return 0;
}

int Config_fromDict(const INI_DICTIONARY_S* d, CONFIG_ATTR_S* pstOut, const char* pszMac, bool* pbMigrated)
{
    const char* mac = pszMac ? pszMac : "";
    for (const CONFIG_KEY_S& key : g_astConfigKeys) {
        switch (key.form) {
        case CONFIG_KEY_NUMBER: {
            if (Config_keyIsHotkey(&key))
                break; // read with the hot-key block
            int v = inifile_getint(d, key.name, -1);
            *Config_keyNumber(pstOut, &key) = v == -1 ? key.defNumber : v;
            break;
        }
        case CONFIG_KEY_TEXT:
            if (const char* v = inifile_getstr(d, key.name))
                MAIN_StrCopy(Config_keyText(pstOut, &key), key.size, v);
            else
                text_default(key, pstOut, mac);
            break;
        case CONFIG_KEY_HOTKEYS:
            hotkeys_from_dict(d, &pstOut->stHotkeyAttr);
            break;
        }
    }
    // An older file keeps the web password itself: only its hash may stay.
    if (hash_if_plain(pstOut->stMisc.webpsw, sizeof pstOut->stMisc.webpsw) && pbMigrated)
        *pbMigrated = true;
    return 0;
}

int Config_toDict(INI_DICTIONARY_S* d, const CONFIG_ATTR_S* pstIn)
{
    char value[1024];
    for (const CONFIG_KEY_S& key : g_astConfigKeys) {
        memset(value, 0, sizeof value);
        Config_keyValue(pstIn, &key, false, value, sizeof value);
        if (inifile_find_entry(d, key.name)) {
            if (inifile_setstr(d, key.name, value) != 0) {
                report(key, "set");
                return -1;
            }
            continue;
        }
        char section[32];
        Config_keySection(&key, section, sizeof section);
        inifile_add_entry(d, section, nullptr, nullptr);
        if (inifile_add_entry(d, section, strchr(key.name, ':') + 1, value) == -1) {
            report(key, "add");
            return -1;
        }
    }
    return 0;
}

int Config_init(const char* pszPath, const char* pszMac)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_storeMutex);
    deinit_locked();
    if (pszPath == nullptr) {
        MAIN_Log_Printf("[%s]: param err!\n");
        return -1;
    }
    HOST_Fd fd(HOST_OpenFile(pszPath, O_RDONLY));
    INI_DICT_PTR d(fd ? inifile_load_fd(fd.get(), HOST_Path(pszPath).c_str()) : nullptr);
    fd.reset();
    if (!d) {
        MAIN_Log_Printf("[%s]: %s ini not file\n", pszPath);
        d.reset(Config_getDefaultDict(pszMac));
        if (!d) {
            MAIN_Log_Printf("[%s]: get default dictionary failed\n");
            return -1;
        }
        if (!keep_unreadable(pszPath)) {
            g_dictConfig = std::move(d);
            g_pszConfigPath = pszPath;
            return -1;
        }
        if (Config_saveIni(d.get(), pszPath) != 0) {
            MAIN_Log_Printf("[%s]: save default dictionary failed\n");
            g_dictConfig = std::move(d);
            g_pszConfigPath = pszPath;
            return -1;
        }
    }
    g_dictConfig = std::move(d);
    g_pszConfigPath = pszPath;
    return 0;
}

int Config_get(CONFIG_ATTR_S* pstOut, const char* pszMac)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_storeMutex);
    if (!ready_for(pstOut))
        return -1;
    bool migrated = false;
    Config_fromDict(g_dictConfig.get(), pstOut, pszMac, &migrated);
    // Replace an older file's plain web password now rather than at the next change.
    if (migrated && inifile_setstr(g_dictConfig.get(), "miscattr:webpsw", pstOut->stMisc.webpsw) == 0)
        Config_saveIni(g_dictConfig.get(), g_pszConfigPath.c_str());
    return 0;
}

int Config_read(const char* pszPath, const char* pszMac, CONFIG_ATTR_S* pstOut)
{
    if (pszPath == nullptr || pstOut == nullptr)
        return -1;
    HOST_Fd fd(HOST_OpenFile(pszPath, O_RDONLY));
    INI_DICT_PTR d(fd ? inifile_load_fd(fd.get(), HOST_Path(pszPath).c_str()) : nullptr);
    if (!d)
        return -1;
    return Config_fromDict(d.get(), pstOut, pszMac);
}

int Config_set(const CONFIG_ATTR_S* pstIn)
{
    return Config_setUnlessBlocked(pstIn, nullptr);
}

int Config_setUnlessBlocked(const CONFIG_ATTR_S* pstIn, const std::atomic<int32_t>* pbBlock)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_storeMutex);
    if (pbBlock != nullptr && pbBlock->load() == 1)
        return CONFIG_SAVE_BLOCKED;
    if (!ready_for(pstIn))
        return -1;
    auto copy = std::make_unique<CONFIG_ATTR_S>();
    memcpy(copy.get(), pstIn, sizeof *copy);
    terminate_texts(copy.get());
    // The file never holds the web password itself, whoever put it into the record.
    hash_if_plain(copy->stMisc.webpsw, sizeof copy->stMisc.webpsw);
    if (Config_toDict(g_dictConfig.get(), copy.get()) != 0) {
        MAIN_Log_Printf("[%s]: config save failed!\n");
        return -1;
    }
    if (Config_saveIni(g_dictConfig.get(), g_pszConfigPath.c_str()) != 0) {
        MAIN_Log_Printf("[%s]: config save ini failed!\n");
        return -1;
    }
    return 0;
}

int Config_reset(const char* pszMac)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_storeMutex);
    INI_DICT_PTR d(Config_getDefaultDict(pszMac));
    if (!d)
        return -1;
    if (Config_saveIni(d.get(), g_pszConfigPath.empty() ? nullptr : g_pszConfigPath.c_str()) != 0)
        return -1;
    g_dictConfig = std::move(d);
    return 0;
}

int Config_deinit(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_storeMutex);
    deinit_locked();
    return 0;
}

int Config_setUser(const CONFIG_USER_S* pstUser, int s32Num)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_storeMutex);
    if (pstUser == nullptr || !g_dictConfig)
        return -1;
    INI_DICTIONARY_S* d = g_dictConfig.get();
    if (!user_text_ok(pstUser->username, sizeof pstUser->username) ||
        !user_text_ok(pstUser->passwd, sizeof pstUser->passwd)) {
        MAIN_Log_Printf("[%s]: user%d: name or password refused\n", s32Num);
        return -1;
    }
    // Only the stored form may reach the file.
    char passwd[sizeof pstUser->passwd];
    MAIN_StrCopy(passwd, pstUser->passwd);
    hash_if_plain(passwd, sizeof passwd);
    if (!Config_isPasswordHash(passwd))
        return -1;

    char section[64];
    char userKey[128];
    char passKey[128];
    snprintf(section, sizeof section, "user%d", s32Num);
    snprintf(userKey, sizeof userKey, "%s:%s", section, "username");
    snprintf(passKey, sizeof passKey, "%s:%s", section, "passwd");
    if (inifile_find_entry(d, passKey)) {
        if (inifile_setstr(d, userKey, pstUser->username) != 0) {
            MAIN_Log_Printf("[%s]: set %s failed\n", userKey);
            return -1;
        }
        if (inifile_setstr(d, passKey, passwd) != 0) {
            MAIN_Log_Printf("[%s]: set %s failed\n", passKey);
            return -1;
        }
    } else {
        inifile_add_entry(d, section, nullptr, nullptr);
        if (inifile_add_entry(d, section, "username", pstUser->username) != 0)
            MAIN_Log_Printf("[%s]: add %s failed\n", userKey);
        if (inifile_add_entry(d, section, "passwd", passwd) != 0)
            MAIN_Log_Printf("[%s]: add %s failed\n", passKey);
    }
    return Config_saveIni(d, g_pszConfigPath.c_str()) == 0 ? 0 : -1;
}

int Config_getUser(CONFIG_USER_S* pstUser, int s32Num)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_storeMutex);
    if (pstUser == nullptr || !g_dictConfig)
        return -1;
    const INI_DICTIONARY_S* d = g_dictConfig.get();
    char userKey[128];
    char passKey[128];
    snprintf(userKey, sizeof userKey, "user%d:%s", s32Num, "username");
    snprintf(passKey, sizeof passKey, "user%d:%s", s32Num, "passwd");
    if (!inifile_find_entry(d, userKey) || !inifile_find_entry(d, passKey))
        return -1;
    const char* name = inifile_getstr(d, userKey);
    if (name == nullptr) {
        MAIN_Log_Printf("[%s]: get %s failed\n", userKey);
        return -1;
    }
    MAIN_StrCopy(pstUser->username, name);
    const char* pass = inifile_getstr(d, passKey);
    if (pass == nullptr) {
        MAIN_Log_Printf("[%s]: get %s failed\n", passKey);
        return -1;
    }
    MAIN_StrCopy(pstUser->passwd, pass);
    return 0;
}
