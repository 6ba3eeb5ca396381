// Who holds what, and who gives way.

#include <gtest/gtest.h>
