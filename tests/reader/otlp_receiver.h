// tests/reader/otlp_receiver.h: a small OTLP/HTTP receiver on 127.0.0.1 for
// the export's tests, and a strict check of the OTLP JSON form.
//
// The receiver answers each request with the next status of its script (the
// last one repeats) and keeps every request it read; it speaks just enough
// HTTP/1.1 for one request per connection, over TLS when given a certificate.
#ifndef TESTS_READER_OTLP_RECEIVER_H
#define TESTS_READER_OTLP_RECEIVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Plays the collector's side of a trace export and judges the JSON it was sent. The constructor
// opens the listening socket and starts one thread, which takes connections one after another,
// reads a request, picks its status, stores it and answers. Tests send to url() and fetch copies
// through requests(), which shares a mutex with that thread. The destructor stops and joins the
// thread before it frees the socket and TLS context. otlpFormFault stands apart and walks an
// already parsed body.
struct OtlpRequest {
  std::string method, path, contentType;
  std::string body;
  // Set just before the request is stored, so what requests() returns carries a status from the
  // script.
  int answered = 0;  // the status it was given
};

class OtlpReceiver {
 public:
  // The script needs at least one status, since the last entry is repeated once it runs out.
  explicit OtlpReceiver(std::vector<int> script = {200}, const std::string &certificate = "",
                        const std::string &key = "")
      : script_(std::move(script)) {
    if (!certificate.empty()) {
      tls_ = SSL_CTX_new(TLS_server_method());
      // If the certificate or key cannot be loaded, the constructor ends here with no socket and
      // no thread, and url() shows port 0.
      if (SSL_CTX_use_certificate_chain_file(tls_, certificate.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(tls_, key.c_str(), SSL_FILETYPE_PEM) != 1)
        return;
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still 0, so the kernel picks a free one and getsockname reads it
    // back; receivers can thus run side by side.
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // The socket is already listening, so a client may connect as soon as the constructor returns,
    // even before the thread first runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~OtlpReceiver() {
    stop_ = true;
    // The join comes before the close because the thread polls and accepts on fd_. An idle thread
    // notices stop_ within about 50 ms.
    if (thread_.joinable()) thread_.join();
    close(fd_);
    if (tls_) SSL_CTX_free(tls_);
  }
  std::string url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  std::vector<OtlpRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can inspect it while further requests
    // arrive.
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      // The short time-out brings the loop back to check stop_ even when no client connects.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      struct timeval tv = {5, 0};
      // A client that stays silent for 5 seconds makes the read fail, so it cannot hold up the
      // only serving thread for good.
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL *ssl = nullptr;
      if (tls_) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1) {  // the client did not trust us: nothing read
          SSL_free(ssl);
          close(c);
          continue;
        }
      }
      auto readSome = [&](char *buf, size_t n) -> ssize_t {
        // Both calls return 0 or less at the end or on an error, so readRequest can treat plain
        // and TLS connections alike.
        return ssl ? SSL_read(ssl, buf, static_cast<int>(n)) : read(c, buf, n);
      };
      OtlpRequest r;
      if (readRequest(readSome, r)) {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t n = requests_.size();
        // With the script {503, 200}, request 0 gets 503 and request 1 gets 200; for request 2 the
        // index would pass the end, so the last entry, 200, is used again.
        r.answered = script_[n < script_.size() ? n : script_.size() - 1];
        // Storing comes before answering, so a client that has its answer can already find its
        // request in requests().
        requests_.push_back(r);
      }
      const std::string body = r.answered == 200 ? "{}" : "{\"message\":\"not now\"}";
      const std::string answer = "HTTP/1.1 " + std::to_string(r.answered) +
                                 (r.answered == 200 ? " OK" : " Refused") +
                                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                 body;
      if (ssl) {
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
        SSL_free(ssl);
      } else {
        (void)!write(c, answer.data(), answer.size());
      }
      close(c);
    }
  }

  // Collects data until the headers and the announced body length are complete. Returns false if
  // the peer closes, fails or times out before that, so a partial request is never stored.
  template <typename Read>
  static bool readRequest(Read &readSome, OtlpRequest &r) {
    std::string data;
    char buf[65536];
    size_t headEnd = std::string::npos, length = 0;
    for (;;) {
      // The 4 is the length of the blank-line marker: with headEnd 120 and a body of 10 bytes, 134
      // bytes must have arrived.
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + length) break;
      ssize_t n = readSome(buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
      // The search covers all data so far, so a marker split between two reads is still found.
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        const std::string head = data.substr(0, headEnd);
        // For "POST /v1/traces HTTP/1.1" the blanks are at 4 and 15, so the path is the 10
        // characters from position 5.
        const size_t sp = head.find(' '), sp2 = head.find(' ', sp + 1);
        r.method = head.substr(0, sp);
        r.path = head.substr(sp + 1, sp2 - sp - 1);
        r.contentType = header(head, "content-type");
        // The leading zero turns a missing header into length 0 instead of an exception, and
        // "0512" is still read as decimal 512.
        length = std::stoul("0" + header(head, "content-length"));
      }
    }
    r.body = data.substr(headEnd + 4, length);
    return true;
  }

  // Expects the name in lower case, because only the received key is lowered. The first match
  // wins, and an absent header gives the same "" as an empty one.
  static std::string header(const std::string &head, const std::string &name) {
    size_t at = 0;
    // Starting at the first line break skips the request line.
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      const size_t colon = head.find(':', at);
      std::string key = head.substr(at, colon - at);
      for (char &ch : key) ch = static_cast<char>(tolower(ch));
      if (key == name) {
        // The last header has no line break after it, since head was cut before the blank line;
        // its value then runs to the end.
        const size_t eol = head.find("\r\n", colon);
        std::string v = head.substr(colon + 1, eol == std::string::npos ? eol : eol - colon - 1);
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        return v;
      }
    }
    return "";
  }

  SSL_CTX *tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> script_;
  // Atomic because the destructor sets it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards requests_; script_ needs no lock, as it does not change after construction.
  std::mutex mutex_;
  std::vector<OtlpRequest> requests_;
};

// The checks a collector makes of an ExportTraceServiceRequest in JSON:
// only known field names, ids as lower-case hex of the right length and not
// all zero, times as strings of digits with the end not before the start,
// attributes as key and one typed value. Returns "" or the first fault.
inline std::string otlpFormFault(const nlohmann::json &request) {
  using nlohmann::json;
  // Reports extra field names only; an absent field passes this check.
  auto only = [](const json &o, std::set<std::string> allowed) -> std::string {
    if (!o.is_object()) return "not an object: " + o.dump().substr(0, 80);
    for (auto &[k, v] : o.items())
      if (!allowed.count(k)) return "unknown field " + k;
    return "";
  };
  // n counts hex characters, two for each byte: 32 for a 16-byte trace id, 16 for an 8-byte span
  // id.
  auto hexId = [](const json &v, size_t n) {
    if (!v.is_string() || v.get<std::string>().size() != n) return false;
    const std::string s = v.get<std::string>();
    return s.find_first_not_of("0123456789abcdef") == std::string::npos &&
           s != std::string(n, '0');
  };
  // The JSON form writes 64-bit numbers as strings, because many JSON readers lose precision above
  // 2^53.
  auto digits = [](const json &v) {
    return v.is_string() && !v.get<std::string>().empty() &&
           v.get<std::string>().find_first_not_of("0123456789") == std::string::npos;
  };
  auto attributes = [&](const json &list) -> std::string {
    if (!list.is_array()) return "attributes not an array";
    std::set<std::string> keys;
    for (const json &a : list) {
      if (std::string f = only(a, {"key", "value"}); !f.empty()) return f;
      // insert reports false in second when the key is already there, which is how a repeated key
      // is caught.
      if (!a["key"].is_string() || !keys.insert(a["key"].get<std::string>()).second)
        return "attribute key missing or repeated: " + a.dump();
      const json &v = a["value"];
      if (std::string f = only(v, {"stringValue", "intValue"}); !f.empty()) return f;
      // Only the two known names can be left here, so a size of 1 rules out both an empty value
      // and one with both types.
      if (v.size() != 1) return "attribute value of not one type";
      if (v.contains("intValue") && !(v["intValue"].is_string() &&
                                      v["intValue"].get<std::string>().find_first_not_of(
                                          "-0123456789") == std::string::npos))
        return "intValue not a string of digits";
      if (v.contains("stringValue") && !v["stringValue"].is_string()) return "stringValue";
    }
    return "";
  };
  if (std::string f = only(request, {"resourceSpans"}); !f.empty()) return f;
  if (!request["resourceSpans"].is_array() || request["resourceSpans"].empty())
    return "no resourceSpans";
  for (const json &rs : request["resourceSpans"]) {
    if (std::string f = only(rs, {"resource", "scopeSpans"}); !f.empty()) return f;
    if (std::string f = only(rs["resource"], {"attributes"}); !f.empty()) return f;
    if (std::string f = attributes(rs["resource"]["attributes"]); !f.empty()) return f;
    for (const json &ss : rs["scopeSpans"]) {
      if (std::string f = only(ss, {"scope", "spans"}); !f.empty()) return f;
      if (std::string f = only(ss["scope"], {"name", "version"}); !f.empty()) return f;
      for (const json &s : ss["spans"]) {
        if (std::string f = only(s, {"traceId", "spanId", "parentSpanId", "name", "kind",
                                     "startTimeUnixNano", "endTimeUnixNano", "attributes",
                                     "events", "droppedEventsCount", "status"});
            !f.empty())
          return f;
        if (!hexId(s["traceId"], 32) || !hexId(s["spanId"], 16)) return "bad id: " + s.dump();
        // A root span has no parent and leaves the field out; an all-zero id in its place is a
        // fault.
        if (s.contains("parentSpanId") && !hexId(s["parentSpanId"], 16)) return "bad parent id";
        // Kind 1 is an internal span in OTLP.
        if (!s["name"].is_string() || s["kind"] != 1) return "name or kind";
        // The digit checks come first so that stoull gets digits only. Comparing as numbers
        // matters, since "9" sorts after "10" as text; equal times pass.
        if (!digits(s["startTimeUnixNano"]) || !digits(s["endTimeUnixNano"]) ||
            std::stoull(s["endTimeUnixNano"].get<std::string>()) <
                std::stoull(s["startTimeUnixNano"].get<std::string>()))
          return "times: " + s.dump();
        if (std::string f = attributes(s["attributes"]); !f.empty()) return f;
        for (const json &e : s["events"]) {
          if (std::string f = only(e, {"timeUnixNano", "name", "attributes"}); !f.empty())
            return f;
          if (!digits(e["timeUnixNano"]) || !e["name"].is_string()) return "event";
          if (std::string f = attributes(e["attributes"]); !f.empty()) return f;
        }
        // A span may have no status, but one that is present must be code 2, OTLP's error, with a
        // message.
        if (s.contains("status")) {
          if (std::string f = only(s["status"], {"code", "message"}); !f.empty()) return f;
          if (s["status"]["code"] != 2 || !s["status"]["message"].is_string()) return "status";
        }
      }
    }
  }
  // Reached when no check failed; an empty spans list also ends here, because its loop has nothing
  // to test.
  return "";
}

#endif  // TESTS_READER_OTLP_RECEIVER_H
