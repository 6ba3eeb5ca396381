// The console's TLS set-up against real clients.

#include <gtest/gtest.h>
