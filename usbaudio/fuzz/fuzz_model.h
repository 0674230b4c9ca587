// The model's fuzz entry, shared by the libFuzzer build and the plain corpus driver.
#pragma once
#include <cstddef>
#include <cstdint>

struct FuzzModelStats {
    uint64_t runs = 0, started = 0, configured = 0;
};

void FuzzModelBoot();
FuzzModelStats FuzzModelCounters();
void FuzzModelOnce(const uint8_t *data, size_t size);
void FuzzModelShutdown();
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
