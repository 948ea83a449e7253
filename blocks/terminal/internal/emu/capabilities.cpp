#include "blocks/terminal/internal/emu/capabilities.h"

#include <algorithm>
#include <array>
#include <utility>

namespace blocks::terminal::internal::emu {

namespace {

// Values in terminfo source notation: \E is ESC, ^X a control character.
struct Cap {
  std::string_view name;
  std::string_view value;
};

// Sorted by name.
constexpr Cap kCaps[] = {
    {"AX", ""},
    {"BD", "\\E[?2004l"},
    {"BE", "\\E[?2004h"},
    {"Clmg", "\\E[s"},
    {"Cmg", "\\E[%i%p1%d;%p2%ds"},
    {"Co", "256"},
    {"Dsmg", "\\E[?69l"},
    {"E3", "\\E[3J"},
    {"Enmg", "\\E[?69h"},
    {"Ms", "\\E]52;%p1%s;%p2%s\\E\\\\"},
    {"PE", "\\E[201~"},
    {"PS", "\\E[200~"},
    {"Pst", "\\E]7501;%p1%s\\E\\\\"},
    {"RV", "\\E[>c"},
    {"Rmol", "\\E[55m"},
    {"Se", "\\E[2 q"},
    {"Setulc", "\\E[58:2::%p1%{65536}%/%d:%p1%{256}%/%{255}%&%d:%p1%{255}%&%dm"},
    {"Smol", "\\E[53m"},
    {"Smulx", "\\E[4:%p1%dm"},
    {"Ss", "\\E[%p1%d q"},
    {"Su", ""},
    {"Sync", "\\E[?2026%?%p1%{1}%-%tl%eh%;"},
    {"Tc", ""},
    {"XM", "\\E[?1006;1000%?%p1%{1}%=%th%el%;"},
    {"XR", "\\E[>0q"},
    {"XT", ""},
    {"am", ""},
    {"bce", ""},
    {"bel", "^G"},
    {"blink", "\\E[5m"},
    {"bold", "\\E[1m"},
    {"cbt", "\\E[Z"},
    {"ccc", ""},
    {"civis", "\\E[?25l"},
    {"clear", "\\E[H\\E[2J"},
    {"cnorm", "\\E[?12l\\E[?25h"},
    {"colors", "256"},
    {"cols", "80"},
    {"cr", "\\r"},
    {"csr", "\\E[%i%p1%d;%p2%dr"},
    {"cub", "\\E[%p1%dD"},
    {"cub1", "^H"},
    {"cud", "\\E[%p1%dB"},
    {"cud1", "\\n"},
    {"cuf", "\\E[%p1%dC"},
    {"cuf1", "\\E[C"},
    {"cup", "\\E[%i%p1%d;%p2%dH"},
    {"cuu", "\\E[%p1%dA"},
    {"cuu1", "\\E[A"},
    {"cvvis", "\\E[?12;25h"},
    {"dch", "\\E[%p1%dP"},
    {"dch1", "\\E[P"},
    {"dim", "\\E[2m"},
    {"dl", "\\E[%p1%dM"},
    {"dl1", "\\E[M"},
    {"dsl", "\\E]2;\\007"},
    {"ech", "\\E[%p1%dX"},
    {"ed", "\\E[J"},
    {"el", "\\E[K"},
    {"el1", "\\E[1K"},
    {"fd", "\\E[?1004l"},
    {"fe", "\\E[?1004h"},
    {"flash", "\\E[?5h$<100/>\\E[?5l"},
    {"fsl", "^G"},
    {"fullkbd", ""},
    {"home", "\\E[H"},
    {"hpa", "\\E[%i%p1%dG"},
    {"hs", ""},
    {"ht", "^I"},
    {"hts", "\\EH"},
    {"ich", "\\E[%p1%d@"},
    {"il", "\\E[%p1%dL"},
    {"il1", "\\E[L"},
    {"ind", "\\n"},
    {"indn", "\\E[%p1%dS"},
    {"initc", "\\E]4;%p1%d;rgb:%p2%{255}%*%{1000}%/%2.2X/%p3%{255}%*%{1000}%/%2.2X/%p4%{255}%*%{1000}%/%2.2X\\E\\\\"},
    {"invis", "\\E[8m"},
    {"it", "8"},
    {"kbs", "^?"},
    {"kcub1", "\\EOD"},
    {"kcud1", "\\EOB"},
    {"kcuf1", "\\EOC"},
    {"kcuu1", "\\EOA"},
    {"kdch1", "\\E[3~"},
    {"kend", "\\EOF"},
    {"kf1", "\\EOP"},
    {"kf10", "\\E[21~"},
    {"kf11", "\\E[23~"},
    {"kf12", "\\E[24~"},
    {"kf2", "\\EOQ"},
    {"kf3", "\\EOR"},
    {"kf4", "\\EOS"},
    {"kf5", "\\E[15~"},
    {"kf6", "\\E[17~"},
    {"kf7", "\\E[18~"},
    {"kf8", "\\E[19~"},
    {"kf9", "\\E[20~"},
    {"khome", "\\EOH"},
    {"kich1", "\\E[2~"},
    {"km", ""},
    {"kmous", "\\E[<"},
    {"knp", "\\E[6~"},
    {"kpp", "\\E[5~"},
    {"kxIN", "\\E[I"},
    {"kxOUT", "\\E[O"},
    {"lines", "24"},
    {"mc5i", ""},
    {"mir", ""},
    {"msgr", ""},
    {"npc", ""},
    {"oc", "\\E]104\\007"},
    {"op", "\\E[39;49m"},
    {"pairs", "32767"},
    {"rc", "\\E8"},
    {"rep", "%p1%c\\E[%p2%{1}%-%db"},
    {"rev", "\\E[7m"},
    {"ri", "\\EM"},
    {"rin", "\\E[%p1%dT"},
    {"ritm", "\\E[23m"},
    {"rmacs", "\\E(B"},
    {"rmam", "\\E[?7l"},
    {"rmcup", "\\E[?1049l"},
    {"rmir", "\\E[4l"},
    {"rmkx", "\\E[?1l\\E>"},
    {"rmso", "\\E[27m"},
    {"rmul", "\\E[24m"},
    {"rs1", "\\Ec"},
    {"rv", "\\E\\\\[[0-9]+;[0-9]+;[0-9]+c"},
    {"sc", "\\E7"},
    {"setab", "\\E[%?%p1%{8}%<%t4%p1%d%e%p1%{16}%<%t10%p1%{8}%-%d%e48;5;%p1%d%;m"},
    {"setaf", "\\E[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m"},
    {"setrgbb", "\\E[48:2:%p1%d:%p2%d:%p3%dm"},
    {"setrgbf", "\\E[38:2:%p1%d:%p2%d:%p3%dm"},
    {"sgr0", "\\E(B\\E[m"},
    {"sitm", "\\E[3m"},
    {"smacs", "\\E(0"},
    {"smam", "\\E[?7h"},
    {"smcup", "\\E[?1049h"},
    {"smir", "\\E[4h"},
    {"smkx", "\\E[?1h\\E="},
    {"smso", "\\E[7m"},
    {"smul", "\\E[4m"},
    {"smxx", "\\E[9m"},
    {"rmxx", "\\E[29m"},
    {"tbc", "\\E[3g"},
    {"tsl", "\\E]2;"},
    {"u6", "\\E[%i%d;%dR"},
    {"u7", "\\E[6n"},
    {"u8", "\\E[?%[;0123456789]c"},
    {"u9", "\\E[c"},
    {"vpa", "\\E[%i%p1%dd"},
    {"xenl", ""},
    {"xm", "\\E[<%i%p3%d;%p1%d;%p2%d;%?%p4%tM%em%;"},
    {"xr", "\\EP>\\|[ -~]+a\\E\\\\"},
};

// Turns terminfo source notation into the bytes it stands for.
std::string Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      switch (n) {
        case 'E':
        case 'e':
          out.push_back('\x1b');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '0':
          if (i + 2 < v.size() && v[i + 1] == '0' && v[i + 2] == '7') {
            out.push_back('\x07');
            i += 2;
          } else {
            out.push_back('\x80');  // terminfo's \0 is stored as 0x80
          }
          break;
        default:
          out.push_back(n);
      }
    } else if (c == '^' && i + 1 < v.size()) {
      char n = v[++i];
      out.push_back(n == '?' ? '\x7f' : static_cast<char>(n & 0x1f));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

class Builtin final : public Capabilities {
 public:
  std::optional<std::string> lookup(std::string_view name) const override {
    for (const Cap& c : kCaps) {
      if (c.name == name) return Unescape(c.value);
    }
    return std::nullopt;
  }
};

}  // namespace

const Capabilities& BuiltinCapabilities() {
  static const Builtin caps;
  return caps;
}

}  // namespace blocks::terminal::internal::emu
