// tests/harness.h
#pragma once
