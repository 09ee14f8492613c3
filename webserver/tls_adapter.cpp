// TLS adapter on mbed TLS (2.x interface): the server's certificate chain and
// key, one random generator and session cache, and a fixed pool of sessions
// bound to accepted sockets. Handshake, reads and writes never wait: they
// answer "want read" / "want write" and the server's poll loop comes back.
//
// Server thread only (tls_adapter.h), so the pool needs no lock; its count is
// atomic for readers elsewhere. What it owns (chain, key, generator, cache,
// configuration, pool) is made by the first successful ssl_adpt_init and kept
// for the life of the process, as a restarted server reuses it.
//
// No key or certificate is built in: when the box has none, a P-256 key and a
// self-signed certificate are made on first start and stored (key 0600,
// temporary file and rename), so every box has its own. A file that is empty
// or does not parse is kept beside as "NAME.bad" and made anew the same way;
// a key that does not open with the key-file password is left alone and
// fails the initialisation (the server then runs without HTTPS). Only TLS
// 1.2 and later are offered, with X25519, then P-256, then P-384 preferred
// for the key exchange.
#include "webserver/tls_adapter.h"

#include "core/main_log.h"
#include "platform/host_root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_cache.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

static_assert(SSL_ADPT_WANT_READ == MBEDTLS_ERR_SSL_WANT_READ, "want-read code");
static_assert(SSL_ADPT_WANT_WRITE == MBEDTLS_ERR_SSL_WANT_WRITE, "want-write code");

struct SSL_ADPT_SESSION_S {
    SSL_ADPT_SESSION_S* next;
    SSL_ADPT_SESSION_S* prev;
    mbedtls_ssl_context ssl;
    int written;
    int fd;
    unsigned long io; // bytes moved on the socket either way
    bool in_use;
    bool ssl_set_up;
};

namespace {

constexpr const char kPersonalisation[] = "webd_drbg1";
constexpr size_t kPemMax = 16384;
constexpr mbedtls_ecp_group_id kCurves[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1,
                                            MBEDTLS_ECP_DP_SECP384R1, MBEDTLS_ECP_DP_SECP521R1, MBEDTLS_ECP_DP_NONE};

struct Adapter {
    bool initialised = false;
    mbedtls_x509_crt chain;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_cache_context cache;
    mbedtls_ssl_config conf;
    SSL_ADPT_SESSION_S pool[SSL_ADPT_MAX_SESSIONS];
    int pool_size = 0;
};

Adapter s_ad;
std::atomic<int> s_used{0};
std::string s_password = SSL_ADPT_KEY_PASSWORD;

int net_send(void* ctx, const unsigned char* buf, size_t len)
{
    auto* s = static_cast<SSL_ADPT_SESSION_S*>(ctx);
    const ssize_t r = send(s->fd, buf, len, MSG_NOSIGNAL);
    if (r >= 0) {
        s->io += static_cast<unsigned long>(r);
        return static_cast<int>(r);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (errno == EPIPE || errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int net_recv(void* ctx, unsigned char* buf, size_t len)
{
    auto* s = static_cast<SSL_ADPT_SESSION_S*>(ctx);
    const ssize_t r = recv(s->fd, buf, len, 0);
    if (r >= 0) {
        s->io += static_cast<unsigned long>(r);
        return static_cast<int>(r);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

void quiet_debug(void*, int, const char*, int, const char*) {}

// The whole text of a box file, NUL-terminated as the PEM parser wants it.
bool read_box_file(const char* boxPath, std::string* out)
{
    HOST_Fd fd(HOST_OpenFile(boxPath, O_RDONLY));
    if (!fd)
        return false;
    out->clear();
    char buf[4096];
    ssize_t r;
    while ((r = read(fd.get(), buf, sizeof buf)) > 0) {
        out->append(buf, static_cast<size_t>(r));
        if (out->size() > kPemMax * 4)
            return false;
    }
    return r == 0;
}

// Writes `text` to the box file in one step: temporary file, then rename.
bool write_box_file(const char* boxPath, const char* text, mode_t mode)
{
    const std::string tmp = std::string(boxPath) + ".tmp";
    HOST_RemoveFile(tmp.c_str());
    {
        HOST_Fd fd(HOST_OpenFile(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
        if (!fd)
            return false;
        fchmod(fd.get(), mode);
        const size_t len = strlen(text);
        if (write(fd.get(), text, len) != static_cast<ssize_t>(len) || fsync(fd.get()) != 0) {
            HOST_RemoveFile(tmp.c_str());
            return false;
        }
    }
    if (HOST_Rename(tmp.c_str(), boxPath) != 0) {
        HOST_RemoveFile(tmp.c_str());
        return false;
    }
    return true;
}

// A self-signed certificate for `key`, stored at the box path.
bool make_certificate(mbedtls_pk_context* key, const char* certFile)
{
    mbedtls_x509write_cert crt;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi serial;
    mbedtls_mpi_init(&serial);
    bool ok = false;
    unsigned char crtPem[4096];
    unsigned char serialBytes[8];
    do {
        if (mbedtls_ctr_drbg_random(&s_ad.drbg, serialBytes, sizeof serialBytes) != 0)
            break;
        serialBytes[0] &= 0x7f; // a positive serial number
        serialBytes[0] |= 0x01;
        if (mbedtls_mpi_read_binary(&serial, serialBytes, sizeof serialBytes) != 0)
            break;
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
        mbedtls_x509write_crt_set_subject_key(&crt, key);
        mbedtls_x509write_crt_set_issuer_key(&crt, key);
        if (mbedtls_x509write_crt_set_subject_name(&crt, "CN=webd,O=decoder") != 0 ||
            mbedtls_x509write_crt_set_issuer_name(&crt, "CN=webd,O=decoder") != 0 ||
            mbedtls_x509write_crt_set_serial(&crt, &serial) != 0 ||
            mbedtls_x509write_crt_set_validity(&crt, "20240101000000", "20491231235959") != 0 ||
            mbedtls_x509write_crt_set_basic_constraints(&crt, 0, -1) != 0)
            break;
        if (mbedtls_x509write_crt_pem(&crt, crtPem, sizeof crtPem, mbedtls_ctr_drbg_random, &s_ad.drbg) != 0)
            break;
        ok = write_box_file(certFile, reinterpret_cast<const char*>(crtPem), 0644);
    } while (false);
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
    return ok;
}

// A new P-256 key and a self-signed certificate for it, stored at the two
// box paths (the key first, so a certificate never names a missing key).
bool make_own_certificate(const char* certFile, const char* keyFile)
{
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    bool ok = false;
    unsigned char keyPem[4096];
    do {
        if (mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0)
            break;
        if (mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key), mbedtls_ctr_drbg_random, &s_ad.drbg) != 0)
            break;
        if (mbedtls_pk_write_key_pem(&key, keyPem, sizeof keyPem) != 0)
            break;
        ok = write_box_file(keyFile, reinterpret_cast<const char*>(keyPem), 0600) && make_certificate(&key, certFile);
    } while (false);
    mbedtls_platform_zeroize(keyPem, sizeof keyPem);
    mbedtls_pk_free(&key);
    return ok;
}

// What a box file holds for the loader.
enum class Pem { Missing, Unreadable, Read };

Pem read_pem(const char* boxPath, std::string* out)
{
    struct stat st;
    if (HOST_Stat(boxPath, &st) != 0 && errno == ENOENT)
        return Pem::Missing;
    return read_box_file(boxPath, out) ? Pem::Read : Pem::Unreadable;
}

// A file that is no certificate or key is kept beside as "NAME.bad" (said
// once: the file is then gone from its place) so that a new one can be made.
void set_aside(const char* boxPath, const char* what, int ret)
{
    const std::string bad = std::string(boxPath) + ".bad";
    const bool moved = HOST_Rename(boxPath, bad.c_str()) == 0;
    MAIN_Log_Printf("[%s]: %s is no %s (%d): %s; a new key and certificate are made\n", boxPath, what, ret,
                    moved ? ("kept as " + bad).c_str() : "could not be moved aside");
}

void free_all()
{
    mbedtls_ssl_config_free(&s_ad.conf);
    mbedtls_ssl_cache_free(&s_ad.cache);
    mbedtls_ctr_drbg_free(&s_ad.drbg);
    mbedtls_entropy_free(&s_ad.entropy);
    mbedtls_pk_free(&s_ad.key);
    mbedtls_x509_crt_free(&s_ad.chain);
}

void drop_socket(int* pFd)
{
    shutdown(*pFd, SHUT_RDWR);
    close(*pFd);
    *pFd = -1;
}

} // namespace

void ssl_adpt_set_key_password(const char* pszPassword)
{
    s_password = pszPassword != nullptr ? pszPassword : "";
}

int ssl_adpt_init(const char* pszCertFile, const char* pszKeyFile)
{
    if (s_ad.initialised)
        return 0;
    if (pszCertFile == nullptr || pszKeyFile == nullptr)
        return -1;
    mbedtls_x509_crt_init(&s_ad.chain);
    mbedtls_pk_init(&s_ad.key);
    mbedtls_entropy_init(&s_ad.entropy);
    mbedtls_ctr_drbg_init(&s_ad.drbg);
    mbedtls_ssl_cache_init(&s_ad.cache);
    mbedtls_ssl_config_init(&s_ad.conf);

    int ret =
        mbedtls_ctr_drbg_seed(&s_ad.drbg, mbedtls_entropy_func, &s_ad.entropy,
                              reinterpret_cast<const unsigned char*>(kPersonalisation), sizeof kPersonalisation - 1);
    if (ret != 0) {
        printf(" failed\n  ! ctr_drbg_init returned %d\n", ret);
        free_all();
        return -1;
    }
    // The key first: one that parses but does not open with the key-file
    // password is the owner's and stays; HTTPS is then off. A broken one is
    // set aside, and what is missing afterwards is made as on the first
    // start (a new key with its certificate, or a certificate for the key
    // the box has).
    std::string pem;
    bool newKey = false;
    Pem got = read_pem(pszKeyFile, &pem);
    if (got == Pem::Read) {
        ret = mbedtls_pk_parse_key(&s_ad.key, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1,
                                   reinterpret_cast<const unsigned char*>(s_password.data()), s_password.size());
        mbedtls_platform_zeroize(&pem[0], pem.size());
        if (ret == MBEDTLS_ERR_PK_PASSWORD_MISMATCH || ret == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
            printf(" failed\n  !  pk_parse_key returned %d\n\n", ret);
            MAIN_Log_Printf("[%s]: %s does not open with the key-file password: HTTPS stays off\n", pszKeyFile);
            free_all();
            return -1;
        }
        if (ret != 0) {
            printf(" failed\n  !  pk_parse_key returned %d\n\n", ret);
            set_aside(pszKeyFile, "private key", ret);
            mbedtls_pk_free(&s_ad.key);
            mbedtls_pk_init(&s_ad.key);
            newKey = true;
        }
    } else if (got == Pem::Missing) {
        newKey = true;
    } else {
        MAIN_Log_Printf("[%s]: %s cannot be read (%s): HTTPS stays off\n", pszKeyFile, strerror(errno));
        free_all();
        return -1;
    }
    bool newCert = newKey;
    if (!newKey) {
        got = read_pem(pszCertFile, &pem);
        ret = got == Pem::Read ? mbedtls_x509_crt_parse(
                                     &s_ad.chain, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1)
                               : MBEDTLS_ERR_X509_FILE_IO_ERROR;
        if (got == Pem::Read && ret != 0) {
            printf(" failed\n  !  x509_crt_parse returned %d\n\n", ret);
            set_aside(pszCertFile, "certificate", ret);
            mbedtls_x509_crt_free(&s_ad.chain);
            mbedtls_x509_crt_init(&s_ad.chain);
            newCert = true;
        } else if (got == Pem::Missing) {
            newCert = true;
        } else if (got == Pem::Unreadable) {
            MAIN_Log_Printf("[%s]: %s cannot be read (%s): HTTPS stays off\n", pszCertFile, strerror(errno));
            free_all();
            return -1;
        }
    }
    if (newKey || newCert) {
        printf("\n  . No usable server certificate: making %s...",
               newKey ? "a key and a self-signed certificate" : "a self-signed certificate for the key");
        fflush(stdout);
        if (newKey ? !make_own_certificate(pszCertFile, pszKeyFile) : !make_certificate(&s_ad.key, pszCertFile)) {
            printf(" failed\n");
            free_all();
            return -1;
        }
        printf(" ok\n");
    }
    printf("\n  . Loading the server cert file. and key...");
    fflush(stdout);
    if (newKey) {
        ret = read_box_file(pszKeyFile, &pem)
                  ? mbedtls_pk_parse_key(&s_ad.key, reinterpret_cast<const unsigned char*>(pem.c_str()), pem.size() + 1,
                                         nullptr, 0)
                  : MBEDTLS_ERR_PK_FILE_IO_ERROR;
        mbedtls_platform_zeroize(&pem[0], pem.size());
        if (ret != 0) {
            printf(" failed\n  !  pk_parse_key returned %d\n\n", ret);
            free_all();
            return -1;
        }
    }
    if (newCert) {
        ret = read_box_file(pszCertFile, &pem)
                  ? mbedtls_x509_crt_parse(&s_ad.chain, reinterpret_cast<const unsigned char*>(pem.c_str()),
                                           pem.size() + 1)
                  : MBEDTLS_ERR_X509_FILE_IO_ERROR;
        if (ret != 0) {
            printf(" failed\n  !  x509_crt_parse returned %d\n\n", ret);
            free_all();
            return -1;
        }
    }
    printf(" ok\n");

    ret = mbedtls_ssl_config_defaults(&s_ad.conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (ret == 0) {
        mbedtls_ssl_conf_min_version(&s_ad.conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
        // The cheapest key exchanges first: the library's own order starts
        // with the largest curve, several times the CPU of a handshake.
        mbedtls_ssl_conf_curves(&s_ad.conf, kCurves);
        mbedtls_ssl_conf_authmode(&s_ad.conf, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(&s_ad.conf, mbedtls_ctr_drbg_random, &s_ad.drbg);
        mbedtls_ssl_conf_dbg(&s_ad.conf, quiet_debug, nullptr);
        mbedtls_ssl_conf_session_cache(&s_ad.conf, &s_ad.cache, mbedtls_ssl_cache_get, mbedtls_ssl_cache_set);
        if (s_ad.chain.next != nullptr)
            mbedtls_ssl_conf_ca_chain(&s_ad.conf, s_ad.chain.next, nullptr);
        ret = mbedtls_ssl_conf_own_cert(&s_ad.conf, &s_ad.chain, &s_ad.key);
        if (ret != 0)
            printf(" failed\n  ! ssl_set_own_cert returned %d\n\n", ret);
    } else {
        printf(" failed\n  ! ssl_init returned %d\n\n", ret);
    }
    if (ret != 0 || ssl_adpt_session_list_init(SSL_ADPT_SESSIONS) != 0) {
        free_all();
        return -1;
    }
    s_ad.initialised = true;
    return 0;
}

int ssl_adpt_session_list_init(int num)
{
    if (num > SSL_ADPT_MAX_SESSIONS) {
        printf("ssl session list init: max supported connect num %d illegale.\n", num);
        return -1;
    }
    if (num <= 0) {
        printf("max supported connect num %d illegale.\n", num);
        return -1;
    }
    for (auto& s : s_ad.pool) {
        s.next = s.prev = nullptr;
        s.in_use = false;
        s.ssl_set_up = false;
        s.written = 0;
        s.fd = -1;
    }
    s_ad.pool_size = num;
    s_used = 0;
    return 0;
}

int ssl_adpt_session_get(SSL_ADPT_SESSION_S** ppstSession)
{
    for (int i = 0; i < s_ad.pool_size; ++i) {
        if (!s_ad.pool[i].in_use) {
            s_ad.pool[i].in_use = true;
            ++s_used;
            *ppstSession = &s_ad.pool[i];
            return 0;
        }
    }
    return -1;
}

int ssl_adpt_session_put(SSL_ADPT_SESSION_S* pstSession)
{
    if (pstSession == nullptr || !pstSession->in_use)
        return -1;
    pstSession->in_use = false;
    --s_used;
    return 0;
}

int ssl_adpt_session_count(void)
{
    return s_used.load();
}

SSL_ADPT_SESSION_S* ssl_adpt_bind(int* pFd)
{
    SSL_ADPT_SESSION_S* s = nullptr;
    if (!s_ad.initialised || ssl_adpt_session_get(&s) != 0) {
        // Each refused client would print this: rate-limited.
        MAIN_Log_Limited("[%s]: ssl_adpt_bind malloc failed\n");
        drop_socket(pFd);
        return nullptr;
    }
    s->written = 0;
    s->fd = *pFd;
    s->io = 0;
    mbedtls_ssl_init(&s->ssl);
    const int ret = mbedtls_ssl_setup(&s->ssl, &s_ad.conf);
    if (ret != 0) {
        MAIN_Log_Limited("[%s]:  failed\n  ! ssl_init returned %d\n\n", ret);
        mbedtls_ssl_free(&s->ssl);
        ssl_adpt_session_put(s);
        drop_socket(pFd);
        return nullptr;
    }
    s->ssl_set_up = true;
    // The handshake's flights go out as several small records: without this
    // the peer's delayed acknowledgement holds each flight for tens of ms.
    const int one = 1;
    setsockopt(*pFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    mbedtls_ssl_set_bio(&s->ssl, s, net_send, net_recv, nullptr);
    // The handshake runs from the poll loop (ssl_adpt_handshake).
    return s;
}

int ssl_adpt_handshake(SSL_ADPT_SESSION_S* pstSession)
{
    if (pstSession == nullptr)
        return -1;
    return mbedtls_ssl_handshake(&pstSession->ssl);
}

int ssl_adpt_read(SSL_ADPT_SESSION_S* pstSession, void* pBuf, size_t len)
{
    if (pstSession == nullptr || pBuf == nullptr)
        return -1;
    const int r = mbedtls_ssl_read(&pstSession->ssl, static_cast<unsigned char*>(pBuf), len);
    if (r == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
        return 0;
    return r;
}

size_t ssl_adpt_pending(SSL_ADPT_SESSION_S* pstSession)
{
    return pstSession != nullptr ? mbedtls_ssl_get_bytes_avail(&pstSession->ssl) : 0;
}

unsigned long ssl_adpt_io_count(const SSL_ADPT_SESSION_S* pstSession)
{
    return pstSession != nullptr ? pstSession->io : 0;
}

int ssl_adpt_handshake_step(const SSL_ADPT_SESSION_S* pstSession)
{
    return pstSession != nullptr ? pstSession->ssl.state : 0;
}

int ssl_adpt_write(SSL_ADPT_SESSION_S* pstSession, const void* pBuf, size_t len)
{
    if (pstSession == nullptr || pBuf == nullptr)
        return -1;
    size_t done = 0;
    const unsigned char* p = static_cast<const unsigned char*>(pBuf);
    while (done < len) {
        const int r = mbedtls_ssl_write(&pstSession->ssl, p + done, len - done);
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE)
            break; // the loop comes back when the socket takes more
        if (r <= 0) {
            pstSession->written = 0;
            return done > 0 ? static_cast<int>(done) : (r < 0 ? r : -1);
        }
        pstSession->written = 1;
        done += static_cast<size_t>(r);
    }
    return static_cast<int>(done);
}

int ssl_adpt_writev(SSL_ADPT_SESSION_S* pstSession, const struct iovec* iov, int count)
{
    if (pstSession == nullptr)
        return -1;
    int total = 0;
    for (int i = 0; i < count; ++i) {
        const int r = ssl_adpt_write(pstSession, iov[i].iov_base, iov[i].iov_len);
        if (r < 0)
            return total > 0 ? total : r;
        total += r;
        if (static_cast<size_t>(r) < iov[i].iov_len)
            break;
    }
    return total;
}

int ssl_adpt_printf(SSL_ADPT_SESSION_S* pstSession, const char* fmt, ...)
{
    if (pstSession == nullptr)
        return -1;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    const int len = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (len < 0)
        return -1;
    const size_t n = std::min(static_cast<size_t>(len), sizeof buf - 1);
    if (mbedtls_ssl_write(&pstSession->ssl, reinterpret_cast<const unsigned char*>(buf), n) > 0)
        pstSession->written = 1;
    return len;
}

int ssl_adpt_close_notify(SSL_ADPT_SESSION_S* pstSession)
{
    if (pstSession == nullptr || !pstSession->written)
        return 0;
    return mbedtls_ssl_close_notify(&pstSession->ssl);
}

void ssl_adpt_free(SSL_ADPT_SESSION_S* pstSession)
{
    if (pstSession == nullptr)
        return;
    if (pstSession->ssl_set_up) {
        mbedtls_ssl_free(&pstSession->ssl);
        pstSession->ssl_set_up = false;
    }
    pstSession->fd = -1;
    ssl_adpt_session_put(pstSession);
}
