/*
 * Reads a weights file whose JSON header says where each tensor's bytes lie, and hands out tensors
 * as 32-bit floats. open maps a path and passes it to from_mapped, which checks each entry by
 * itself and then sorts them to prove that together they tile the data section. f32 relies on
 * those checks and reads the mapping without testing bounds again. Its views point into the file
 * that file_ keeps mapped, so the SafeTensors object must outlive them.
 */
#include "zorvadb/embedding/local/safetensors.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorvadb/util/coding.h"
#include "zorvadb/util/json_reader.h"

namespace zorvadb::embedding::local {

namespace {

constexpr uint64_t kMaxHeader = 100ull * 1024 * 1024;

// Bytes per element; 0 means an unknown dtype, which the caller turns into an error.
int dtype_size(std::string_view d) {
  if (d == "F64" || d == "I64" || d == "U64") return 8;
  if (d == "F32" || d == "I32" || d == "U32") return 4;
  if (d == "F16" || d == "BF16" || d == "I16" || d == "U16") return 2;
  if (d == "I8" || d == "U8" || d == "BOOL" || d == "F8_E4M3" || d == "F8_E5M2") return 1;
  return 0;
}

// Widens a half (1 sign, 5 exponent and 10 mantissa bits) without loss. The exponent bias goes
// from 15 to 127 and the mantissa moves up 13 bits: 0x3C00 has exponent 15, which becomes 127,
// giving 1.0.
float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // A subnormal is mant * 2^-24 with no implicit leading one. Shifting until bit 10 is set
      // supplies it, and exp drops by one per shift: 0x0001 takes 10 shifts, exp goes from 113 to
      // 103, and the result is 2^-24. The loop ends because mant is not 0.
      exp = 127 - 15 + 1;
      while ((mant & 0x400) == 0) {
        mant <<= 1;
        --exp;
      }
      mant &= 0x3FF;
      bits = sign | (exp << 23) | (mant << 13);
    }
  } else if (exp == 0x1F) {
    // An exponent of all ones is infinity when mant is 0 and otherwise NaN, whose mantissa bits
    // are kept.
    bits = sign | 0x7F800000 | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace

std::string shape_text(const std::vector<uint64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

Result<SafeTensors, std::string> SafeTensors::open(const std::string& path, util::Env* env) {
  auto mapped = env->map_read_only(path);
  if (!mapped.ok()) return Err(mapped.error().to_string());
  return from_mapped(std::shared_ptr<util::MappedFile>(std::move(mapped).value()));
}

Result<SafeTensors, std::string> SafeTensors::from_mapped(std::shared_ptr<util::MappedFile> file) {
  const std::string_view all = file->data();
  if (all.size() < 8) return Err(std::string("file shorter than its 8-byte header length"));
  const uint64_t n = util::decode_fixed64(all.data());
  if (n > kMaxHeader) return Err(fmt::format("header length {} exceeds {}", n, kMaxHeader));
  // The subtraction cannot wrap, since files under 8 bytes have already returned.
  if (n > all.size() - 8)
    return Err(fmt::format("header length {} exceeds the file ({} bytes)", n, all.size()));
  const std::string_view header = all.substr(8, n);
  auto tree = util::parse_json(header);
  if (!tree.ok()) return Err("header: " + tree.error().to_string());
  if (tree->kind != util::JsonKind::kObject) return Err(std::string("header is not a JSON object"));

  SafeTensors st;
  st.data_ = all.substr(8 + n);
  for (const auto& m : tree->members) {
    if (m.key == "__metadata__") continue;
    const auto& v = m.value;
    TensorInfo info;
    const util::JsonValue *dtype = nullptr, *shape = nullptr, *offsets = nullptr;
    if (v.kind == util::JsonKind::kObject) {
      for (const auto& f : v.members) {
        if (f.key == "dtype") dtype = &f.value;
        if (f.key == "shape") shape = &f.value;
        if (f.key == "data_offsets") offsets = &f.value;
      }
    }
    if (dtype == nullptr || dtype->kind != util::JsonKind::kString || shape == nullptr ||
        shape->kind != util::JsonKind::kArray || offsets == nullptr ||
        offsets->kind != util::JsonKind::kArray || offsets->items.size() != 2)
      return Err(fmt::format("tensor `{}`: expected dtype, shape and two data_offsets", m.key));
    info.dtype = dtype->s;
    const int esize = dtype_size(info.dtype);
    if (esize == 0) return Err(fmt::format("tensor `{}`: unknown dtype {}", m.key, info.dtype));
    // An empty shape leaves 1, a scalar's single element. A zero dimension makes the count 0, and
    // the tensor must then have no bytes.
    uint64_t count = 1;
    for (const auto& d : shape->items) {
      if (d.kind != util::JsonKind::kUInt) return Err(fmt::format("tensor `{}`: bad shape", m.key));
      info.shape.push_back(d.u);
      // Dividing finds an overflow before the multiplication happens; a zero dimension is excluded
      // because it cannot be the divisor.
      if (d.u != 0 && count > UINT64_MAX / d.u)
        return Err(fmt::format("tensor `{}`: shape overflows", m.key));
      count *= d.u;
    }
    for (const auto& o : offsets->items)
      if (o.kind != util::JsonKind::kUInt) return Err(fmt::format("tensor `{}`: bad data_offsets", m.key));
    info.begin = offsets->items[0].u;
    info.end = offsets->items[1].u;
    if (info.begin > info.end)
      return Err(fmt::format("tensor `{}`: data_offsets [{}, {}] run backwards", m.key, info.begin, info.end));
    if (info.end > st.data_.size())
      return Err(fmt::format("tensor `{}`: data_offsets end {} past the data ({} bytes)", m.key,
                             info.end, st.data_.size()));
    // For example, F32 with shape [2, 3] needs 6 * 4 = 24 bytes, so offsets [100, 124] pass.
    if (count > UINT64_MAX / static_cast<uint64_t>(esize) ||
        count * static_cast<uint64_t>(esize) != info.end - info.begin)
      return Err(fmt::format("tensor `{}`: {} bytes for shape {} of {}", m.key, info.end - info.begin,
                             shape_text(info.shape), info.dtype));
    if (!st.tensors_.emplace(m.key, std::move(info)).second)
      return Err(fmt::format("tensor `{}` given twice", m.key));
  }
  std::vector<const TensorInfo*> order;
  for (const auto& [k, t] : st.tensors_) order.push_back(&t);
  // Equal begins occur with empty tensors. Of [0, 0] and [0, 8] the empty one must come first; the
  // other way round, at would already be 8 and the empty one would look like an overlap.
  std::sort(order.begin(), order.end(), [](const TensorInfo* a, const TensorInfo* b) {
    return a->begin != b->begin ? a->begin < b->begin : a->end < b->end;
  });
  uint64_t at = 0;
  for (const TensorInfo* t : order) {
    // at is the end of the bytes covered so far. After [0, 16], both [20, 24] and [12, 24] are
    // refused at byte 16.
    if (t->begin != at) return Err(fmt::format("tensor data has a gap or overlap at byte {}", at));
    at = t->end;
  }
  if (at != st.data_.size())
    return Err(fmt::format("tensor data ends at {} but the data section has {} bytes", at, st.data_.size()));
  // Moving the shared pointer does not move the mapping, so data_ stays valid.
  st.file_ = std::move(file);
  return st;
}

const TensorInfo* SafeTensors::find(std::string_view name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

Result<F32Tensor, std::string> SafeTensors::f32(std::string_view name,
                                                const std::vector<uint64_t>& expected_shape) const {
  const TensorInfo* t = find(name);
  if (t == nullptr) return Err(fmt::format("tensor `{}` not found", name));
  if (t->shape != expected_shape)
    return Err(fmt::format("tensor `{}` has shape {}, expected {}", name, shape_text(t->shape),
                           shape_text(expected_shape)));
  F32Tensor out;
  out.shape = t->shape;
  const char* bytes = data_.data() + t->begin;
  const size_t nbytes = t->end - t->begin;
  if (t->dtype == "F32") {
    out.size = nbytes / 4;
    // The header's length decides where the data starts, so a tensor may lie at an address that is
    // not a multiple of 4. Floats must not be read through such a pointer, hence the copy.
    if (reinterpret_cast<uintptr_t>(bytes) % alignof(float) == 0) {
      out.data = reinterpret_cast<const float*>(bytes);
    } else {
      out.owned.resize(out.size);
      std::memcpy(out.owned.data(), bytes, nbytes);
      // Moving out keeps this pointer valid because the vector's buffer moves along; a copy would
      // still point at the source's buffer.
      out.data = out.owned.data();
    }
    return out;
  }
  if (t->dtype == "F16" || t->dtype == "BF16") {
    out.size = nbytes / 2;
    out.owned.resize(out.size);
    for (size_t i = 0; i < out.size; ++i) {
      const uint16_t h = util::decode_fixed16(bytes + 2 * i);
      // BF16 is the upper half of a 32-bit float, so a shift is the whole conversion: 0x3F80
      // becomes 0x3F800000, which is 1.0.
      out.owned[i] = t->dtype == "F16" ? half_to_float(h)
                                       : std::bit_cast<float>(static_cast<uint32_t>(h) << 16);
    }
    out.data = out.owned.data();
    return out;
  }
  return Err(fmt::format("tensor `{}` has dtype {}, expected a float type", name, t->dtype));
}

}  // namespace zorvadb::embedding::local
