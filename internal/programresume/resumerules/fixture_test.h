// Rule sets from the real settings model: lines of an init.lua over the
// built-in default layer, or hand-made settings for shapes no line can make.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/programresume/resumerules/resumerules.h"
#include "internal/settingkeys/settingkeys.h"

namespace internal::programresume::resumerules {

inline void PrintTo(const Line& l, std::ostream* os) { *os << "{" << l.Depth << ", \"" << l.Text << "\"}"; }
inline void PrintTo(const Omission& o, std::ostream* os) {
  *os << "{" << o.Name << ", " << o.Reason << ", " << o.Source.String() << "}";
}

inline void PrintTo(const Verdict& v, std::ostream* os) {
  *os << "{trusted=" << v.Trusted << " rule=" << v.Rule << " reason=" << v.Reason << " flag=" << v.Flag
      << " rewritten=" << v.Rewritten << " command=[";
  for (const auto& w : v.Command) *os << w << ",";
  *os << "]}";
}

}  // namespace internal::programresume::resumerules

namespace internal::programresume::resumerules::testing {

// The lines of one init.lua, each set at its own line number.
class Lines {
 public:
  // value is the JSON the configuration file's table becomes.
  Lines& Set(int64_t line, std::string_view path, std::string_view value) {
    base::Error err = b_.Set(path, value, "init.lua", line);
    EXPECT_FALSE(err) << path << ": " << err.message();
    return *this;
  }

  settings::Resolved Resolve() const {
    auto defaults = settingkeys::Defaults();
    EXPECT_TRUE(defaults);
    settings::Layer file = b_.Layer();
    file.Name = "init.lua";
    return settingkeys::Registry().Resolve(std::vector<settings::Layer>{**defaults, file}).Resolved;
  }

  std::shared_ptr<const resumerules::Set> Compile(bool incomplete = false, std::string_view home = "/home/u") const {
    return resumerules::Compile(Resolve(), incomplete, home);
  }

 private:
  settings::Builder b_{settingkeys::Registry()};
};

inline overlay::Source At(int64_t line) { return overlay::Source{"init.lua", line}; }

// A rule made by hand: one setting of the user's file.
inline settings::Setting UserRule(std::string name, std::string value, int64_t line,
                                  std::vector<settings::Member> members = {}) {
  settings::Setting s;
  s.Key = "resume.trust." + name;
  s.RegisteredKey = "resume.trust";
  s.Item = std::move(name);
  s.Value = std::move(value);
  s.Source = At(line);
  s.Layer = "init.lua";
  s.Members = std::move(members);
  return s;
}

inline std::vector<std::string> Messages(const resumerules::Set& set) {
  std::vector<std::string> out;
  for (const auto& d : set.Diagnostics()) out.push_back(d.Message);
  return out;
}

inline std::vector<std::string> Sources(const resumerules::Set& set) {
  std::vector<std::string> out;
  for (const auto& d : set.Diagnostics()) out.push_back(d.Source);
  return out;
}

inline std::vector<std::string> RuleNames(const resumerules::Set& set) {
  std::vector<std::string> out;
  for (const auto& r : set.Rules()) out.push_back(r.Name);
  return out;
}

}  // namespace internal::programresume::resumerules::testing
