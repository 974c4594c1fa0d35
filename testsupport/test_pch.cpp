// The object that carries the tests' precompiled header.
#include <gtest/gtest.h>
