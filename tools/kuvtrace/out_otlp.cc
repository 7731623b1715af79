// tools/kuvtrace/out_otlp.cc: --otlp DEST, the trace files as OpenTelemetry
// spans for a collector (OTLP/HTTP JSON), or into a file of one request a
// line.
//
// The files are read one after another. Protected values stay sealed
// whatever keys were given: the data leaves the machine.
#include "otlp_export.h"
#include "reader.h"

int runOtlp(const ReaderOptions &options, FILE *out, FILE *err) {
  ReaderOptions sealed = options;
  sealed.keyFiles.clear();
  ReaderInput input;
  ReaderFilter filter;
  if (int status = readerOpen(sealed, input, &filter, err)) return status;
  std::string error;
  OtlpHttpOptions http;
  http.caFile = options.otlpCaFile;
  std::unique_ptr<OtlpSink> sink = otlpOpenSink(options.otlp, http, out, error);
  if (!sink) {
    fprintf(err, "kuvtrace: %s\n", error.c_str());
    return 2;
  }
  TrcValueStyle style = readerValueStyle(options);
  style.showUnsealed = false;
  OtlpLimits limits;
  if (options.otlpBatch > 0) limits.spansPerRequest = static_cast<size_t>(options.otlpBatch);
  OtlpExporter exporter(*sink, style, options.otlpHost, limits);
  bool ok = true;
  for (auto &f : input.files()) {
    if (!(ok = exporter.file(*f, filter, error))) break;
    input.fds().release(*f);  // one file at a time
  }
  if (ok) ok = exporter.finish(error);
  std::string closing;
  if (!sink->close(closing) && ok) {
    ok = false;
    error = closing;
  }
  // The count goes where it cannot mix with requests written to standard
  // output.
  FILE *summary = options.otlp == "-" ? err : out;
  fprintf(summary, "%s: %llu spans in %llu requests\n", options.otlp.c_str(),
          static_cast<unsigned long long>(exporter.spans()),
          static_cast<unsigned long long>(exporter.requests()));
  if (!ok) {
    fprintf(err, "kuvtrace: %s: %s\n", options.otlp.c_str(), error.c_str());
    return 2;
  }
  if (input.reportLost(err)) return 2;
  if (exporter.sawDamage()) {
    fprintf(err, "kuvtrace: damage found; `kuvtrace check` names it\n");
    return 1;
  }
  return 0;
}
