// Modules: require, module and the package table.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/fs/files.h"
#include "lua/lib/lib.h"

namespace lua::lib {

namespace {

// The marker of a module whose chunk runs (or failed) lives in each
// interpreter's registry: a value cannot be shared between collectors.
constexpr std::string_view kMarkerKey = "_LOADING";

LValue loadingMarker(LState* L) { return L->G->Registry->RawGetString(L->NewString(kMarkerKey)); }

// The search resumes after the inserted text, so a replacement that contains from is not expanded
// again. from must not be empty, or it would match at every position.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string programDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return base::Dir(std::string_view(buf, static_cast<size_t>(n)));
}

std::string loGetPath(const char* var, std::string_view def) {
  const char* v = std::getenv(var);
  std::string p = (v == nullptr || *v == '\0') ? std::string(def) : std::string(v);
  // The default goes in before '!' is expanded, so a '!' in either part becomes the program's
  // directory. With the variable at '/x/?.lua;;' the result is '/x/?.lua;', the default and ';'.
  p = replaceAll(p, ";;", ";" + std::string(def) + ";");
  return replaceAll(p, "!", programDir());
}

// Tries the templates of package[field] in order and returns the first path that exists. An empty
// first value means none did, and the second then lists a message per path. With '/' as the
// separator, 'a.b' and './?.lua' give './a/b.lua'.
std::pair<std::string, std::string> loFindFile(LState* L, std::string_view name, std::string_view field) {
  std::string n = replaceAll(std::string(name), ".", std::string(DirSeparator));
  LValue pkg = L->GetField(L->Get(LState::EnvironPseudoIndex), "package");
  LValue path = L->GetField(pkg, field);
  if (!path.IsString()) L->RaiseError("package.{} must be a string", field);
  std::string_view p = path.AsString()->view();
  std::string msgs;
  for (;;) {
    size_t semi = p.find(';');
    std::string file = replaceAll(std::string(p.substr(0, semi)), "?", n);
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) return {file, ""};
    if (!msgs.empty()) msgs += "\n\t";
    msgs += base::MakePathError("stat", file, errno).message();
    if (semi == std::string_view::npos) break;
    p.remove_prefix(semi + 1);
  }
  return {"", msgs};
}

// Like loLoaderLua, it reports a module it doesn't have by returning a string; loRequire gathers
// these strings for its error and takes a function as the loader.
int loLoaderPreload(LState* L) {
  std::string name(L->CheckString(1));
  LValue pkg = L->GetField(L->Get(LState::EnvironPseudoIndex), "package");
  LValue pre = L->GetField(pkg, "preload");
  if (!pre.IsTable()) L->raiseError(1, "package.preload must be a table");
  LValue v = L->GetField(pre, name);
  if (v.IsNil()) {
    L->Push(LValue(L->NewString(fmt::format("no field package.preload['{}']", name))));
  } else {
    L->Push(v);
  }
  return 1;
}

int loLoaderLua(LState* L) {
  std::string name(L->CheckString(1));
  auto [file, msg] = loFindFile(L, name, "path");
  if (file.empty()) {
    L->Push(LValue(L->NewString(msg)));
    return 1;
  }
  auto [fn, err] = L->LoadFile(file);
  // A file that is found but doesn't load raises at once, so later loaders are not tried.
  if (err) L->raiseError(1, err->ObjectText);
  L->Push(LValue(fn));
  return 1;
}

int loLoadLib(LState* L) { L->raiseError(1, "loadlib is not supported"); }

int loSeeAll(LState* L) {
  LTable* t = L->CheckTable(1);
  LValue mt = L->GetMetatable(LValue(t));
  if (mt.IsNil()) {
    LTable* m = L->CreateTable(0, 1);
    t->Metatable = LValue(m);
    mt = LValue(m);
  }
  L->SetField(mt, "__index", L->Get(LState::GlobalsPseudoIndex));
  return 0;
}

const LibFunc kPackageFuncs[] = {{"loadlib", loLoadLib}, {"seeall", loSeeAll}};

}  // namespace

// Acts on the entry in the loaded table: nil or false means not loaded, the marker means running
// or failed, and other values are returned without running anything.
int loRequire(LState* L) {
  std::string name(L->CheckString(1));
  LValue reg(L->G->Registry);
  LValue loaded = L->GetField(reg, "_LOADED");
  LValue marker = loadingMarker(L);
  LValue entry = L->GetField(loaded, name);
  if (entry.Truth()) {
    if (RawEqual(entry, marker)) L->RaiseError("loop or previous error loading module: {}", name);
    L->Push(entry);
    return 1;
  }
  LValue loaders = L->GetField(reg, "_LOADERS");
  if (!loaders.IsTable()) L->raiseError(1, "package.loaders must be a table");
  std::string msgs;
  LValue fn;
  for (int64_t i = 1;; i++) {
    LValue loader = loaders.AsTable()->RawGetInt(i);
    if (loader.IsNil()) L->RaiseError("module {} not found:\n\t{}, ", name, msgs);
    L->Push(loader);
    L->Push(LValue(L->NewString(name)));
    L->callR(1, 1, -1);
    LValue r = L->reg.Pop();
    if (r.IsFunction()) {
      fn = r;
      break;
    }
    if (r.IsString()) {
      if (!msgs.empty()) msgs += "\n\t";
      msgs += r.AsString()->view();
    }
  }
  L->Push(fn);
  // Set before the chunk runs, so a nested require of the same name stops with the loop error. If
  // the chunk fails the marker stays, and later requires report that same error.
  L->SetField(loaded, name, marker);
  L->Push(LValue(L->NewString(name)));
  L->callR(1, 1, -1);
  LValue result = L->reg.Pop();
  L->Push(result);
  LValue now = L->GetField(loaded, name);
  // The marker still in place means the chunk set no entry itself, so its result is stored, or
  // true when it returned nil. An entry the chunk did set wins over its return value.
  if (RawEqual(now, marker)) {
    LValue v = result.IsNil() ? LTrue : result;
    L->SetField(loaded, name, v);
    L->Push(v);
    return 1;
  }
  L->Push(now);
  return 1;
}

int loModule(LState* L) {
  std::string name(L->CheckString(1));
  LValue loaded = L->GetField(LValue(L->G->Registry), "_LOADED");
  LValue mod = L->GetField(loaded, name);
  if (!mod.IsTable()) {
    mod = L->FindTable(L->G->Globals, name, 1);
    if (mod.IsNil()) L->RaiseError("name conflict for module: {}", name);
    L->SetField(loaded, name, mod);
  }
  L->Push(mod);
  if (L->GetField(mod, "_NAME").IsNil()) {
    L->SetField(mod, "_M", mod);
    L->SetField(mod, "_NAME", LValue(L->NewString(name)));
    size_t dot = name.rfind('.');
    // The package part keeps its trailing dot: 'a.b.c' gives 'a.b.'.
    L->SetField(mod, "_PACKAGE", LValue(L->NewString(dot == std::string::npos ? "" : name.substr(0, dot + 1))));
  }
  // The parent frame is the function that called module; its environment becomes the module table,
  // so globals it sets later land there. A native caller is refused.
  CallFrame* caller = L->currentFrame ? L->currentFrame->Parent : nullptr;
  if (caller == nullptr) L->raiseError(1, "no calling stack.");
  if (caller->Fn->IsG) L->raiseError(1, "module() can not be called from GFunctions.");
  L->SetFEnv(LValue(caller->Fn), mod);
  // mod was pushed above, so one is taken off to count only the arguments. Each argument after the
  // name is called with mod, which is how package.seeall is applied.
  int top = L->GetTop() - 1;
  for (int i = 2; i <= top; i++) {
    L->Push(L->Get(i));
    L->Push(mod);
    L->callR(1, 0, -1);
  }
  L->Push(mod);
  return 1;
}

int OpenPackage(LState* L) {
  LValue pkg = L->RegisterModule("package", kPackageFuncs);
  L->Push(pkg);
  LTable* p = pkg.AsTable();
  LTable* reg = L->G->Registry;
  if (loadingMarker(L).IsNil()) L->RawSetField(reg, kMarkerKey, LValue(L->NewUserData()));
  L->RawSetField(p, "preload", LValue(L->NewTable()));
  LTable* loaders = L->CreateTable(2, 0);
  L->RawSetField(p, "loaders", LValue(loaders));
  loaders->RawSetInt(1, LValue(L->NewFunction(loLoaderPreload)));
  loaders->RawSetInt(2, LValue(L->NewFunction(loLoaderLua)));
  // loRequire reads the registry entries, which name the same tables as package.loaders and
  // package.loaded. Editing those tables affects it; assigning a new table to either field
  // doesn't.
  L->RawSetField(reg, "_LOADERS", LValue(loaders));
  LTable* loaded = L->NewTable();
  L->RawSetField(p, "loaded", LValue(loaded));
  L->RawSetField(reg, "_LOADED", LValue(loaded));
  L->RawSetField(p, "path", LValue(L->NewString(loGetPath("LUA_PATH", DefaultLuaPath))));
  L->RawSetField(p, "cpath", LValue(L->NewString("")));
  L->RawSetField(p, "config", LValue(L->NewString(std::string(DirSeparator) + "\n;\n?\n!\n-\n")));
  return 1;
}

}  // namespace lua::lib
