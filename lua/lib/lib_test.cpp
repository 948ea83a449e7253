#include <gtest/gtest.h>
#include "lua/lib/lib.h"
namespace lua::lib { namespace { TEST(Lib, Opens) { auto L = NewState(); OpenLibs(L.get()); } } }
