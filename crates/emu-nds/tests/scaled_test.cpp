// Scaled screens.
#include <gtest/gtest.h>
