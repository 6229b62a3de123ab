// Opening a page or file: through the opener a test set, or the desktop's own handler.
#include <mutex>
#include <string>

#include "base/platform.h"

namespace kavlen {
namespace {

std::mutex opener_lock;

DocumentOpener& Opener() {
  static DocumentOpener opener;
  return opener;
}

}  // namespace

void SetDocumentOpener(DocumentOpener opener) {
  std::lock_guard<std::mutex> hold(opener_lock);
  Opener() = std::move(opener);
}

void OpenDocument(const std::string& target) {
  DocumentOpener opener;
  {
    std::lock_guard<std::mutex> hold(opener_lock);
    opener = Opener();
  }
  if (opener)
    opener(target);
  else
    PlatformOpenDocument(target);
}

}  // namespace kavlen
