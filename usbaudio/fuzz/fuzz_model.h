// The model's fuzz entry, shared by the libFuzzer build and the plain corpus driver.
#pragma once
#include <cstddef>
#include <cstdint>

void FuzzModelBoot();
void FuzzModelOnce(const uint8_t *data, size_t size);
void FuzzModelShutdown();
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
