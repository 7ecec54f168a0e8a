// qor_tls_front: TLS in front of plain HTTP servers on 127.0.0.1, for the
// HTTPS tests of the client.
//
//   qor_tls_front --certs DIR [--exit-with-parent]
//
// DIR holds what tests/support/make-test-certs writes: server.key, and the
// certificates server.pem (signed by the test CA for 127.0.0.1 and
// localhost), other-host.pem (signed by the test CA for another name) and
// self-signed.pem (signed by nobody anyone trusts).
//
// The first line on standard output is "control on 127.0.0.1:PORT". A test
// connects there and sends "upstream PORT\n": the front opens one listener
// for each kind below, all forwarding to that port, answers
// "trusted P other-host P self-signed P tls1.2 P\n" and closes them when the
// test closes its control connection. So every test program brings its own
// server, and one front started beside Wine serves all of them at once.
//
// Bytes pass through unchanged in both directions: the server's answers keep
// their length or chunks. When either side closes, the other one is closed
// too, after a close_notify to the client.
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const kUsage = "usage: qor_tls_front --certs DIR [--exit-with-parent]\n";

struct Kind {
    const char* name;
    const char* certificate;
    bool tls12Only;
};

// In the order of the control answer.
constexpr Kind kKinds[] = {
    {"trusted", "server.pem", false},
    {"other-host", "other-host.pem", false},
    {"self-signed", "self-signed.pem", false},
    // The protocol of Windows before build 20221, where Qt offers no TLS 1.3.
    {"tls1.2", "server.pem", true},
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "qor_tls_front: " << message << std::endl;
    std::exit(1);
}

SSL_CTX* makeContext(const std::string& dir, const Kind& kind) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) {
        fail("cannot make a TLS context");
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (kind.tls12Only) {
        SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    }
    // A record that carries no data (a key update) must not make a read
    // wait for data: the loop below then polls both sides again.
    SSL_CTX_clear_mode(context, SSL_MODE_AUTO_RETRY);
    const std::string certificate = dir + "/" + kind.certificate;
    const std::string key = dir + "/server.key";
    if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        fail("cannot load " + certificate + " with " + key);
    }
    return context;
}

// A socket listening on 127.0.0.1 at a free port; -1 when that fails.
int listenOnLoopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int portOf(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

int connectToLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

void setReceiveLimit(int fd, int seconds) {
    const timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// One client connection: the handshake, then bytes both ways until one side
// ends.
void serve(int client, SSL_CTX* context, int upstreamPort) {
    // A client that connects and says nothing must not hold a thread for
    // ever.
    setReceiveLimit(client, 15);
    SSL* tls = SSL_new(context);
    SSL_set_fd(tls, client);
    // A refused certificate ends here: the client sends its alert.
    if (SSL_accept(tls) == 1) {
        setReceiveLimit(client, 0);
        const int upstream = connectToLoopback(upstreamPort);
        std::vector<char> buffer(64 * 1024);
        bool open = upstream >= 0;
        while (open) {
            if (SSL_pending(tls) == 0) {
                pollfd sides[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
                if (::poll(sides, 2, -1) < 0) {
                    open = errno == EINTR;
                    continue;
                }
                if (sides[1].revents != 0) {
                    const ssize_t got = ::recv(upstream, buffer.data(), buffer.size(), 0);
                    open = got > 0 && SSL_write(tls, buffer.data(), static_cast<int>(got)) > 0;
                    continue;
                }
                if (sides[0].revents == 0) {
                    continue;
                }
            }
            const int got = SSL_read(tls, buffer.data(), static_cast<int>(buffer.size()));
            if (got > 0) {
                open = sendAll(upstream, buffer.data(), static_cast<size_t>(got));
            } else {
                open = SSL_get_error(tls, got) == SSL_ERROR_WANT_READ;
            }
        }
        SSL_shutdown(tls);
        if (upstream >= 0) {
            ::close(upstream);
        }
    }
    SSL_free(tls);
    ::close(client);
}

void acceptClients(int listener, SSL_CTX* context, int upstreamPort) {
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return; // the listener was shut down
        }
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(serve, client, context, upstreamPort).detach();
    }
}

// "upstream PORT" without the line end; 0 when the line is something else.
int upstreamPortOf(const std::string& line) {
    const std::string prefix = "upstream ";
    if (line.compare(0, prefix.size(), prefix) != 0 || line.size() == prefix.size() ||
        line.size() > prefix.size() + 5) {
        return 0;
    }
    int port = 0;
    for (size_t i = prefix.size(); i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return 0;
        }
        port = port * 10 + (line[i] - '0');
    }
    return port <= 65535 ? port : 0;
}

void control(int connection, SSL_CTX* const* contexts) {
    std::string line;
    char c = 0;
    while (line.size() < 64 && ::recv(connection, &c, 1, 0) == 1 && c != '\n') {
        line += c;
    }
    const int upstreamPort = upstreamPortOf(line);
    std::vector<int> listeners;
    std::string answer;
    for (size_t i = 0; upstreamPort > 0 && i < kKindCount; ++i) {
        const int listener = listenOnLoopback();
        if (listener < 0) {
            break;
        }
        listeners.push_back(listener);
        answer +=
            std::string(answer.empty() ? "" : " ") + kKinds[i].name + " " + std::to_string(portOf(listener));
    }
    if (listeners.size() != kKindCount) {
        answer = upstreamPort > 0 ? "error cannot listen on 127.0.0.1" : "error expected: upstream PORT";
    }
    answer += "\n";
    sendAll(connection, answer.data(), answer.size());

    std::vector<std::thread> accepting;
    if (listeners.size() == kKindCount) {
        for (size_t i = 0; i < kKindCount; ++i) {
            accepting.emplace_back(acceptClients, listeners[i], contexts[i], upstreamPort);
        }
        // Until the test closes the control connection.
        char ignored[256];
        while (::recv(connection, ignored, sizeof ignored, 0) > 0) {
        }
    }
    for (int listener : listeners) {
        ::shutdown(listener, SHUT_RDWR);
    }
    for (auto& thread : accepting) {
        thread.join();
    }
    for (int listener : listeners) {
        ::close(listener);
    }
    ::close(connection);
}

} // namespace

int main(int argc, char** argv) {
    std::string certs;
    bool exitWithParent = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--certs" && i + 1 < argc) {
            certs = argv[++i];
        } else if (arg == "--exit-with-parent") {
            exitWithParent = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "qor_tls_front: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
    }
    if (certs.empty()) {
        std::cerr << "qor_tls_front: --certs DIR is required\n" << kUsage;
        return 2;
    }
    if (exitWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == 1) {
            return 0;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);

    SSL_CTX* contexts[kKindCount];
    for (size_t i = 0; i < kKindCount; ++i) {
        contexts[i] = makeContext(certs, kKinds[i]);
    }
    const int listener = listenOnLoopback();
    if (listener < 0) {
        fail("cannot listen on 127.0.0.1");
    }
    std::cout << "control on 127.0.0.1:" << portOf(listener) << std::endl;
    for (;;) {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            fail(std::string("accept: ") + std::strerror(errno));
        }
        std::thread(control, connection, contexts).detach();
    }
}
