// The small block method the dispatch benchmarks call: decode, validate the
// raw text, the record's own check, the call, and the output checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/block/api/api.h"
#include "sdk/block/api/method.h"
#include "sdk/block/api/schema.h"

namespace benchwrite {

namespace api = sdk::block::api;

// The running count is atomic because calls on one Target may come from several threads, and each
// adds its bytes without a lock.
struct Target {
  std::atomic<int64_t> total{0};
};

struct WriteReq {
  std::string data;
  std::optional<int32_t> repeat;
  std::vector<std::string> tags;
  JOV_JSON_FIELDS(field(&WriteReq::data, "data", "Bytes to write."),
                  field(&WriteReq::repeat, "repeat", omitempty, "How often to write them."),
                  field(&WriteReq::tags, "tags", omitempty, "Labels for the log."))

  base::Error Validate() const {
    // An absent repeat passes, and so does 0, which writes nothing; refusing negatives keeps Write
    // from lowering the total.
    if (repeat && *repeat < 0) return base::New("repeat must not be negative");
    return {};
  }
};

struct WriteResp {
  int64_t written = 0;
  int64_t total = 0;
  JOV_JSON_FIELDS(field(&WriteResp::written, "written", "Bytes written."),
                  field(&WriteResp::total, "total", "Bytes written so far."))
};

inline base::Result<WriteResp> Write(Target* t, const base::Context&, WriteReq req) {
  // The size is widened before the multiplication, so the product is formed in 64 bits. kInput's
  // data decodes to 11 bytes, and with repeat 2 that gives 22.
  const int64_t n = int64_t(req.data.size()) * req.repeat.value_or(1);
  // fetch_add returns the value from before the addition, so n is added again to report a total
  // that includes this call.
  return WriteResp{n, t->total.fetch_add(n) + n};
}

inline const api::Compiled<Target*>& Table() {
  static const auto table = api::MustCompile(api::Spec<Target*>{
      .Methods = {api::Method<Target*, WriteReq, WriteResp>("write", "Writes bytes.", api::SchemaOf<WriteReq>(),
                                                            api::SchemaOf<WriteResp>(), &Write)}});
  return table;
}

// In the raw string \n stays two characters, which the JSON decoder turns into one newline.
constexpr std::string_view kInput = R"({"data":"echo hello\n","repeat":2,"tags":["shell","demo"]})";

}  // namespace benchwrite
