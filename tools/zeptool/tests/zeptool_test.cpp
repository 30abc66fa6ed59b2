#include <gtest/gtest.h>
TEST(Zeptool, Placeholder) {}
