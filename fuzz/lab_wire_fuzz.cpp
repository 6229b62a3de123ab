// Feeds arbitrary lines of the phone lab's Bluetooth wire to the program's parser, and checks
// that what it accepts formats back to an address it parses again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bluetooth/lab_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<kavlen::LabLine> line = kavlen::ParseLabLine(text);
  if (line && line->kind == kavlen::LabLine::Kind::kDevice) {
    std::array<std::uint8_t, 6> again{};
    if (!kavlen::ParseBdAddress(kavlen::FormatBdAddress(line->address), &again) ||
        again != line->address)
      __builtin_trap();
  }
  return 0;
}
