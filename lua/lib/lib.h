// The standard libraries of the interpreter.
//
//   lua::lib::Install();        // once at start: NewState then opens them
//   auto L = lua::NewState();
#pragma once

#include <algorithm>
#include <string>

#include "lua/state.h"

namespace lua::lib {

int OpenBase(LState* L);
int OpenPackage(LState* L);
int OpenTable(LState* L);
int OpenString(LState* L);
int OpenMath(LState* L);
int OpenCoroutine(LState* L);
int OpenChannel(LState* L);
int OpenIo(LState* L);
int OpenOs(LState* L);
int OpenDebug(LState* L);

// require and module, registered with the base functions.
int loRequire(LState* L);
int loModule(LState* L);

// Opens every library above into L.
void OpenLibs(LState* L);
// Makes NewState open the libraries unless told not to.
void Install();

// Raises the context's error when the state's context is done; long native
// work calls it every few thousand steps.
void CheckContext(LState* L);

// Checks the state's memory budget before out grows to hold more bytes:
// a buffer that would pass it fails before it is allocated.
inline void RoomFor(LState* L, std::string& out, size_t more) {
  size_t need = out.size() + more;
  if (need > out.capacity()) L->G->CheckRoom(std::max(need, out.capacity() * 2));
}

}  // namespace lua::lib
