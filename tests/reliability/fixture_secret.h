// tests/reliability/fixture_secret.h: the protected value the fault fixtures
// trace, which must never reach a trace file readable.
#ifndef KUVLOG_TESTS_RELIABILITY_FIXTURE_SECRET_H
#define KUVLOG_TESTS_RELIABILITY_FIXTURE_SECRET_H

static const char kFixtureSecret[] = "kuvlog-fixture-secret:7f3a9c41e2b86d05";

#endif  // KUVLOG_TESTS_RELIABILITY_FIXTURE_SECRET_H
