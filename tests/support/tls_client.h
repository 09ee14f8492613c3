// A TLS client of the web server's HTTPS listener in tests: a connection
// from an address of this host to 127.0.0.1, its handshake (the server's
// certificate is not checked: the servers under test make their own), and
// writes and reads of the decrypted stream, each with one deadline. A
// client may connect again after Close; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class TlsClient {
  public:
    TlsClient();
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Connects from `from` to 127.0.0.1:`port` and runs the handshake; false
    // when the server closed the connection or `timeoutMs` passed first.
    bool Connect(const char* from, uint16_t port, int timeoutMs);
    // Writes all of `bytes` within `timeoutMs`: false when it could not.
    bool Write(const std::string& bytes, int timeoutMs);
    // The decrypted bytes until the server closes or `timeoutMs` passes.
    std::string ReadAll(int timeoutMs);
    // The connection's socket, -1 while there is none.
    int fd() const;
    void Close();

  private:
    struct State;
    std::unique_ptr<State> s_;
};
