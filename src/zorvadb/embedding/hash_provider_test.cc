/*
 * Checks that hash embeddings keep the same bits across calls, processes, dimension counts and CPU
 * kernels. Expected values come from three sides: fixed bit patterns, a Python run of the same
 * arithmetic, and the portable kernel, against which the vector kernels are compared. Tests of the
 * final vector go through embed(), while those that compare prefixes or kernels use the values
 * before normalisation. The remaining tests cover unit length, batches, empty vectors and use
 * through the base class.
 */
#include "zorvadb/embedding/hash_provider.h"

#include <bit>
#include <cmath>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zorvadb/embedding/test_cpu_flags.h"
#include "zorvadb/testing/python.h"

namespace zorvadb::embedding {
namespace {

// Comparing bit patterns is stricter than comparing floats: +0 and -0 count as different, and a
// NaN equals itself.
std::vector<uint32_t> bits(const Embedding& v) {
  std::vector<uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<uint32_t>(x));
  return out;
}

// Sums in double, so the helper's own rounding stays far below the 1e-5 tolerance used with it.
float length(const Embedding& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(s));
}

TEST(HashEmbedding, NameAndDimensions) {
  struct Case {
    size_t dims;
    std::string name;
  } cases[] = {{384, "hash-embedding-384d"}, {0, "hash-embedding-0d"}, {1, "hash-embedding-1d"}};
  for (const auto& c : cases) {
    HashEmbeddingProvider p(c.dims);
    EXPECT_EQ(p.model_name(), c.name);
    EXPECT_EQ(p.dimensions(), c.dims);
    auto v = p.embed("some text");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->size(), c.dims);
  }
}

// Bit patterns fixed once; a change here breaks every stored vector.
TEST(HashEmbedding, GoldenBits) {
  // Four dimensions fill no vector block (32 or 128), so the portable code computes these values
  // on every CPU. EveryKernelGivesThePortableBits ties the other kernels to them.
  HashEmbeddingProvider p(4);
  struct Case {
    std::string text;
    std::vector<uint32_t> want;
  } cases[] = {
      {"", {0x3e9dff9f, 0x3d97e57f, 0x3f47060f, 0x3f0b02ee}},
      {"hello", {0x3e0f9fc4, 0xbf347c48, 0xbf130c22, 0xbec87cd1}},
  };
  for (const auto& c : cases) {
    auto v = p.embed(c.text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(bits(*v), c.want) << c.text;
  }
}

// An independent computation in another process (Python, numpy f32
// arithmetic in the documented order) gives the same bits.
TEST(HashEmbedding, SameBitsInAnotherProcess) {
  // Empty, one-byte, ASCII and multi-byte UTF-8 texts, and one of 300 bytes for a long hash chain.
  const std::vector<std::string> texts = {"", "a", "Hello, world!", "caf\xc3\xa9",
                                          "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                                          std::string(300, 'x')};
  // Python integers do not overflow, so the mask after each multiply does what uint64_t wraparound
  // does in the C++ code. The script prints one line per text.
  const std::string script = R"(
import struct, sys, numpy as np
d = int(sys.argv[1])
for hx in sys.argv[2:]:
    t = bytes.fromhex(hx)
    v = []
    for i in range(d):
        h = 0xcbf29ce484222325
        for b in struct.pack('<Q', i) + t:
            h = ((h ^ b) * 0x100000001b3) & 0xffffffffffffffff
        v.append(np.float32(float(h) / 18446744073709551616.0 * 2.0 - 1.0))
    s = np.float32(0)
    for x in v:
        s = np.float32(s + np.float32(x * x))
    if s > 0:
        n = np.float32(np.sqrt(s))
        v = [np.float32(x / n) for x in v]
    print(' '.join('%08x' % struct.unpack('<I', struct.pack('<f', x))[0] for x in v))
)";
  // 300 dimensions: two full 128-dimension blocks of the vector path and a
  // scalar tail.
  std::vector<std::string> args = {"300"};
  // Hex keeps non-ASCII bytes intact on the command line: "caf\xc3\xa9" travels as 636166c3a9.
  for (const auto& t : texts) {
    std::string hx;
    for (unsigned char c : t) hx += fmt::format("{:02x}", c);
    args.push_back(hx.empty() ? "" : hx);
  }
  auto out = testing::run_python(script, args);
  ASSERT_TRUE(out.ok()) << out.error();
  std::istringstream lines(*out);
  HashEmbeddingProvider p(300);
  // Output lines are matched to texts by position, so a missing line ends the test instead of
  // shifting the later comparisons.
  for (const auto& t : texts) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    auto v = p.embed(t);
    ASSERT_TRUE(v.ok());
    std::string ours;
    for (uint32_t b : bits(*v)) ours += fmt::format("{}{:08x}", ours.empty() ? "" : " ", b);
    EXPECT_EQ(ours, line) << t;
  }
}

TEST(HashEmbedding, UnitLengthAndRepeatable) {
  // 1, 2 and 3 dimensions run only portable code; 384 and 1536 are whole multiples of both 32 and
  // 128, so they leave no tail on a vector kernel.
  for (size_t dims : {1, 2, 3, 384, 1536}) {
    HashEmbeddingProvider p(dims);
    for (std::string_view t : {"", "x", "The quick brown fox", "\xf0\x9f\x98\x80"}) {
      auto a = p.embed(t);
      auto b = p.embed(t);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(bits(*a), bits(*b));
      // The sum, root and division in embed() each round to f32, so the length is near 1 but need
      // not equal it.
      EXPECT_NEAR(length(*a), 1.0f, 1e-5f) << dims << " " << t;
      for (float x : *a) EXPECT_TRUE(std::isfinite(x));
    }
  }
}

// Dimension counts on both sides of the vector path's 128-dimension blocks
// give the same raw values as a larger vector's prefix.
TEST(HashEmbedding, PrefixOfLargerDimensionBeforeNormalisation) {
  HashEmbeddingProvider big(1100);
  for (const std::string& text : {std::string("prefix check"), std::string(), std::string(777, 'q')}) {
    // Raw values are needed here: embed() divides by a length taken over all dimensions, so a
    // normalised prefix would differ from a shorter vector.
    const auto a = big.compute_embedding(text);
    // Both ends are reachable: hash 0 maps to -1, and the largest hashes round up to 2^64 as
    // doubles and map to exactly 1.
    for (float x : a) EXPECT_TRUE(x >= -1.0f && x <= 1.0f);
    for (size_t dims : {1, 37, 127, 128, 129, 255, 256, 384, 1000}) {
      const auto b = HashEmbeddingProvider(dims).compute_embedding(text);
      ASSERT_EQ(b.size(), dims);
      EXPECT_EQ(bits(Embedding(a.begin(), a.begin() + dims)), bits(b)) << dims << " " << text.size();
    }
  }
}

// Every kernel this CPU has gives the portable kernel's bits: dimension
// counts around each kernel's block (4-lane registers, 32 and 128
// dimensions) and texts of every byte value, from empty to long, on
// seeded data.
TEST(HashEmbedding, EveryKernelGivesThePortableBits) {
  // The fixed seed repeats the same texts in every run. The distribution draws int because the
  // standard does not define it for char types.
  std::mt19937 rng(41);
  std::uniform_int_distribution<int> byte(0, 255);
  // The lone 0xff byte is negative where char is signed. A kernel that widened it without going
  // through uint8_t would also flip the hash's upper bits.
  std::vector<std::string> texts = {"", "a", "The quick brown fox", std::string(1, '\xff')};
  for (size_t len : {3, 31, 32, 33, 257, 1000}) {
    std::string t(len, '\0');
    for (char& c : t) c = static_cast<char>(byte(rng));
    texts.push_back(t);
  }
  for (const HashKernel k : {HashKernel::kAvx2, HashKernel::kAvx512}) {
    // Running a kernel the CPU lacks would break the precondition of compute_embedding_with and
    // could stop the process on an illegal instruction.
    if (!hash_kernel_available(k)) continue;
    // For example, 300 leaves a tail of 44 after two AVX-512 blocks and a tail of 12 after nine
    // AVX2 blocks.
    for (size_t dims : {1, 3, 4, 5, 31, 32, 33, 127, 128, 129, 160, 300, 384, 1025}) {
      const HashEmbeddingProvider p(dims);
      for (const std::string& t : texts) {
        EXPECT_EQ(bits(p.compute_embedding_with(k, t)),
                  bits(p.compute_embedding_with(HashKernel::kPortable, t)))
            << "kernel " << static_cast<int>(k) << ", " << dims << " dimensions, " << t.size()
            << " bytes";
      }
    }
  }
}

TEST(HashEmbedding, UsesTheWidestKernelTheCpuHas) {
  // The flags give a second opinion on the compiler's CPU check that hash_kernel_available relies
  // on.
  const std::set<std::string> flags = testutil::cpu_flags();
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
  const HashKernel want = flags.contains("avx512f") && flags.contains("avx512dq") ? HashKernel::kAvx512
                          : flags.contains("avx2")                               ? HashKernel::kAvx2
                                                                                 : HashKernel::kPortable;
  EXPECT_EQ(static_cast<int>(hash_kernel_in_use()), static_cast<int>(want));
  EXPECT_TRUE(hash_kernel_available(HashKernel::kPortable));
  EXPECT_EQ(hash_kernel_available(HashKernel::kAvx2), flags.contains("avx2"));
}

// No case folding, Unicode normalisation or trimming happens before hashing, so texts that look
// alike still get different vectors.
TEST(HashEmbedding, BytesAreHashedAsTheyAre) {
  HashEmbeddingProvider p(16);
  struct Case {
    std::string a, b;
  } cases[] = {
      {"Hello", "hello"},
      {"caf\xc3\xa9", "cafe\xcc\x81"},  // NFC and NFD of the same word
      {"a", "a "},
  };
  for (const auto& c : cases) {
    auto va = p.embed(c.a);
    auto vb = p.embed(c.b);
    ASSERT_TRUE(va.ok() && vb.ok());
    EXPECT_NE(bits(*va), bits(*vb)) << c.a;
  }
}

// A repeated text gets its own entry with equal bits, and each result stands at its text's
// position.
TEST(HashEmbedding, Batch) {
  HashEmbeddingProvider p(8);
  std::vector<std::string_view> texts = {"same", "same", "other"};
  auto out = p.embed_batch(texts);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ(bits((*out)[0]), bits((*out)[1]));
  EXPECT_NE(bits((*out)[0]), bits((*out)[2]));
  EXPECT_EQ(bits((*out)[2]), bits(*p.embed("other")));
  auto empty = p.embed_batch({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// With no components the sum of squares stays 0, so embed() skips the division and returns an
// empty vector as a success.
TEST(HashEmbedding, ZeroDimensionsGiveEmptyVectors) {
  HashEmbeddingProvider p(0);
  auto v = p.embed("anything");
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->empty());
}

// The interface is used through an owned base pointer.
TEST(HashEmbedding, ThroughTheInterface) {
  std::unique_ptr<EmbeddingProvider> p = std::make_unique<HashEmbeddingProvider>(384);
  EXPECT_EQ(p->dimensions(), 384u);
  EXPECT_EQ(p->model_name(), "hash-embedding-384d");
  auto v = p->embed("x");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->size(), 384u);
}

}  // namespace
}  // namespace zorvadb::embedding
