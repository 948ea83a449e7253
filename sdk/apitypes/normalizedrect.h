// NormalizedRect: a rectangle inside a window, as fractions of the window's
// width and height. It is written as the list [x, y, w, h]; the object form
// {"x", "y", "w", "h"} that earlier clients send is read as well, so method
// arguments describe it with NormalizedRectInputSchema
// (sdk/apitypes/normalizedrect_schema.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace sdk::apitypes {

struct NormalizedRect {
  double X = 0;  // the left edge, as a fraction of the window's width
  double Y = 0;  // the top edge, as a fraction of the window's height
  double W = 0;  // the width, as a fraction of the window's width
  double H = 0;  // the height, as a fraction of the window's height

  // [x,y,w,h] in the shortest forms that read back; a number that is not
  // finite cannot be written.
  base::Result<std::string> MarshalJSON() const;
  // Reads the list or the object form; null leaves the rectangle as it is.
  base::Error UnmarshalJSON(std::string_view text);

  void write_json(base::json::Writer& w) const;
  base::Error read_json(base::json::Reader& r);

  bool operator==(const NormalizedRect&) const = default;
};

}  // namespace sdk::apitypes
