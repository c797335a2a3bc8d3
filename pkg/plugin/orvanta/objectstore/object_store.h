// The object store interface (backup storage) and the byte streams it reads
// and writes. Served by the "generated.ObjectStore" service, which streams
// object bodies in both directions.
//
// Stream reads follow the usual reader contract: a read returns some bytes,
// or end of data, or both (bytes with eof set mean "these are the last");
// a failed read returns an error and no bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/plugin/orvanta/shared.h"
#include "platform/errors/errors.h"

namespace pkg::plugin::orvanta::objectstore {

struct ReadResult {
  size_t n = 0;      // bytes written to the buffer
  bool eof = false;  // no bytes follow these
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual platform::errors::Result<ReadResult> Read(std::span<char> buf) = 0;
};

class ReadCloser : public Reader {
 public:
  // Called once, by whoever took the stream, when it is done with it.
  virtual platform::errors::Status Close() = 0;
};

// Reads r until end of data.
platform::errors::Result<std::string> ReadAll(Reader& r);

class ObjectStore : public virtual Plugin {
 public:
  virtual ~ObjectStore() = default;
  // ttl: nanoseconds.
  virtual platform::errors::Result<std::string> CreateSignedURL(const std::string& bucket,
                                                                const std::string& key,
                                                                int64_t ttl) = 0;
  virtual platform::errors::Status DeleteObject(const std::string& bucket,
                                                const std::string& key) = 0;
  virtual platform::errors::Result<std::unique_ptr<ReadCloser>> GetObject(
      const std::string& bucket, const std::string& key) = 0;
  virtual platform::errors::Status Init(const std::map<std::string, std::string>& config) = 0;
  virtual platform::errors::Result<std::vector<std::string>> ListCommonPrefixes(
      const std::string& bucket, const std::string& prefix, const std::string& delimiter) = 0;
  virtual platform::errors::Result<std::vector<std::string>> ListObjects(
      const std::string& bucket, const std::string& prefix) = 0;
  virtual platform::errors::Result<bool> ObjectExists(const std::string& bucket,
                                                      const std::string& key) = 0;
  // body is valid only during the call.
  virtual platform::errors::Status PutObject(const std::string& bucket, const std::string& key,
                                             Reader& body) = 0;
};

}  // namespace pkg::plugin::orvanta::objectstore
