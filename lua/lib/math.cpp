// The math library, with a PCG-DXSM generator per state.
#include <sys/random.h>

#include <any>
#include <cmath>
#include <cstring>

#include "lua/lib/lib.h"

namespace lua::lib {

namespace {

using u128 = unsigned __int128;

struct Pcg {
  uint64_t hi = 0, lo = 0;
  uint64_t next() {
    const u128 m = (static_cast<u128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;
    const u128 c = (static_cast<u128>(0x5851F42D4C957F2DULL) << 64) | 0x14057B7EF767814FULL;
    // Steps the state modulo 2^128, the unsigned type dropping the overflow; the output is then
    // mixed from the new halves, not the old ones.
    u128 s = ((static_cast<u128>(hi) << 64) | lo) * m + c;
    hi = static_cast<uint64_t>(s >> 64);
    lo = static_cast<uint64_t>(s);
    uint64_t h = hi;
    h ^= h >> 32;
    h *= 0xDA942042E4DD58B5ULL;
    h ^= h >> 48;
    return h * (lo | 1);
  }
  // Lemire's nearly divisionless draw below n (n > 0).
  uint64_t below(uint64_t n) {
    // A power of two needs no rejection: for n = 8 the low three bits are the draw.
    if ((n & (n - 1)) == 0) return next() & (n - 1);
    u128 p = static_cast<u128>(next()) * n;
    if (static_cast<uint64_t>(p) < n) {
      // The high half of next() * n is the draw and the low half decides rejection. t is 2^64 mod
      // n, 4 for n = 6; redrawing while the low half is below t makes each result equally likely.
      // Since t < n, the outer test avoids this division when the low half is at least n.
      uint64_t t = (0 - n) % n;
      while (static_cast<uint64_t>(p) < t) p = static_cast<u128>(next()) * n;
    }
    return static_cast<uint64_t>(p >> 64);
  }
};

struct mathRand {
  Pcg src;
};

mathRand newMathRand() {
  uint64_t w[2] = {0, 0};
  size_t got = 0;
  auto* p = reinterpret_cast<unsigned char*>(w);
  // getrandom may return fewer bytes than asked or be interrupted, so the loop continues from got.
  // Another failure ends it with the unfilled bytes still zero.
  while (got < sizeof w) {
    ssize_t n = getrandom(p + got, sizeof w - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  mathRand r;
  r.src.hi = w[0];
  r.src.lo = w[1];
  return r;
}

// Reads the userdata that OpenMath binds as the closure's only upvalue. The pointer form of
// any_cast yields the stored object itself, so draws and reseeding change the shared generator and
// not a copy.
mathRand* randOf(LState* L) {
  return std::any_cast<mathRand>(&L->Get(LState::GlobalsPseudoIndex - 1).AsUserData()->Value);
}

int64_t mathRandomArg(LState* L, int n) {
  double t = std::trunc(L->CheckNumber(n));
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too. The
  // upper bound 2^63 is excluded because it doesn't fit int64_t.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
    L->ArgError(n, "number has no integer representation");
  }
  return static_cast<int64_t>(t);
}

int mathRandom(LState* L) {
  Pcg& g = randOf(L)->src;
  int n = L->GetTop();
  int64_t lower = 1, upper = 0;
  switch (n) {
    case 0: {
      uint64_t r = g.next();
      // 53 random bits fit a double exactly, so scaling by 2^-53 gives a value from 0 up to but
      // not including 1.
      L->Push(LValue(static_cast<double>(r & ((1ULL << 53) - 1)) * 0x1p-53));
      return 1;
    }
    case 1:
      upper = mathRandomArg(L, 1);
      if (upper <= 0) L->ArgError(1, "interval is empty");
      break;
    case 2:
      lower = mathRandomArg(L, 1);
      upper = mathRandomArg(L, 2);
      if (upper < lower) L->ArgError(2, "interval is empty");
      break;
    default: L->raiseError(1, "wrong number of arguments");
  }
  // Unsigned arithmetic keeps wide ranges from overflowing: -5 to 5 gives 11, and -2^63 to the
  // largest double below 2^63 gives 2^64 - 1023, so the span never wraps to 0.
  uint64_t span = static_cast<uint64_t>(upper) - static_cast<uint64_t>(lower) + 1;
  uint64_t u = g.below(span);
  L->Push(LValue(static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(lower) + u))));
  return 1;
}

int mathRandomseed(LState* L) {
  double x = L->CheckNumber(1);
  double t = std::trunc(x);
  uint64_t seed;
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
    seed = static_cast<uint64_t>(static_cast<int64_t>(t));
  } else {
    // Infinities, NaN and values outside int64_t have no integer to use, so the bits of the double
    // itself become the seed.
    std::memcpy(&seed, &x, sizeof seed);
  }
  Pcg& g = randOf(L)->src;
  g.hi = seed;
  g.lo = 0x9E3779B97F4A7C15ULL;
  return 0;
}

template <double (*F)(double)>
int unary(LState* L) {
  L->Push(LValue(F(L->CheckNumber(1))));
  return 1;
}

double fAbs(double x) { return std::fabs(x); }
double fAcos(double x) { return 1.5707963267948966 - std::asin(x); }
double fAsin(double x) { return std::asin(x); }
double fAtan(double x) { return std::atan(x); }
double fCeil(double x) { return std::ceil(x); }
double fCos(double x) { return std::cos(x); }
double fCosh(double x) { return std::cosh(x); }
double fDeg(double x) { return (x * 180) / M_PI; }
double fExp(double x) { return std::exp(x); }
double fFloor(double x) { return std::floor(x); }
double fLog(double x) { return std::log(x); }
double fLog10(double x) { return std::log(x) * 0.4342944819032518; }
double fRad(double x) { return (x * M_PI) / 180; }
double fSin(double x) { return std::sin(x); }
double fSinh(double x) { return std::sinh(x); }
double fSqrt(double x) { return std::sqrt(x); }
double fTan(double x) { return std::tan(x); }
double fTanh(double x) { return std::tanh(x); }

int mathAtan2(LState* L) {
  double y = L->CheckNumber(1), x = L->CheckNumber(2);
  L->Push(LValue(std::atan2(y, x)));
  return 1;
}
int mathFmod(LState* L) {
  double x = L->CheckNumber(1), y = L->CheckNumber(2);
  L->Push(LValue(std::fmod(x, y)));
  return 1;
}
int mathMod(LState* L) {
  double x = L->CheckNumber(1), y = L->CheckNumber(2);
  L->Push(LValue(luaModulo(x, y)));
  return 1;
}
int mathPow(LState* L) {
  double x = L->CheckNumber(1), y = L->CheckNumber(2);
  L->Push(LValue(std::pow(x, y)));
  return 1;
}
int mathFrexp(LState* L) {
  double x = L->CheckNumber(1);
  // frexp leaves the exponent unspecified for infinities and NaN, so these return the value with
  // exponent 0.
  if (x == 0 || std::isinf(x) || std::isnan(x)) {
    L->Push(LValue(x));
    L->Push(LValue(0.0));
    return 2;
  }
  int e = 0;
  double m = std::frexp(x, &e);
  L->Push(LValue(m));
  L->Push(LValue(static_cast<double>(e)));
  return 2;
}
int mathLdexp(LState* L) {
  double x = L->CheckNumber(1);
  int64_t e = L->CheckInt(2);
  // The clamp keeps the narrowing to int in range, and 100000 exceeds the whole exponent span of a
  // double, so it changes no result.
  L->Push(LValue(std::ldexp(x, static_cast<int>(std::clamp<int64_t>(e, -100000, 100000)))));
  return 1;
}
int mathModf(LState* L) {
  double x = L->CheckNumber(1);
  double t = std::trunc(x);
  L->Push(LValue(t));
  // Infinity minus itself would be NaN, so its fraction is 0. copysign keeps the sign of x on a
  // zero fraction: -3 gives -3 and -0.
  L->Push(LValue(std::isinf(t) ? 0.0 : std::copysign(std::fabs(x - t), x)));
  return 2;
}
template <bool Max>
int minmax(LState* L) {
  int n = L->GetTop();
  if (n == 0) L->raiseError(1, "wrong number of arguments");
  double v = L->CheckNumber(1);
  for (int i = 2; i <= n; i++) {
    double x = L->CheckNumber(i);
    // Comparisons with NaN are false, so a later NaN is passed over while a NaN in first place
    // stays the result.
    if (Max ? x > v : x < v) v = x;
  }
  L->Push(LValue(v));
  return 1;
}

const LibFunc kMathFuncs[] = {
    {"abs", unary<fAbs>},     {"acos", unary<fAcos>},   {"asin", unary<fAsin>},   {"atan", unary<fAtan>},
    {"atan2", mathAtan2},     {"ceil", unary<fCeil>},   {"cos", unary<fCos>},     {"cosh", unary<fCosh>},
    {"deg", unary<fDeg>},     {"exp", unary<fExp>},     {"floor", unary<fFloor>}, {"fmod", mathFmod},
    {"frexp", mathFrexp},     {"ldexp", mathLdexp},     {"log", unary<fLog>},     {"log10", unary<fLog10>},
    {"max", minmax<true>},    {"min", minmax<false>},   {"mod", mathMod},         {"modf", mathModf},
    {"pow", mathPow},         {"rad", unary<fRad>},     {"sin", unary<fSin>},     {"sinh", unary<fSinh>},
    {"sqrt", unary<fSqrt>},   {"tan", unary<fTan>},     {"tanh", unary<fTanh>},
};

}  // namespace

int OpenMath(LState* L) {
  LValue mod = L->RegisterModule("math", kMathFuncs);
  LTable* t = mod.AsTable();
  L->Push(mod);
  L->RawSetField(t, "pi", LValue(M_PI));
  L->RawSetField(t, "huge", LValue(HUGE_VAL));
  LUserData* u = L->NewUserData();
  u->Value = newMathRand();
  // Holding mod and u on the stack keeps them reachable while the closures are allocated. Both
  // closures capture the same userdata, so randomseed governs what random draws.
  L->Push(LValue(u));
  L->RawSetField(t, "random", LValue(L->NewClosureOf(mathRandom, {LValue(u)})));
  L->RawSetField(t, "randomseed", LValue(L->NewClosureOf(mathRandomseed, {LValue(u)})));
  L->Pop(2);
  L->Push(mod);
  return 1;
}

}  // namespace lua::lib
