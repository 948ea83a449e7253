// jov.layout: builders of the layout trees some API methods take, a block
// leaf or a split of two nodes. They only shape tables; the method that
// receives the tree validates it.
//
//   jov.layout.vertical(0.25, jov.layout.block(a), jov.layout.block(b))
#pragma once

#include "internal/script/lualib/lualib.h"

namespace internal::script::layout {

class library final : public lualib::Library {
 public:
  base::Error Install(lualib::Runtime& rt) override;
};

}  // namespace internal::script::layout
