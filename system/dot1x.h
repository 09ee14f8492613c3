// Wired 802.1X: the supplicant, an outside program, authenticates eth0 with
// EAP-MD5 using a user name and password from the configuration. Started and
// stopped by the housekeeping thread only.
#pragma once

// Writes "/tmp/wpa_supplicant.conf" (mode 0600) and starts the supplicant in
// the background. 0, or -1 without starting it: a missing or empty identity,
// a missing password, or either holding '"', '\' or a control character
// (which would change the file's meaning) is refused and nothing is written.
int MAIN_8021xClient_Start(const char* pszIdentity, const char* pszPassword);

// Ends the supplicant and deletes its log "/tmp/wpa_supplicant.log". 0.
int MAIN_8021x_Stop(void);
