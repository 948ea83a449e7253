/*
 * Runs the openers in table order as Lua calls, each given its library's name, and drops their
 * results, so what an opener sets up has to be stored in tables reachable from L.
 */
#include "lua/lib/lib.h"

namespace lua::lib {

void CheckContext(LState* L) {
  if (L->ctxDone.IsClosed()) {
    base::Error e = L->ctx.Err();
    // The fixed text serves a closed context that reports no error.
    L->raiseError(1, e ? e.message() : "context canceled");
  }
}

void OpenLibs(LState* L) {
  struct Lib {
    const char* name;
    LGFunction open;
  };
  static const Lib libs[] = {
      {"package", OpenPackage}, {"", OpenBase}, {"table", OpenTable}, {"io", OpenIo}, {"os", OpenOs}, {"string", OpenString}, {"math", OpenMath}, {"debug", OpenDebug}, {"channel", OpenChannel}, {"coroutine", OpenCoroutine},
  };
  int top = L->GetTop();
  for (const Lib& l : libs) {
    L->Push(LValue(L->NewFunction(l.open)));
    L->Push(LValue(L->NewString(l.name)));
    L->Call(1, 0);
  }
  L->SetTop(top);
}

void Install() { SetLibOpener(OpenLibs); }

}  // namespace lua::lib
