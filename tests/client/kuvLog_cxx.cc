// tests/client/kuvLog_cxx.cc: the binding's source compiled as C++, for the
// test program that is bound by bare name.
#include "KUVLog/client/kuvLog.c"
