// Precompiled for the test programs.
#pragma once
#ifdef __cplusplus
#include <gtest/gtest.h>
#endif
