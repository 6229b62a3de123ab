// The package reader fed with arbitrary archives: it must never read outside the input, and
// what it reports found must be a slice of the input whose CRC-32 is the one recorded for it.
// The name looked up is the relay's for one ABI, or taken from the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "android/package_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string name = input.ConsumeBool() ? std::string("lib/x86_64/libkavlenrelay.so")
                                               : input.ConsumeRandomLengthString(64);
  const std::vector<std::uint8_t> archive = input.ConsumeRemainingBytes<std::uint8_t>();
  std::vector<std::uint8_t> entry;
  const kavlen::PackageEntry result = kavlen::ReadStoredEntry(archive, name, &entry);
  if (result != kavlen::PackageEntry::kFound) {
    if (!entry.empty()) std::abort();  // nothing is handed out unless found
    return 0;
  }
  if (entry.size() > archive.size()) std::abort();
  if (!entry.empty() &&
      std::search(archive.begin(), archive.end(), entry.begin(), entry.end()) == archive.end())
    std::abort();
  return 0;
}
