// tools/kuvtrace/otlp_send.h: where the OpenTelemetry export's requests go:
// an OTLP/HTTP receiver (http:// or https://), or a file that holds one
// request a line.
//
// A receiver gets each request once it is accepted: a refused or failed
// request is tried again a few times with growing pauses, never again after
// a 2xx answer. It does not build the requests (otlp_export).
#ifndef KUVTRACE_OTLP_SEND_H
#define KUVTRACE_OTLP_SEND_H

#include <stdio.h>

#include <memory>
#include <string>
#include <string_view>

class OtlpSink {
 public:
  virtual ~OtlpSink() = default;
  // Delivers one ExportTraceServiceRequest body. False with `error` set when
  // it could not be delivered (after the retries a receiver allows).
  virtual bool send(const std::string &body, std::string &error) = 0;
  // Ends the delivery (a file is flushed and closed). False with `error` set.
  virtual bool close(std::string &) { return true; }
};

struct OtlpHttpOptions {
  int attempts = 5;         // tries of one request
  int firstPauseMs = 200;   // before the second try; doubled before each later one
  int timeoutMs = 10000;    // connecting, and each wait for the receiver
  std::string caFile;       // https: PEM certificates to trust besides the system's
};

struct OtlpUrl {
  bool tls = false;
  std::string host;  // without the brackets of an IPv6 address
  std::string port;  // 80 or 443 when the URL names none
  std::string path;  // the URL's path without a trailing '/', then "/v1/traces"
};

// Splits "http[s]://HOST[:PORT][/PATH]". False with `error` set when `url`
// is not of that form.
bool otlpParseUrl(std::string_view url, OtlpUrl &out, std::string &error);

// The sink for `dest`: a receiver for an http:// or https:// URL, otherwise
// the file at that path ("-": `standardOutput`). Null with `error` set.
std::unique_ptr<OtlpSink> otlpOpenSink(const std::string &dest, const OtlpHttpOptions &options,
                                       FILE *standardOutput, std::string &error);

#endif  // KUVTRACE_OTLP_SEND_H
