// tests/harness.cc
#include "tests/harness.h"
