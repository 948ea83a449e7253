// The string library.
#include <algorithm>
#include <any>
#include <cmath>

#include "base/text/case.h"
#include "lua/lib/format.h"
#include "lua/lib/lib.h"
#include "lua/pm/pm.h"

namespace lua::lib {

namespace {

// Gives null when the context can never be canceled, so the matcher has no signal to watch.
// Otherwise the pointer refers into L and is good only while L keeps that context.
const base::SignalView* doneOf(LState* L) { return L->ctxDone.CanClose() ? &L->ctxDone : nullptr; }

[[noreturn]] void raisePatternError(LState* L, const pm::Error& e) {
  // A match stopped by cancellation reports the context's own error, such as "context canceled",
  // and not a pattern error.
  if (e.Canceled) CheckContext(L);
  L->raiseError(1, e.String());
}

// The one way into the pattern matcher for this library; failures become Lua errors here, so
// callers handle only a result that may be empty. With anchors false a leading ^ is an ordinary
// character, which gmatch needs. The offset is a zero-based byte position, and a negative resume
// in the result means that nothing is left to search.
pm::FindResult search(LState* L, std::string_view pat, std::string_view s, int offset, int limit, bool anchors) {
  pm::FindResult r = anchors ? pm::Find(pat, s, offset, limit, doneOf(L)) : pm::FindUnanchored(pat, s, offset, limit, doneOf(L));
  if (r.err) raisePatternError(L, *r.err);
  return r;
}

// The index i counts slots, not captures: slots 0 and 1 hold the start and end of the whole match,
// 2 and 3 those of the first capture. A position capture is already one-based, so "()b()" on "abc"
// gives 2 and 3 with no adjustment.
LValue captureValue(LState* L, std::string_view s, const pm::MatchData& m, size_t i) {
  if (m.IsPosCapture(i)) return LValue(static_cast<double>(m.Capture(i)));
  uint32_t a = m.Capture(i), b = m.Capture(i + 1);
  // The comparison keeps the unsigned subtraction from wrapping to a huge length when the end is
  // below the start.
  return LValue(L->NewString(s.substr(a, b >= a ? b - a : 0)));
}

// Pushes the captures of m, or the whole match when it has none.
int pushCaptures(LState* L, std::string_view s, const pm::MatchData& m, bool wholeIfNone) {
  // Two slots belong to the whole match and two to each capture, so a pattern with two captures
  // has n = 6 and pushes (6 - 2) / 2 = 2 values.
  size_t n = m.CaptureLength();
  if (n <= 2) {
    if (!wholeIfNone) return 0;
    L->Push(captureValue(L, s, m, 0));
    return 1;
  }
  for (size_t i = 2; i + 1 < n; i += 2) L->Push(captureValue(L, s, m, i));
  return static_cast<int>((n - 2) / 2);
}

// Turns a one-based Lua start into a zero-based offset kept within 0 and n. For n = 3, -1 becomes
// 3 and then 2, the last byte. A start of 10 becomes 3, one past the end, where an empty pattern
// can still match.
int startOffset(int64_t init, size_t n) {
  int64_t len = static_cast<int64_t>(n);
  if (init < 0) init += len + 1;
  int64_t st = init - 1;
  return static_cast<int>(std::clamp<int64_t>(st, 0, len));
}

int strByte(LState* L) {
  std::string_view s = L->CheckString(1);
  int64_t n = static_cast<int64_t>(s.size());
  int64_t i = L->OptInt(2, 1);
  if (i < 0) i += n + 1;
  if (i < 1) i = 0;
  // The default for j is taken before i is raised to 1. With byte("abc", 0) both are 0 here, then
  // i becomes 1 and j stays 0, so no value is returned.
  int64_t j = L->OptInt(3, i);
  if (j < 0) j += n + 1;
  if (j <= 0) j = 0;
  i = std::max<int64_t>(i, 1);
  j = std::min(j, n);
  if (j < i) return 0;
  // There is one result for each byte, so stack room for the whole range is checked before the
  // first push.
  L->reg.checkSize(L->reg.Top() + static_cast<int>(j - i + 1));
  // The unsigned cast keeps bytes of 128 and up from turning into negative numbers where char is
  // signed.
  for (int64_t k = i; k <= j; k++) L->Push(LValue(static_cast<double>(static_cast<unsigned char>(s[static_cast<size_t>(k - 1)]))));
  return static_cast<int>(j - i + 1);
}

int strChar(LState* L) {
  std::string out;
  int top = L->GetTop();
  for (int i = 1; i <= top; i++) {
    int64_t c = L->CheckInt(i);
    // The range is checked before the cast, which would otherwise quietly wrap 256 to 0. Zero is
    // accepted and stored as a byte.
    if (c < 0 || c > 255) L->ArgError(i, "invalid value");
    out += static_cast<char>(c);
  }
  L->Push(LValue(L->NewString(out)));
  return 1;
}

int strDump(LState* L) { L->raiseError(1, "WendleLua does not support the string.dump"); }

int strFind(LState* L) {
  std::string_view s = L->CheckString(1);
  std::string_view pat = L->CheckString(2);
  int start = startOffset(L->OptInt(3, 1), s.size());
  // Plain search needs exactly four arguments. A fifth one, even nil, selects pattern search: "."
  // in "a.b" is then found at 1 and not at 2.
  if (L->GetTop() == 4 && L->Get(4).Truth()) {
    size_t d = s.substr(static_cast<size_t>(start)).find(pat);
    if (d == std::string_view::npos) {
      L->Push(LNil);
      return 1;
    }
    // The search ran on a suffix, so start is added back. For "." in "a.b", start is 0 and d is 1:
    // the first position is 0 + 1 + 1 = 2 and the last is 0 + 1 + 1 = 2.
    L->Push(LValue(static_cast<double>(static_cast<size_t>(start) + d + 1)));
    L->Push(LValue(static_cast<double>(static_cast<size_t>(start) + d + pat.size())));
    return 2;
  }
  pm::FindResult r = search(L, pat, s, start, 1, true);
  if (r.matches.empty()) {
    L->Push(LNil);
    return 1;
  }
  const pm::MatchData& m = r.matches[0];
  // The start is zero-based and needs one added. The end is exclusive and zero-based, which equals
  // the inclusive one-based end. An empty match at the end of "abc" therefore gives 4, 3.
  L->Push(LValue(static_cast<double>(m.Capture(0) + 1)));
  L->Push(LValue(static_cast<double>(m.Capture(1))));
  return 2 + pushCaptures(L, s, m, false);
}

int strMatch(LState* L) {
  std::string_view s = L->CheckString(1);
  std::string_view pat = L->CheckString(2);
  int start = startOffset(L->OptInt(3, 1), s.size());
  pm::FindResult r = search(L, pat, s, start, 1, true);
  if (r.matches.empty()) {
    L->Push(LNil);
    return 1;
  }
  return pushCaptures(L, s, r.matches[0], true);
}

// Matches are found a chunk at a time: a subject with millions of matches
// holds one chunk, not a record of every match at once.
constexpr int kMatchChunk = 4096;

// State of one gmatch loop, kept in userdata that the iterator closure holds. It owns copies of
// the subject and pattern because the iterator outlives the call that received them. pos is the
// next entry of matches to give out, and resume is where the next chunk starts, or negative after
// the last one.
struct strMatchData {
  std::string str;
  std::string pat;
  size_t pos = 0;
  int resume = -1;
  std::vector<pm::MatchData> matches;
};

int gmatchIter(LState* L) {
  // The first upvalue of the closure, which strGmatch fills with the userdata.
  LValue u = L->Get(LState::GlobalsPseudoIndex - 1);
  auto* md = std::any_cast<strMatchData>(&u.AsUserData()->Value);
  if (md->pos >= md->matches.size()) {
    // Returning no values ends a generic for loop. The state is left as it is, so further calls
    // also return nothing.
    if (md->resume < 0) return 0;
    pm::FindResult r = search(L, md->pat, md->str, md->resume, kMatchChunk, false);
    md->matches = std::move(r.matches);
    md->resume = r.resume;
    md->pos = 0;
    if (md->matches.empty()) return 0;
  }
  const pm::MatchData& m = md->matches[md->pos++];
  return pushCaptures(L, md->str, m, true);
}

int strGmatch(LState* L) {
  std::string_view s = L->CheckString(1);
  std::string_view pat = L->CheckString(2);
  // The first chunk is searched at once, so a malformed pattern raises its error from gmatch
  // itself and not from the first step of the loop.
  pm::FindResult r = search(L, pat, s, 0, kMatchChunk, false);
  LUserData* u = L->NewUserData();
  u->Value = strMatchData{std::string(s), std::string(pat), 0, r.resume, std::move(r.matches)};
  L->Push(LValue(L->NewClosureOf(gmatchIter, {LValue(u)})));
  return 1;
}

// The captured string of index k, for "%0" to "%9".
void appendCapture(LState* L, std::string& out, std::string_view s, const pm::MatchData& m, size_t k) {
  // The index k is twice the digit, as each capture takes two slots. %0 and %1 pass this check in
  // any case: without captures, %1 means the whole match, so "%w" with "%1%1" turns "abc" into
  // "aabbcc". With one capture there are 4 slots, and %2 gives k = 4 and the error.
  if (k > 2 && k >= m.CaptureLength()) L->raiseError(1, "invalid capture index");
  if (k == 2 && m.CaptureLength() <= 2) k = 0;
  if (m.IsPosCapture(k)) {
    out += std::to_string(m.Capture(k));
  } else {
    uint32_t a = m.Capture(k), b = m.Capture(k + 1);
    out += s.substr(a, b >= a ? b - a : 0);
  }
}

// Builds the result from left to right, a chunk of matches at a time: the text between matches is
// copied, then the replacement from the string, table or function. Here last is the end of the
// latest match in s, while offset is where the next search starts.
int strGsub(LState* L) {
  LValue orig = L->Get(1);  // given back unconverted when nothing is replaced
  std::string_view s = L->CheckString(1);
  std::string_view pat = L->CheckString(2);
  L->CheckTypes(3, {LValueType::String, LValueType::Number, LValueType::Table, LValueType::Function});
  LValue repl = L->CheckAny(3);
  int limit = -1;
  if (!L->Get(4).IsNil()) {
    int64_t n = L->CheckInt(4);
    // A limit below 1 returns before any search, so even a malformed pattern raises no error then.
    if (n < 1) {
      L->Push(orig);
      L->Push(LValue(0.0));
      return 2;
    }
    limit = static_cast<int>(std::min<int64_t>(n, INT32_MAX));
  }
  std::string rs;
  bool isText = repl.IsString() || repl.IsNumber();
  if (repl.IsString()) rs = repl.AsString()->view();
  // A number is turned into text once, before the loop, and then handled like a string
  // replacement.
  if (repl.IsNumber()) rs = NumberToString(repl.AsNumberRaw());
  std::string out;
  size_t last = 0;
  int steps = 0;
  int count = 0;
  int offset = 0;
  while (true) {
    // The last chunk asks only for what the limit still allows: with a limit of 4097 the first
    // search wants 4096 matches and the second 1.
    int want = limit < 0 ? kMatchChunk : std::min(kMatchChunk, limit - count);
    pm::FindResult r = search(L, pat, s, offset, want, true);
    // The buffer is set aside only after a first match, and only after the memory limit has been
    // asked.
    if (count == 0 && !r.matches.empty()) {
      RoomFor(L, out, s.size());
      out.reserve(s.size());
    }
    for (const pm::MatchData& m : r.matches) {
      if (++steps % 4096 == 0) CheckContext(L);
      uint32_t ms = m.Capture(0), me = m.Capture(1);
      std::string_view whole = s.substr(ms, me - ms);
      if (isText) {
        RoomFor(L, out, (ms - last) + rs.size());
        out += s.substr(last, ms - last);
        for (size_t i = 0; i < rs.size(); i++) {
          char c = rs[i];
          // A percent sign that ends the replacement is copied as it is.
          if (c != '%' || i + 1 >= rs.size()) {
            out += c;
            continue;
          }
          char d = rs[++i];
          if (d == '%') {
            out += '%';
          } else if (d >= '0' && d <= '9') {
            RoomFor(L, out, me - ms);
            appendCapture(L, out, s, m, static_cast<size_t>(d - '0') * 2);
          } else {
            // An unknown letter after the percent sign keeps both characters, so "%x" is inserted
            // as "%x".
            out += '%';
            out += d;
          }
        }
        last = me;
        continue;
      }
      LValue v;
      if (repl.IsTable()) {
        // The key is the first capture, or the whole match if the pattern has none.
        LValue key = m.CaptureLength() > 2 ? captureValue(L, s, m, 2) : LValue(L->NewString(whole));
        // Keeps the key on the Lua stack during the lookup; the Pop after it restores the balance.
        L->Push(key);
        v = key.IsString() ? L->getFieldString(repl, key.AsString()) : L->getField(repl, key);
        L->Pop(1);
      } else {
        L->Push(repl);
        int n = pushCaptures(L, s, m, true);
        L->callR(n, 1, -1);
        v = L->reg.Pop();
      }
      // The length is known only for a string. In the other cases the match may be kept or a
      // number written, so the estimate is the match plus 32 bytes.
      RoomFor(L, out, (ms - last) + (v.IsString() ? v.AsString()->size() : whole.size() + 32));
      out += s.substr(last, ms - last);
      last = me;
      // Nil and false keep the matched text, but the match still counts in the second result.
      if (!v.Truth()) {
        out += whole;
      } else if (v.IsString()) {
        out += v.AsString()->view();
      } else if (v.IsNumber()) {
        AppendNumber(out, v.AsNumberRaw());
      } else {
        L->RaiseError("invalid replacement value (a {})", TypeName(v.Type()));
      }
    }
    count += static_cast<int>(r.matches.size());
    if (r.resume < 0 || (limit >= 0 && count >= limit)) break;
    offset = r.resume;
  }
  // Without a match the caller gets its own value back, so the number 123 stays a number and does
  // not become "123".
  if (count == 0) {
    L->Push(orig);
    L->Push(LValue(0.0));
    return 2;
  }
  RoomFor(L, out, s.size() - last);
  out += s.substr(last);
  // The finished text exists twice while the Lua string is made from the buffer.
  L->G->CheckRoom(out.size());
  L->Push(LValue(L->NewString(out)));
  L->Push(LValue(static_cast<double>(count)));
  return 2;
}

int strLen(LState* L) {
  L->Push(LValue(static_cast<double>(L->CheckString(1).size())));
  return 1;
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

int strLower(LState* L) {
  std::string_view s = L->CheckString(1);
  std::string out;
  // Plain ASCII is converted byte by byte. Other text goes through the Unicode conversion, where
  // an invalid byte comes out as U+FFFD, so the length can change.
  if (isAscii(s)) {
    out.assign(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
  } else {
    out = base::ToLowerSimple(s);
  }
  L->Push(LValue(L->NewString(out)));
  return 1;
}

int strUpper(LState* L) {
  std::string_view s = L->CheckString(1);
  std::string out;
  if (isAscii(s)) {
    out.assign(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
  } else {
    out = base::ToUpperSimple(s);
  }
  L->Push(LValue(L->NewString(out)));
  return 1;
}

int strRep(LState* L) {
  std::string_view s = L->CheckString(1);
  int64_t n = L->CheckInt(2);
  // The test for an empty s must come first, as its size is the divisor in the next check.
  if (n <= 0 || s.empty()) {
    L->Push(LValue(L->NewString("")));
    return 1;
  }
  // Dividing avoids an overflowing product. For "ab" the largest count is 2147483647 / 2 =
  // 1073741823.
  if (n > static_cast<int64_t>(2147483647 / s.size())) L->raiseError(1, "resulting string too large");
  std::string out;
  // Twice the size, for the buffer and for the string made from it. This comes before reserve so
  // that the limit is met before the allocation.
  L->G->CheckRoom(2 * s.size() * static_cast<size_t>(n));
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) {
    if ((i & 4095) == 4095) CheckContext(L);
    out += s;
  }
  L->Push(LValue(L->NewString(out)));
  return 1;
}

int strReverse(LState* L) {
  std::string out(L->CheckString(1));
  std::reverse(out.begin(), out.end());
  L->Push(LValue(L->NewString(out)));
  return 1;
}

// After the adjustments i is a zero-based start and j an exclusive end. For sub("abc", -2, -2), i
// becomes 2 and then 1, and j becomes 2, which leaves the one byte "b".
int strSub(LState* L) {
  std::string_view s = L->CheckString(1);
  int64_t n = static_cast<int64_t>(s.size());
  int64_t i = L->CheckInt(2);
  int64_t j = L->OptInt(3, -1);
  if (i < 0) i += n + 1;
  if (i > 0) {
    i--;
  } else {
    i = 0;
  }
  if (i >= n) {
    L->Push(LValue(L->NewString("")));
    return 1;
  }
  if (j < 0) j += n + 1;
  j = std::clamp<int64_t>(j, 0, n);
  L->Push(LValue(L->NewString(j < i ? std::string_view() : s.substr(static_cast<size_t>(i), static_cast<size_t>(j - i)))));
  return 1;
}

bool isIntLetter(char c) { return c == 'c' || c == 'd' || c == 'i' || c == 'o' || c == 'x' || c == 'X'; }

int strFormat(LState* L) {
  std::string_view f = L->CheckString(1);
  int top = L->GetTop();
  std::vector<LValue> vals;
  vals.reserve(static_cast<size_t>(std::max(0, top - 1)));
  bool convert = false;
  for (int i = 2; i <= top; i++) {
    LValue v = L->Get(i);
    // The scan of the format is needed only for strings, which may have to become numbers, and for
    // NaN, which integer letters reject.
    if (v.IsString() || (v.IsNumber() && std::isnan(v.AsNumberRaw()))) convert = true;
    vals.push_back(v);
  }
  if (convert) {
    // j moves one argument per directive, in step with the format, and an escaped percent pair
    // uses none.
    size_t j = 0;
    for (size_t i = 0; i < f.size() && j < vals.size(); i++) {
      if (f[i] != '%') continue;
      if (i + 1 < f.size() && f[i + 1] == '%') {
        i++;
        continue;
      }
      i++;
      while (i < f.size() && std::string_view("-+ #0123456789.").find(f[i]) != std::string_view::npos) i++;
      if (i >= f.size()) break;
      char c = f[i];
      LValue& v = vals[j];
      if (std::string_view("cdioxXeEfgG").find(c) != std::string_view::npos && v.IsString()) {
        double d;
        // Text that is no number stays a string, so "%x" of "hi" prints its bytes as 6869.
        if (toNumber(v.AsString()->view(), &d)) v = LValue(d);
      }
      if (isIntLetter(c) && v.IsNumber() && std::isnan(v.AsNumberRaw())) {
        // j is zero-based and the format is argument 1, hence the 2.
        L->ArgError(static_cast<int>(j) + 2, "number has no integer representation");
      }
      j++;
    }
  }
  size_t pct = 0, pairs = 0;
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%') continue;
    pct++;
    if (i + 1 < f.size() && f[i + 1] == '%') {
      pct++;
      pairs++;
      i++;
    }
  }
  // Surplus arguments are dropped here: "%d" with two values has one percent sign and hands over
  // one value, so the formatter does not report the second as extra.
  size_t handed = std::min(vals.size(), pct - pairs);
  // The result holds each string argument at least once, and the text
  // twice over while it is made into a string.
  size_t room = f.size();
  for (size_t k = 0; k < handed; k++) {
    if (vals[k].IsString()) room += vals[k].AsString()->size();
  }
  L->G->CheckRoom(2 * room);
  std::string out = FormatValues(f, std::span<const LValue>(vals.data(), handed));
  L->Push(LValue(L->NewString(out)));
  return 1;
}

// gmatch is not in this table because OpenString registers it under two names with one shared
// function.
const LibFunc kStringFuncs[] = {
    {"byte", strByte}, {"char", strChar},   {"dump", strDump}, {"find", strFind},       {"format", strFormat},
    {"gsub", strGsub}, {"len", strLen},     {"lower", strLower}, {"match", strMatch}, {"rep", strRep},
    {"reverse", strReverse}, {"sub", strSub}, {"upper", strUpper},
};

}  // namespace

int OpenString(LState* L) {
  LValue mod = L->RegisterModule("string", kStringFuncs);
  LTable* t = mod.AsTable();
  LFunction* gm = L->NewFunction(strGmatch);
  L->RawSetField(t, "gmatch", LValue(gm));
  L->RawSetField(t, "gfind", LValue(gm));
  // The module is its own __index and, through the next line, the metatable of every string, so
  // ("abc"):upper() finds string.upper. A field added to the module becomes a method of all
  // strings.
  L->RawSetField(t, "__index", mod);
  L->G->builtinMts[static_cast<int>(LValueType::String)] = mod;
  L->Push(mod);
  return 1;
}

}  // namespace lua::lib
