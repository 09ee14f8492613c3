// The stored form of passwords: the web login ("miscattr:webpsw") and the
// accounts' "passwd" keep only a salted one-way hash, never the password.
//
// Form: "$h$" + 8 salt characters + 20 digest characters, 31 characters in all,
// so that it fits every 32-byte copy of it. The digest is the first 15 bytes of
// PBKDF2-HMAC-SHA256 of the password with the salt characters as salt, over
// CONFIG_PASSWORD_ROUNDS rounds; salt and digest are written with the 64
// characters "./0-9A-Za-z". A login is checked by hashing the offered password
// with the stored salt and comparing the two forms.
#pragma once

#include <cstddef>

constexpr int CONFIG_PASSWORD_FORM_LEN = 31;
constexpr int CONFIG_PASSWORD_ROUNDS = 10000;

// Writes the stored form of `pszPassword` with a fresh random salt into
// `pszOut` (at least CONFIG_PASSWORD_FORM_LEN + 1 bytes). 0, or -1 for a
// missing argument, a short buffer or a failed hash.
int Config_hashPassword(const char* pszPassword, char* pszOut, size_t size);

// 1 when `pszPassword` hashed with the salt of `pszStored` gives `pszStored`;
// 0 otherwise (also when `pszStored` is not a stored form).
int Config_checkPassword(const char* pszPassword, const char* pszStored);

// 1 when `pszText` has the shape of a stored form, else 0.
int Config_isPasswordHash(const char* pszText);
