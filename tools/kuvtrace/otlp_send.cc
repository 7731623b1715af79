// tools/kuvtrace/otlp_send.cc: OTLP/HTTP POSTs over TCP or TLS, and the
// file form.
//
// One connection per request ("Connection: close"): a request is small
// beside its spans, and a receiver that restarts between two requests costs
// nothing. TLS verifies the receiver's certificate and host name.
#include "otlp_send.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "fmt/format.h"

namespace {

const char kUserAgent[] = "kuvtrace/" KUVTRACE_VERSION;
// What is kept of an answer: its status line and enough to quote a reason.
const size_t kAnswerKept = 64 * 1024;

void pause(int ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

std::string sslError(const char *what) {
  char text[256];
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fmt::format("{}: {}", what, errno ? strerror(errno) : "connection closed");
  ERR_error_string_n(e, text, sizeof text);
  return fmt::format("{}: {}", what, text);
}

// One connection to the receiver, plain or TLS.
class Connection {
 public:
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }

  bool open(const OtlpUrl &url, SSL_CTX *tls, int timeoutMs, std::string &error) {
    struct addrinfo hints = {}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (int e = getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found)) {
      error = fmt::format("{}: {}", url.host, gai_strerror(e));
      return false;
    }
    error = url.host + ": no address";
    for (struct addrinfo *a = found; a && fd_ < 0; a = a->ai_next) {
      int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
      if (fd < 0) continue;
      if (connectWithin(fd, a, timeoutMs, error))
        fd_ = fd;
      else
        close(fd);
    }
    freeaddrinfo(found);
    if (fd_ < 0) return false;
    // Blocking from here on, each wait bounded by the time-out.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!tls) return true;
    ssl_ = SSL_new(tls);
    // The certificate must name the host as the URL does: an address as an
    // address (which is never sent as the server name), a name as a name.
    unsigned char address[16];
    const bool numeric = inet_pton(AF_INET, url.host.c_str(), address) == 1 ||
                         inet_pton(AF_INET6, url.host.c_str(), address) == 1;
    if (!ssl_ || !SSL_set_fd(ssl_, fd_) ||
        (numeric ? !X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), url.host.c_str())
                 : !SSL_set_tlsext_host_name(ssl_, url.host.c_str()) ||
                       !SSL_set1_host(ssl_, url.host.c_str()))) {
      error = sslError("TLS set-up");
      return false;
    }
    if (SSL_connect(ssl_) != 1) {
      const long verdict = SSL_get_verify_result(ssl_);
      if (verdict != X509_V_OK) {
        // Trying again would meet the same certificate.
        untrusted_ = true;
        error = fmt::format("{}: certificate not accepted: {}", url.host,
                            X509_verify_cert_error_string(verdict));
      } else {
        error = sslError("TLS handshake");
      }
      return false;
    }
    return true;
  }

  // The receiver's certificate was refused.
  bool untrusted() const { return untrusted_; }

  bool writeAll(const char *p, size_t n, std::string &error) {
    while (n > 0) {
      ssize_t w;
      if (ssl_) {
        w = tlsWrite(p, n);
      } else {
        w = ::send(fd_, p, n, MSG_NOSIGNAL);
      }
      if (w < 0 && errno == EINTR && !ssl_) continue;
      if (w <= 0) {
        error = ssl_ ? sslError("sending") : fmt::format("sending: {}", strerror(errno));
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // Reads the answer until the receiver closes; false on a failed read.
  bool readAll(std::string &answer, std::string &error) {
    char buf[16384];
    for (;;) {
      ssize_t r = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR && !ssl_) continue;
      if (r == 0 || (ssl_ && r < 0 && SSL_get_error(ssl_, static_cast<int>(r)) ==
                                          SSL_ERROR_ZERO_RETURN))
        return true;
      if (r < 0) {
        // Everything needed may have come before an unclean close.
        if (!answer.empty()) return true;
        error = ssl_ ? sslError("receiving")
                     : fmt::format("receiving: {}", errno == EAGAIN ? "timed out" : strerror(errno));
        return false;
      }
      if (answer.size() < kAnswerKept) answer.append(buf, static_cast<size_t>(r));
    }
  }

 private:
  static bool connectWithin(int fd, const struct addrinfo *a, int timeoutMs, std::string &error) {
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) return true;
    if (errno != EINPROGRESS) {
      error = fmt::format("connecting: {}", strerror(errno));
      return false;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    int ready;
    while ((ready = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (ready == 0) {
      error = "connecting: timed out";
      return false;
    }
    if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
      error = fmt::format("connecting: {}", strerror(soError ? soError : errno));
      return false;
    }
    return true;
  }

  // SSL_write on a socket the receiver closed raises SIGPIPE: blocked for
  // the call, and a SIGPIPE it raised taken back, so the host of the export
  // (a test, a script's shell) never sees it.
  ssize_t tlsWrite(const char *p, size_t n) {
    sigset_t pipe, old, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE);
    const int w = SSL_write(ssl_, p, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
    const int savedErrno = errno;
    sigpending(&pending);
    if (!wasPending && sigismember(&pending, SIGPIPE)) {
      const struct timespec none = {0, 0};
      sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = savedErrno;
    return w;
  }

  int fd_ = -1;
  SSL *ssl_ = nullptr;
  bool untrusted_ = false;
};

// A receiver's answer: whether to try again, and why it was not accepted.
struct Answer {
  int status = 0;  // the HTTP status, 0 when none came
  bool accepted = false;
  bool worthRetrying = true;
  std::string reason;
};

Answer judge(const std::string &answer) {
  Answer a;
  int major, minor, status;
  if (sscanf(answer.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) != 3) {
    a.reason = "the receiver's answer is not HTTP";
    return a;
  }
  a.status = status;
  a.accepted = status >= 200 && status < 300;
  // Only a receiver that is busy, overloaded or failing may take the same
  // request later; anything else it refused it will refuse again.
  a.worthRetrying = status == 408 || status == 429 || status >= 500;
  if (!a.accepted) {
    const size_t body = answer.find("\r\n\r\n");
    std::string text = body == std::string::npos ? "" : answer.substr(body + 4, 200);
    for (char &c : text)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    const size_t eol = answer.find("\r\n");
    a.reason = answer.substr(0, eol == std::string::npos ? 200 : eol);
    if (!text.empty()) a.reason += ": " + text;
  }
  return a;
}

class HttpSink : public OtlpSink {
 public:
  HttpSink(OtlpUrl url, OtlpHttpOptions options) : url_(std::move(url)), options_(options) {}
  ~HttpSink() override {
    if (tls_) SSL_CTX_free(tls_);
  }

  bool init(std::string &error) {
    if (!url_.tls) return true;
    tls_ = SSL_CTX_new(TLS_client_method());
    if (!tls_ || !SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION)) {
      error = sslError("TLS");
      return false;
    }
    SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, nullptr);
    if (!SSL_CTX_set_default_verify_paths(tls_)) {
      error = sslError("TLS trust store");
      return false;
    }
    if (!options_.caFile.empty() &&
        !SSL_CTX_load_verify_locations(tls_, options_.caFile.c_str(), nullptr)) {
      error = sslError(options_.caFile.c_str());
      return false;
    }
    return true;
  }

  bool send(const std::string &body, std::string &error) override {
    const std::string head = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n",
        url_.path, hostHeader(), kUserAgent, body.size());
    int pauseMs = options_.firstPauseMs;
    std::string last;
    for (int attempt = 1; attempt <= options_.attempts; attempt++) {
      if (attempt > 1) {
        pause(pauseMs);
        pauseMs *= 2;
      }
      Connection c;
      std::string answer, failed;
      if (!c.open(url_, tls_, options_.timeoutMs, failed) ||
          !c.writeAll(head.data(), head.size(), failed) ||
          !c.writeAll(body.data(), body.size(), failed) || !c.readAll(answer, failed)) {
        last = failed;
        if (c.untrusted()) break;
        continue;
      }
      const Answer a = judge(answer);
      if (a.accepted) return true;
      last = a.reason;
      if (!a.worthRetrying) {
        error = fmt::format("the receiver refused a request: {}", last);
        return false;
      }
    }
    error = last.find("certificate not accepted") != std::string::npos
                ? last
                : fmt::format("a request was not accepted after {} tries: {}", options_.attempts,
                              last);
    return false;
  }

 private:
  std::string hostHeader() const {
    const bool v6 = url_.host.find(':') != std::string::npos;
    return (v6 ? "[" + url_.host + "]" : url_.host) + ":" + url_.port;
  }

  OtlpUrl url_;
  OtlpHttpOptions options_;
  SSL_CTX *tls_ = nullptr;
};

class FileSink : public OtlpSink {
 public:
  FileSink(FILE *file, std::string path, bool owned)
      : file_(file), path_(std::move(path)), owned_(owned) {}
  ~FileSink() override {
    if (owned_ && file_) fclose(file_);
  }

  bool send(const std::string &body, std::string &error) override {
    if (fwrite(body.data(), 1, body.size(), file_) != body.size() || fputc('\n', file_) == EOF) {
      error = path_ + ": could not be written";
      return false;
    }
    return true;
  }

  bool close(std::string &error) override {
    const bool failed = fflush(file_) != 0 || ferror(file_) != 0;
    const bool closeFailed = owned_ && fclose(file_) != 0;
    file_ = owned_ ? nullptr : file_;
    owned_ = false;
    if (failed || closeFailed) {
      error = path_ + ": could not be written";
      return false;
    }
    return true;
  }

 private:
  FILE *file_;
  std::string path_;
  bool owned_;
};

}  // namespace

bool otlpParseUrl(std::string_view url, OtlpUrl &out, std::string &error) {
  out = OtlpUrl();
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
    out.tls = true;
  } else {
    error = std::string(url) + ": not an http:// or https:// URL";
    return false;
  }
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos || path.find_first_of("?#") != path.npos) {
    error = std::string(url) + ": user names, queries and fragments are not taken";
    return false;
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      error = std::string(url) + ": unclosed '[' in the host";
      return false;
    }
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) {
      error = std::string(url) + ": text after the host's ']'";
      return false;
    }
    if (!after.empty()) port = after.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) {
    error = std::string(url) + ": no host";
    return false;
  }
  if (port.empty()) port = out.tls ? "443" : "80";
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(port)) == 0 || std::stoi(std::string(port)) > 65535) {
    error = std::string(url) + ": not a port number";
    return false;
  }
  out.port = port;
  while (path.ends_with("/")) path.remove_suffix(1);
  out.path = std::string(path) + "/v1/traces";
  return true;
}

std::unique_ptr<OtlpSink> otlpOpenSink(const std::string &dest, const OtlpHttpOptions &options,
                                       FILE *standardOutput, std::string &error) {
  if (dest.starts_with("http://") || dest.starts_with("https://")) {
    OtlpUrl url;
    if (!otlpParseUrl(dest, url, error)) return nullptr;
    auto sink = std::make_unique<HttpSink>(std::move(url), options);
    if (!sink->init(error)) return nullptr;
    return sink;
  }
  if (dest == "-") return std::make_unique<FileSink>(standardOutput, "standard output", false);
  FILE *file = fopen(dest.c_str(), "we");
  if (!file) {
    error = dest + ": " + strerror(errno);
    return nullptr;
  }
  return std::make_unique<FileSink>(file, dest, true);
}
