// Feeds arbitrary bytes, as the Desktop Manager's replies, through the message cutter and every
// body parser, and checks that what parses encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "blackberry/desktop_manager_wire.h"

namespace wire = kavlen::dmwire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  for (;;) {
    wire::Message message;
    std::size_t used = 0;
    wire::Cut cut = wire::CutMessage(data + at, size - at, &message, &used);
    if (cut != wire::Cut::kMessage) break;
    if (used < 5 || used > size - at) std::abort();
    at += used;
    std::vector<std::uint32_t> phones;
    if (wire::ParsePhones(message.body, &phones) &&
        wire::EncodePhones(phones).substr(5) !=
            std::string(message.body.begin(), message.body.end())) {
      std::abort();
    }
    kavlen::HResult result = 0;
    if (wire::ParseError(message.body, &result) && !kavlen::Failed(result)) std::abort();
    std::uint32_t attempts = 0;
    wire::ParseChallenge(message.body, &attempts);
    std::uint32_t phone = 0;
    std::u16string name;
    if (wire::ParseOpen(message.body, &phone, &name) &&
        wire::EncodeOpen(phone, name.c_str()).substr(5) !=
            std::string(message.body.begin(), message.body.end())) {
      std::abort();
    }
  }
  return 0;
}
