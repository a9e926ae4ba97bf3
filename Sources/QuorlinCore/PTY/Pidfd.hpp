#pragma once

// glibc 2.36 declares the pidfd calls without C linkage for C++ callers.
extern "C" {
#include <sys/pidfd.h>
}
