// SafeTensors: a read-only view of a .safetensors weights file, memory-mapped.
//
// File layout (all integers little-endian):
//   +-------------------+------------------------+----------------------+
//   | header length N   | header: N bytes JSON   | tensor data          |
//   | u64               | {"name": {"dtype",     | the bytes of every   |
//   |                   |   "shape", "data_     | tensor, back to back |
//   |                   |   offsets": [b, e]},   |                      |
//   |                   |  "__metadata__": {..}} |                      |
//   +-------------------+------------------------+----------------------+
// data_offsets are relative to the start of the data section.
//
// Opening checks, before any tensor is read: N fits the file and is at most
// 100 MiB; the header is a JSON object whose entries have a known dtype, a
// shape and two offsets with begin <= end; the byte count equals the
// product of the shape times the dtype's size (without overflow); and the
// tensors cover the data section exactly, back to back, with no gap or
// overlap. Errors are texts naming the fault.
//
// Thread safety: immutable; reads from several threads are fine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zorvadb/util/env.h"
#include "zorvadb/util/result.h"

namespace zorvadb::embedding::local {

struct TensorInfo {
  std::string dtype;  // "F32", "F16", "BF16", "I64", ...
  std::vector<uint64_t> shape;
  uint64_t begin = 0, end = 0;  // within the data section
};

// 32-bit float values of one tensor: a view into the mapping when the file
// holds aligned F32 data, else a converted copy.
struct F32Tensor {
  const float* data = nullptr;
  size_t size = 0;
  std::vector<uint64_t> shape;
  std::vector<float> owned;
};

class SafeTensors {
 public:
  static Result<SafeTensors, std::string> open(const std::string& path,
                                               util::Env* env = util::Env::posix());
  // Takes over a mapped (or in-memory) file.
  static Result<SafeTensors, std::string> from_mapped(std::shared_ptr<util::MappedFile> file);

  const TensorInfo* find(std::string_view name) const;
  const std::map<std::string, TensorInfo, std::less<>>& tensors() const { return tensors_; }

  // The tensor as 32-bit floats (F32 as is; F16 and BF16 widened exactly),
  // checked against the expected shape: "tensor `{}` has shape [..],
  // expected [..]", "tensor `{}` not found", "tensor `{}` has dtype {}".
  Result<F32Tensor, std::string> f32(std::string_view name,
                                     const std::vector<uint64_t>& expected_shape) const;

 private:
  std::shared_ptr<util::MappedFile> file_;
  std::string_view data_;
  std::map<std::string, TensorInfo, std::less<>> tensors_;
};

std::string shape_text(const std::vector<uint64_t>& shape);

}  // namespace zorvadb::embedding::local
