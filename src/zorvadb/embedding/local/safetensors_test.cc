/*
 * Checks SafeTensors against small files built in memory. Each valid layout is an 8-byte header
 * length, a JSON header and the raw tensor bytes, joined by the helpers and passed on as a mapped
 * file. One test reads tensors back as floats and checks the errors for a wrong shape or name. The
 * other walks a table of malformed files and compares how each error message begins.
 */
#include "zorvadb/embedding/local/safetensors.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "zorvadb/util/coding.h"

namespace zorvadb::embedding::local {
namespace {

// Owns its bytes, so the view from data() is good for as long as the object lives.
class StringFile final : public util::MappedFile {
 public:
  explicit StringFile(std::string s) : s_(std::move(s)) {}
  std::string_view data() const override { return s_; }

 private:
  std::string s_;
};

// The length is copied in host byte order, which matches the little-endian prefixes written by
// hand below only on a little-endian host.
std::string file_of(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  const uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  return out + header + data;
}

std::string floats(std::initializer_list<float> v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), v.begin(), out.size());
  return out;
}

Result<SafeTensors, std::string> parse(std::string bytes) {
  return SafeTensors::from_mapped(std::make_shared<StringFile>(std::move(bytes)));
}

TEST(SafeTensors, ReadsTensors) {
  // The explicit length 4 is needed because the literal holds NUL bytes, which would otherwise end
  // it early. Six floats take bytes 0 to 24 and the two half floats bytes 24 to 28, as the header
  // says.
  const std::string data = floats({1, 2, 3, 4, 5, 6}) + std::string("\x00\x3c\x00\xc0", 4);
  auto st = parse(file_of(
      R"({"__metadata__":{"format":"pt"},"w":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
      R"("h":{"dtype":"F16","shape":[2],"data_offsets":[24,28]}})",
      data));
  ASSERT_TRUE(st.ok()) << st.error();
  auto w = st->f32("w", {2, 3});
  ASSERT_TRUE(w.ok()) << w.error();
  ASSERT_EQ(w->size, 6u);
  EXPECT_EQ(w->data[0], 1.0f);
  EXPECT_EQ(w->data[5], 6.0f);
  auto h = st->f32("h", {2});
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->data[0], 1.0f);   // 0x3c00
  EXPECT_EQ(h->data[1], -2.0f);  // 0xc000
  // [3, 2] has the same 6 elements as [2, 3], so this passes only if the dimensions are compared
  // and not just the size.
  auto wrong = st->f32("w", {3, 2});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "tensor `w` has shape [2, 3], expected [3, 2]");
  EXPECT_EQ(st->f32("nope", {1}).error(), "tensor `nope` not found");
}

TEST(SafeTensors, RefusesBrokenFiles) {
  const std::string d8 = floats({1, 2});
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"short", "abc", "file shorter than its 8-byte header length"},
      {"header past end", std::string("\xff\x00\x00\x00\x00\x00\x00\x00{}", 10),
       "header length 255 exceeds the file (10 bytes)"},
      {"huge header", std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8), "header length 4294967296 exceeds"},
      {"not json", file_of("{x", ""), "header: "},
      {"unknown dtype", file_of(R"({"a":{"dtype":"Q7","shape":[2],"data_offsets":[0,8]}})", d8),
       "tensor `a`: unknown dtype Q7"},
      {"size vs shape", file_of(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", d8),
       "tensor `a`: 8 bytes for shape [3] of F32"},
      {"past the data", file_of(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", d8),
       "tensor `a`: data_offsets end 16 past the data (8 bytes)"},
      {"backwards", file_of(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", d8),
       "tensor `a`: data_offsets [8, 0] run backwards"},
      {"gap", file_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", d8),
       "tensor data has a gap or overlap at byte 0"},
      {"overlap", file_of(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", d8),
       "tensor data has a gap or overlap"},
      {"trailing bytes", file_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", d8),
       "tensor data ends at 4 but the data section has 8 bytes"},
      {"overflowing shape", file_of(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", d8),
       "tensor `a`: shape overflows"},
      {"missing offsets", file_of(R"({"a":{"dtype":"F32","shape":[2]}})", d8),
       "tensor `a`: expected dtype, shape and two data_offsets"},
  };
  for (const auto& c : cases) {
    auto st = parse(c.bytes);
    ASSERT_FALSE(st.ok()) << c.name;
    // Only the start is compared, so a case may leave out a tail such as the JSON parser's own
    // message.
    EXPECT_TRUE(st.error().starts_with(c.error)) << c.name << ": " << st.error();
  }
  // An integer tensor is a valid file; the dtype is refused only when floats are asked for.
  auto st = parse(file_of(R"({"i":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", d8));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->f32("i", {1}).error(), "tensor `i` has dtype I64, expected a float type");
}

}  // namespace
}  // namespace zorvadb::embedding::local
