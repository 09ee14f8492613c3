/*
 * Drives an mbed TLS client session over a non-blocking TCP socket, with one deadline per call.
 * The constructor seeds a random generator and builds a client configuration that skips
 * certificate checks. Connect opens the socket, attaches it through send_cb and recv_cb and
 * repeats the handshake; Write and ReadAll likewise repeat their library call, polling through
 * wait_for whenever the library reports WANT_READ or WANT_WRITE. Close frees the session and the
 * socket, and State::ssl_set_up records whether there is a session to free.
 */
#include "tests/support/tls_client.h"

#include "tests/support/tcp_peer.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int send_cb(void* ctx, const unsigned char* buf, size_t len)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE; would-block
    // and EINTR become WANT_WRITE so the caller waits and tries again.
    const ssize_t r = send(*static_cast<int*>(ctx), buf, len, MSG_NOSIGNAL);
    if (r >= 0)
        return static_cast<int>(r);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? MBEDTLS_ERR_SSL_WANT_WRITE
                                                                     : MBEDTLS_ERR_NET_SEND_FAILED;
}

int recv_cb(void* ctx, unsigned char* buf, size_t len)
{
    // A 0 from recv, the peer closing its side, is passed on to the library unchanged.
    const ssize_t r = recv(*static_cast<int*>(ctx), buf, len, 0);
    if (r >= 0)
        return static_cast<int>(r);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? MBEDTLS_ERR_SSL_WANT_READ
                                                                     : MBEDTLS_ERR_NET_RECV_FAILED;
}

// Waits for the socket as the library asked (`r` is WANT_READ or
// WANT_WRITE) until `deadline`: false when the time is up.
bool wait_for(int fd, int r, Clock::time_point deadline)
{
    // The time left is rounded down to whole milliseconds: with 0.4 ms left the deadline counts as
    // passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return false;
    pollfd p{fd, static_cast<short>(r == MBEDTLS_ERR_SSL_WANT_WRITE ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, static_cast<int>(left)) >= 0;
}

Clock::time_point after(int ms)
{
    return Clock::now() + std::chrono::milliseconds(ms);
}

bool again(int r)
{
    return r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE;
}

} // namespace

struct TlsClient::State {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    // Set from mbedtls_ssl_init until Close frees the context, so Close frees it once and Write
    // and ReadAll refuse to run before a connection.
    bool ssl_set_up = false;
    // The callbacks get the address of this field, so they always use the socket it holds at the
    // time.
    int fd = -1;
};

TlsClient::TlsClient() : s_(std::make_unique<State>())
{
    mbedtls_entropy_init(&s_->entropy);
    mbedtls_ctr_drbg_init(&s_->drbg);
    mbedtls_ssl_config_init(&s_->conf);
    // The configuration outlives each connection: every Connect builds a new session on it, which
    // is why the destructor frees it only after Close.
    mbedtls_ctr_drbg_seed(&s_->drbg, mbedtls_entropy_func, &s_->entropy, nullptr, 0);
    mbedtls_ssl_config_defaults(&s_->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                MBEDTLS_SSL_PRESET_DEFAULT);
    mbedtls_ssl_conf_authmode(&s_->conf, MBEDTLS_SSL_VERIFY_NONE);
    mbedtls_ssl_conf_rng(&s_->conf, mbedtls_ctr_drbg_random, &s_->drbg);
}

TlsClient::~TlsClient()
{
    Close();
    mbedtls_ssl_config_free(&s_->conf);
    mbedtls_ctr_drbg_free(&s_->drbg);
    mbedtls_entropy_free(&s_->entropy);
}

bool TlsClient::Connect(const char* from, uint16_t port, int timeoutMs)
{
    Close();
    // Taken before the TCP connect, so the connect and the handshake share the one timeoutMs.
    const auto deadline = after(timeoutMs);
    s_->fd = TcpConnectFrom(from, port, timeoutMs);
    if (s_->fd < 0)
        return false;
    // Non-blocking, so the handshake and later calls return a WANT code instead of blocking past
    // the deadline.
    fcntl(s_->fd, F_SETFL, fcntl(s_->fd, F_GETFL) | O_NONBLOCK);
    mbedtls_ssl_init(&s_->ssl);
    // Marked before setup so that Close frees the initialized context even when setup fails.
    s_->ssl_set_up = true;
    if (mbedtls_ssl_setup(&s_->ssl, &s_->conf) != 0) {
        Close();
        return false;
    }
    mbedtls_ssl_set_bio(&s_->ssl, &s_->fd, send_cb, recv_cb, nullptr);
    int r;
    // When the deadline passes, the loop breaks with r still a WANT code, which is nonzero and so
    // fails the check below.
    while (again(r = mbedtls_ssl_handshake(&s_->ssl)))
        if (!wait_for(s_->fd, r, deadline))
            break;
    if (r != 0) {
        Close();
        return false;
    }
    return true;
}

bool TlsClient::Write(const std::string& bytes, int timeoutMs)
{
    if (!s_->ssl_set_up)
        return false;
    const auto deadline = after(timeoutMs);
    size_t done = 0;
    while (done < bytes.size()) {
        // The library may take only part of the buffer; after a WANT code the same remaining bytes
        // are offered again, as mbed TLS expects.
        const int r = mbedtls_ssl_write(&s_->ssl, reinterpret_cast<const unsigned char*>(bytes.data()) + done,
                                        bytes.size() - done);
        if (r > 0)
            done += static_cast<size_t>(r);
        else if (!again(r) || !wait_for(s_->fd, r, deadline))
            return false;
    }
    return true;
}

std::string TlsClient::ReadAll(int timeoutMs)
{
    std::string got;
    if (!s_->ssl_set_up)
        return got;
    const auto deadline = after(timeoutMs);
    for (;;) {
        unsigned char buf[4096];
        const int r = mbedtls_ssl_read(&s_->ssl, buf, sizeof buf);
        if (r > 0)
            got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(r));
        else if (!again(r) || !wait_for(s_->fd, r, deadline))
            return got;
    }
}

int TlsClient::fd() const
{
    return s_->fd;
}

void TlsClient::Close()
{
    // Close may be called again and again: each resource is released only while it is still held.
    if (s_->ssl_set_up) {
        mbedtls_ssl_free(&s_->ssl);
        s_->ssl_set_up = false;
    }
    if (s_->fd >= 0)
        close(s_->fd);
    s_->fd = -1;
}
