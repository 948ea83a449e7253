// The fixture of the loader's tests: a temporary configuration directory,
// a second one outside it, and keys as the server hands them over.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/encoding/hash.h"
#include "internal/script/script.h"
#include "sdk/apitypes/config.h"
#include "sdk/block/input/binding.h"

namespace internal::config {

class LoaderTest : public ::testing::Test {
 public:
  void SetUp() override {
    char t[] = "/tmp/jovconf.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    char u[] = "/tmp/jovfar.XXXXXX";
    ASSERT_NE(::mkdtemp(u), nullptr);
    dir2_ = u;
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(dir2_);
  }
  std::string path() const { return dir_ + "/init.lua"; }
  const std::string& dir() const { return dir_; }
  const std::string& dir2() const { return dir2_; }
  // Replaces the file at once: a load never sees half of it.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(dir_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::path tmp = p;
    tmp += ".tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    std::filesystem::rename(tmp, p);
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(std::filesystem::path(dir_) / rel, std::ios::binary);
    std::stringstream b;
    b << in.rdbuf();
    return b.str();
  }

 private:
  std::string dir_, dir2_;
};

inline script::Event key(std::string_view text) {
  auto b = ::sdk::block::input::ParseKeyBinding(text);
  EXPECT_TRUE(b) << text;
  return script::Event{.Source = "input",
                       .Type = "key",
                       .InputKey = b ? b->Event(::sdk::block::input::KeyAction::Press) : ::sdk::block::input::KeyEvent{},
                       .HasInputKey = true};
}

inline std::vector<std::string> diagTexts(const std::vector<::sdk::apitypes::ConfigDiagnostic>& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) out.push_back(d.Severity.String() + ": " + d.Message);
  return out;
}

inline std::string sha256Hex(std::string_view bytes) { return base::HexEncode(base::Sha256(bytes)); }

}  // namespace internal::config
