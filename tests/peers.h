// tests/peers.h
#pragma once
