// A fresh folder for the link logs of one test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "bluetooth/link_log.h"

namespace kavlen::testing {

class LogFolder {
 public:
  LogFolder() {
    // A name no other folder has, made on every platform the links run on.
    std::random_device random;
    for (;;) {
      std::filesystem::path candidate =
          std::filesystem::temp_directory_path() / ("kavlen-logs." + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate.string();
        break;
      }
      if (error) throw std::filesystem::filesystem_error("log folder", candidate, error);
    }
    SetLinkLogFolder(path_);
  }
  ~LogFolder() {
    SetLinkLogFolder({});
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  bool Exists(const std::string& name) const { return std::filesystem::exists(path_ + "/" + name); }
  // The file as it stands on disk.
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
};

}  // namespace kavlen::testing
