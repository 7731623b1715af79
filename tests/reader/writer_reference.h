// tests/reader/writer_reference.h: the JSON and Chrome writers built on an
// nlohmann::json value per event, kept as the reference of their bytes.
#ifndef TESTS_READER_WRITER_REFERENCE_H
#define TESTS_READER_WRITER_REFERENCE_H

#include <string>

#include "reader.h"

// What --json writes for `options`, and its exit status.
std::string referenceJson(const ReaderOptions &options, int *status);
// What --chrome - writes to standard output for `options`, and its exit status.
std::string referenceChrome(const ReaderOptions &options, int *status);

#endif  // TESTS_READER_WRITER_REFERENCE_H
