// The TLS adapter between the web server and mbed TLS: the server key and
// certificate (loaded once; made on first start when the box has none), a
// fixed pool of sessions, and non-blocking handshake, read and write on a
// connection's socket.
//
// Only the server thread calls it (a child process works on its own copy).
// What it owns (key, chain, random generator, session cache, the pool) lives
// from the first successful ssl_adpt_init to the end of the process, so a
// restarted server reuses it.
#pragma once

#include <cstddef>
#include <sys/uio.h>

struct SSL_ADPT_SESSION_S;

// Results of the non-blocking steps besides the library's own codes.
enum SSL_ADPT_RESULT_E {
    SSL_ADPT_DONE = 0,
    SSL_ADPT_WANT_READ = -0x6900,  // MBEDTLS_ERR_SSL_WANT_READ
    SSL_ADPT_WANT_WRITE = -0x6880, // MBEDTLS_ERR_SSL_WANT_WRITE
};

constexpr int SSL_ADPT_MAX_SESSIONS = 12;
constexpr int SSL_ADPT_SESSIONS = 8;
// The password of an installed key file (a setting; this is its default).
constexpr const char SSL_ADPT_KEY_PASSWORD[] = "tls_daemon";

// Loads certificate and key from the box files `pszCertFile` / `pszKeyFile`.
// A missing or broken key (kept beside as ".bad") is made anew with its
// self-signed certificate; a missing or broken certificate alone is made anew
// for the key. 0, or -1 (printed and logged), also for a key that does not
// open with the key-file password, which is left as it is.
int ssl_adpt_init(const char* pszCertFile, const char* pszKeyFile);
// Sets the key-file password used by the next first initialisation.
void ssl_adpt_set_key_password(const char* pszPassword);

// Binds a session to the accepted socket `*pFd` and starts the handshake
// without waiting. Null when no session is free or the set-up failed: the
// socket is then shut down and closed and `*pFd` is -1.
SSL_ADPT_SESSION_S* ssl_adpt_bind(int* pFd);
// One step of the handshake: SSL_ADPT_DONE, SSL_ADPT_WANT_READ,
// SSL_ADPT_WANT_WRITE, or the library's error.
int ssl_adpt_handshake(SSL_ADPT_SESSION_S* pstSession);
// Bytes read, SSL_ADPT_WANT_READ/WRITE when nothing is there yet, 0 at the
// peer's close, or a negative library error; -1 for a missing session/buffer.
int ssl_adpt_read(SSL_ADPT_SESSION_S* pstSession, void* pBuf, size_t len);
// Decrypted bytes waiting in the session.
size_t ssl_adpt_pending(SSL_ADPT_SESSION_S* pstSession);
// Bytes the session moved on its socket either way, since it was bound.
unsigned long ssl_adpt_io_count(const SSL_ADPT_SESSION_S* pstSession);
// Where the handshake stands (a number that grows as it moves on).
int ssl_adpt_handshake_step(const SSL_ADPT_SESSION_S* pstSession);
// Bytes written before the socket would block or failed (0 when none could
// be); a negative library error when the first write failed; -1 for a
// missing session or buffer.
int ssl_adpt_write(SSL_ADPT_SESSION_S* pstSession, const void* pBuf, size_t len);
int ssl_adpt_writev(SSL_ADPT_SESSION_S* pstSession, const struct iovec* iov, int count);
int ssl_adpt_printf(SSL_ADPT_SESSION_S* pstSession, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int ssl_adpt_close_notify(SSL_ADPT_SESSION_S* pstSession);
void ssl_adpt_free(SSL_ADPT_SESSION_S* pstSession);

int ssl_adpt_session_list_init(int num);
int ssl_adpt_session_get(SSL_ADPT_SESSION_S** ppstSession);
int ssl_adpt_session_put(SSL_ADPT_SESSION_S* pstSession);
int ssl_adpt_session_count(void);
