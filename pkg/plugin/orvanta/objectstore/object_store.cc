/*
 * Drains a Reader into one string through a 16384-byte stack buffer.
 */
#include "pkg/plugin/orvanta/objectstore/object_store.h"

namespace pkg::plugin::orvanta::objectstore {

platform::errors::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto res = r.Read(std::span<char>(buf, sizeof buf));
    if (!res) return platform::errors::Fail(res.error());
    // Appended before the eof test, because the last bytes may arrive together with eof.
    out.append(buf, res->n);
    if (res->eof) return out;
  }
}

}  // namespace pkg::plugin::orvanta::objectstore
